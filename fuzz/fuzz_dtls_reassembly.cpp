// link: webrtc runtime
// The ClientHello fragment joiner on arbitrary datagram sequences. Input:
// [1 byte: output room selector][2 bytes length][datagram]...
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "webrtc/dtls_reassembly.h"

namespace {

DTLS_HELLO_REASM g_reasm;
uint8_t g_out[20000];

void check_records(const uint8_t* out, int n) {
  // Whatever comes out is a sequence of bytes within bounds; a joined
  // ClientHello must describe itself consistently.
  if (dtls_reasm_is_whole_hello(out, n)) {
    uint32_t rlen = uint32_t(out[11]) << 8 | out[12];
    uint32_t mlen = uint32_t(out[14]) << 16 | uint32_t(out[15]) << 8 | out[16];
    if (rlen != mlen + DTLS_HANDSHAKE_HEADER_SIZE || int(rlen) + DTLS_RECORD_HEADER_SIZE > n) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int rooms[4] = {int(sizeof(g_out)), 1500, 256, 0};
  int room = rooms[data[0] & 3];
  dtls_reasm_reset(&g_reasm);
  size_t pos = 1;
  while (pos + 2 <= size) {
    size_t len = size_t(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    int n = dtls_reasm_datagram(&g_reasm, data + pos, int(len), g_out, room);
    if (n > room) __builtin_trap();
    if (n > 0) check_records(g_out, n);
    pos += len;
  }
  return 0;
}
