// link: webrtc runtime
// The answer reader (SSRCs per section, fingerprint) and the fingerprint
// comparison on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "webrtc/dtls_cert.h"
#include "webrtc/sdp_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  SDP_ANSWER_INFO info;
  sdp_read_answer(reinterpret_cast<const char*>(data), int(size), &info);
  size_t n = strnlen(info.remote_fingerprint, sizeof(info.remote_fingerprint));
  if (n >= sizeof(info.remote_fingerprint)) __builtin_trap();
  // Fingerprint check of a certificate made of the same bytes.
  dtls_fingerprint_match(info.remote_fingerprint, data, size);
  return 0;
}
