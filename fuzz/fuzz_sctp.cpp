// link: webrtc runtime
// The SCTP packet handler on arbitrary packets. Odd first bytes get a
// correct checksum so that the chunk walk is reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "webrtc/sctp_assoc.h"
#include "webrtc/sctp_crc32c.h"

namespace {

size_t g_written = 0;

int sink(void*, const uint8_t* data, int len) {
  // 12 bytes is the SCTP common header, the least a packet can have. Returning len reports the
  // whole packet as sent.
  if (len < 12 || len > SCTP_SEND_BUFFER) __builtin_trap();
  g_written += size_t(data[len - 1]);
  return len;
}

void on_message(const char* text, int len, void*) {
  size_t sum = 0;
  for (int i = 0; i < len; i++) sum += uint8_t(text[i]);
  g_written += sum;
}

void on_open(void*) { g_written++; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  bool fix_crc = data[0] & 1;
  std::vector<uint8_t> pkt(data + 1, data + size);
  if (fix_crc && pkt.size() >= 12) {
    // The checksum is computed with its own field, bytes 8 to 11, set to zero, then stored low
    // byte first: 0x11223344 becomes 44 33 22 11.
    memset(pkt.data() + 8, 0, 4);
    uint32_t crc = sctp_crc32c(0, pkt.data(), pkt.size());
    pkt[8] = uint8_t(crc);
    pkt[9] = uint8_t(crc >> 8);
    pkt[10] = uint8_t(crc >> 16);
    pkt[11] = uint8_t(crc >> 24);
  }
  static SCTP_ASSOC assoc;
  // The association is static, so it is wiped to keep one input's state out of the next. The
  // callbacks are set after this, or the wipe would clear them.
  memset(&assoc, 0, sizeof(assoc));
  sctp_setup(&assoc, nullptr, nullptr);
  sctp_set_writer(&assoc, sink, nullptr);
  assoc.on_message = on_message;
  assoc.on_open = on_open;
  sctp_incoming_data(&assoc, pkt.data(), int(pkt.size()));
  return 0;
}
