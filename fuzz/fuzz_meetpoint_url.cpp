// link: velocast
// The Host header of a "getmeetpoint" request, as the signaling URL handed
// to the browser takes it: whatever the header holds, the answer is the
// configured URL or one with a valid host, and no character that would
// leave its JSON string.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velocast/rtc_web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kConfigured[] = {"ws://127.0.0.1:8080/", "wss://localhost/p?q=1", "ws://[::1]:9/",
                                            "ws://10.0.0.1:8080/", "ws://u:p@127.0.0.1"};
  if (size == 0) return 0;
  const char* configured = kConfigured[data[0] % 5];
  char host[512];
  size_t n = size - 1 < sizeof(host) - 1 ? size - 1 : sizeof(host) - 1;
  memcpy(host, data + 1, n);
  host[n] = '\0';
  char out[300];
  rtc_meetpoint_url(configured, "", host, out, sizeof(out));
  for (const char* p = out; *p; p++) {
    unsigned char c = (unsigned char)*p;
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') __builtin_trap();
  }
  char name[300];
  if (rtc_host_from_header(host, name, sizeof(name)) && !strstr(out, name) && strcmp(out, configured) != 0) {
    __builtin_trap();
  }
  return 0;
}
