#include "runtime/addr_check.h"

#include <arpa/inet.h>

#include <cstring>

#include "runtime/net_util.h"

namespace {

bool digits_and_dots(const char* text) { return text[0] && strspn(text, "0123456789.") == strlen(text); }

}  // namespace

int net_address_usable(const char* text) {
  if (!text || !text[0]) return 0;
  unsigned char buf[16];
  if (inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1) return 1;
  if (digits_and_dots(text) || strchr(text, ':')) return 0;
  HT_ADDR addr;
  return get_address_by_name(text, 0, &addr);
}
