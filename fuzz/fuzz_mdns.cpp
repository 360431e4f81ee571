// link: webrtc runtime
// The mDNS answer reader on arbitrary datagrams.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "webrtc/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MDNS_BUF_SIZE) return 0;
  HT_ADDR result;
  memset(&result, 0, sizeof(result));
  int found = mdns_parse_answer(data, size, "host-1", &result);
  if (found && !result.ipv4 && !result.ipv6) __builtin_trap();
  // Query building with a name taken from the input.
  if (size > 0) {
    size_t name_len = data[0] % 80;
    if (name_len < size) {
      MDNS_QUESTION q = {MDNS_TYPE_A, reinterpret_cast<const char*>(data + 1), name_len};
      uint8_t out[MDNS_BUF_SIZE];
      mdns_query_build(out, sizeof(out), &q, 1, MDNS_PORT);
    }
  }
  return 0;
}
