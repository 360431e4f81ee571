// link: webrtc runtime
// The answer reader (SSRCs per section, fingerprint), the fingerprint
// comparison and the log masking of ICE passwords on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "webrtc/dtls_cert.h"
#include "webrtc/sdp_answer.h"
#include "webrtc/sdp_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  SDP_ANSWER_INFO info;
  sdp_read_answer(reinterpret_cast<const char*>(data), int(size), &info);
  size_t n = strnlen(info.remote_fingerprint, sizeof(info.remote_fingerprint));
  if (n >= sizeof(info.remote_fingerprint)) __builtin_trap();
  // Fingerprint check of a certificate made of the same bytes.
  dtls_fingerprint_match(info.remote_fingerprint, data, size);

  // Masked text: every password value is "***" (or cut at the end).
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  std::vector<char> out(size + 64);
  int m = sdp_mask_secrets(text.data(), out.data(), int(out.size()));
  if (m < 0 || size_t(m) >= out.size() || out[size_t(m)] != '\0') __builtin_trap();
  for (const char* p = strstr(out.data(), "a=ice-pwd:"); p; p = strstr(p + 1, "a=ice-pwd:")) {
    const char* v = p + 10;
    size_t left = strlen(v);
    if (strncmp(v, "***", left < 3 ? left : 3) != 0) __builtin_trap();
    char after = left > 3 ? v[3] : '\0';
    if (after && after != '\r' && after != '\n' && after != '\\' && after != '"') __builtin_trap();
  }
  return 0;
}
