// link: runtime
// WebSocket frames: decode a received stream the way connections do, then
// check that encoding the input and decoding it gives the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/ws_frame.h"

namespace {

// Each decoded frame is cut from the front and the rest moved down, so f.data can stay at the
// start of the buffer. Any result other than 1 ends the stream.
void decode_stream(const uint8_t* data, size_t size) {
  std::vector<char> buf(data, data + size);
  WS_FRAME f = {};
  f.data = buf.data();
  f.rlen = (uint32_t)size;
  while (f.rlen > 0) {
    int r = ws_decode_data(&f);
    if (r != 1) break;
    uint32_t used = f.header_len + f.payload_len;
    // Without this check rlen - used would wrap around to a huge unsigned count.
    if (used > f.rlen) abort();
    memmove(buf.data(), buf.data() + used, f.rlen - used);
    f.rlen -= used;
  }
}

void round_trip(const uint8_t* data, size_t size) {
  std::vector<char> buf(WS_MAX_HEADER + size);
  // The encoder puts its header directly in front of the payload, hence the headroom; the frame
  // then starts at payload - hlen.
  char* payload = buf.data() + WS_MAX_HEADER;
  if (size) memcpy(payload, data, size);
  // The input picks its own variant: a single byte 0x81 gives opcode 1 with masking on.
  int opcode = size ? data[0] & 0x0F : WS_OP_TEXT;
  int mask = size ? data[size - 1] & 1 : 0;
  int hlen = ws_encode_data(payload, (uint32_t)size, opcode, mask);
  if (hlen < 2 || hlen > WS_MAX_HEADER) abort();
  WS_FRAME f = {};
  f.data = payload - hlen;
  f.rlen = (uint32_t)(hlen + size);
  if (ws_decode_data(&f) != 1) abort();
  if (f.payload_len != size || f.header_len != (uint32_t)hlen || f.opcode != opcode || !f.fin) abort();
  // Masking and unmasking both work in place, so payload must hold the input again after decoding.
  if (size && memcmp(payload, data, size) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > WS_MAXMESSAGE) return 0;
  decode_stream(data, size);
  round_trip(data, size);
  return 0;
}
