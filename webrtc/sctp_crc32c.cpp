/*
 * Computes the CRC with one table lookup per byte; the inversions on entry and exit cancel between
 * calls, so summing a buffer in pieces works.
 */
#include "webrtc/sctp_crc32c.h"

namespace {

struct Crc32cTable {
  uint32_t t[256];
  Crc32cTable() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
  }
};

const Crc32cTable kTable;

}  // namespace

uint32_t sctp_crc32c(uint32_t crc, const uint8_t* data, size_t len) {
  crc = ~crc;
  for (size_t i = 0; i < len; i++) crc = kTable.t[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
