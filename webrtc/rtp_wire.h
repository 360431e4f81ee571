// Big-endian field access and the fixed RTP header.
#pragma once
#include <cstdint>

// Each cast keeps the low 8 bits: 0x1234 is stored as 12 34.
inline void rtp_put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

inline void rtp_put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

inline uint16_t rtp_get_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

inline uint32_t rtp_get_be32(const uint8_t* p) {
  // Widened before shifting, because a byte of 0x80 or more promoted to int would reach the sign
  // bit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Version 2, no padding, extension or CSRC.
inline void rtp_write_header(uint8_t* p, int marker, int payload_type, uint16_t seq, uint32_t timestamp,
                             uint32_t ssrc) {
  p[0] = 0x80;
  // The marker is the top bit: type 96 gives 0xE0 with it and 0x60 without.
  p[1] = uint8_t((marker ? 0x80 : 0) | (payload_type & 0x7F));
  rtp_put_be16(p + 2, seq);
  rtp_put_be32(p + 4, timestamp);
  rtp_put_be32(p + 8, ssrc);
}
