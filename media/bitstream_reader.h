// MSB-first bit reader; reading past the end yields zero bits, stops
// advancing and sets the overrun mark.
#pragma once
#include <cstdint>

struct BitReader {
  const uint8_t* buf;
  int64_t size_bits;
  int64_t pos;
  bool overrun;
};

inline void br_init(BitReader* br, const uint8_t* buf, int len) {
  br->buf = buf;
  br->size_bits = len > 0 ? (int64_t)len * 8 : 0;
  br->pos = 0;
  br->overrun = false;
}

inline uint32_t br_bit(BitReader* br) {
  if (br->pos >= br->size_bits) {
    br->overrun = true;
    return 0;
  }
  uint32_t bit = (br->buf[br->pos >> 3] >> (7 - (br->pos & 7))) & 1;
  br->pos++;
  return bit;
}

// n from 0 to 32.
inline uint32_t br_bits(BitReader* br, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 1) | br_bit(br);
  return v;
}

inline void br_skip(BitReader* br, int64_t n) {
  if (n <= 0) return;
  if (br->pos + n > br->size_bits) {
    br->pos = br->size_bits;
    br->overrun = true;
    return;
  }
  br->pos += n;
}

// Unsigned Exp-Golomb with at most 32 leading zero bits.
inline uint32_t br_ue(BitReader* br) {
  int zeros = 0;
  while (!br_bit(br)) {
    if (br->overrun) return 0;
    if (++zeros > 32) {
      br->overrun = true;
      return 0;
    }
  }
  if (zeros == 32) return 0xFFFFFFFFu;  // saturate; 2^32 - 1 + value does not fit
  return ((1u << zeros) - 1) + br_bits(br, zeros);
}

inline int32_t br_se(BitReader* br) {
  uint32_t k = br_ue(br);
  int64_t v = (k & 1) ? ((int64_t)k + 1) / 2 : -((int64_t)k / 2);
  return (int32_t)v;
}
