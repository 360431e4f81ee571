/*
 * Cuts Annex B byte streams into NAL units and reads the type from their headers. The unit
 * iterator calls the start code search twice per unit, for its beginning and its end, and the
 * first-picture functions loop over the iterator until a picture unit turns up. Nothing is
 * remembered between calls: the position lives in the caller's *pos.
 */
#include <cstring>

#include "media/bitstream.h"

namespace {

inline bool is_start_code(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Subtracting 1 from each byte sets a top bit that ~x keeps only when a zero byte is present:
// 0x41004242 gives 0x00800000. The answer does not depend on byte order.
inline bool word_has_zero(const uint8_t* p) {
  uint32_t x;
  memcpy(&x, p, 4);
  return ((x - 0x01010101u) & ~x & 0x80808080u) != 0;
}

// First 00 00 01 at q in [p, end - 4] (at least one byte after it).
const uint8_t* find_three_byte(const uint8_t* p, const uint8_t* end) {
  if (end - p < 4) return end;
  const uint8_t* last = end - 3;  // candidates are below last
  while (p < last && ((uintptr_t)p & 3)) {
    if (is_start_code(p)) return p;
    p++;
  }
  // A start code beginning in p..p+3 has its first byte, a zero, in the word.
  while (end - p >= 7) {
    // With i at 3 the test reads up to p[5]; the 7-byte loop condition leaves p[6] as the byte
    // that must follow the code.
    if (word_has_zero(p)) {
      for (int i = 0; i < 4; i++)
        if (is_start_code(p + i)) return p + i;
    }
    p += 4;
  }
  for (; p < last; p++)
    if (is_start_code(p)) return p;
  return end;
}

int header_offset(const uint8_t* buf, int len) {
  // Both length checks guarantee that buf[off] exists behind the start code.
  if (len > 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 1) return 4;
  if (len >= 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 1) return 3;
  return 0;
}

}  // namespace

const uint8_t* nal_find_start_code(const uint8_t* begin, const uint8_t* end) {
  if (!begin || !end || end <= begin) return end;
  const uint8_t* q = find_three_byte(begin, end);
  if (q < end && q > begin && q[-1] == 0) return q - 1;
  return q;
}

int nal_unescape(uint8_t* dst, int capacity, const uint8_t* src, int len) {
  if (!dst || !src || capacity <= 1 || len <= 0) return 0;
  int out = 0;
  int zeros = 0;
  for (int i = 0; i < len && out < capacity - 1; i++) {
    uint8_t b = src[i];
    if (zeros >= 2 && b == 3) {
      // Counting starts afresh after a dropped 03, so 00 00 03 00 00 03 becomes four zeros.
      zeros = 0;
      continue;
    }
    zeros = (b == 0) ? zeros + 1 : 0;
    dst[out++] = b;
  }
  return out;
}

int h264_nal_type(const uint8_t* buf, int len) {
  if (!buf || len <= 0) return 0;
  int off = header_offset(buf, len);
  return buf[off] & 0x1F;
}

int h265_nal_type(const uint8_t* buf, int len) {
  if (!buf || len <= 0) return 0;
  int off = header_offset(buf, len);
  return (buf[off] >> 1) & 0x3F;
}

int nal_next_unit(const uint8_t* buf, int len, int* pos, const uint8_t** nal, int* nal_len) {
  if (!buf || len <= 0 || *pos >= len) return 0;
  const uint8_t* end = buf + len;
  const uint8_t* p = nal_find_start_code(buf + *pos, end);
  if (p >= end) return 0;
  while (*p == 0) p++;
  p++;  // the 01 byte
  // Two adjacent start codes give a unit of length 0, which callers have to skip. Without a
  // further code, next is end and *pos becomes len, so the following call returns 0.
  const uint8_t* next = nal_find_start_code(p, end);
  *nal = p;
  *nal_len = (int)(next - p);
  *pos = (int)(next - buf);
  return 1;
}

int h264_first_vcl_type(const uint8_t* buf, int len, int* has_params) {
  *has_params = 0;
  int pos = 0, nal_len = 0;
  const uint8_t* nal = nullptr;
  while (nal_next_unit(buf, len, &pos, &nal, &nal_len)) {
    if (nal_len < 1) continue;
    int type = nal[0] & 0x1F;
    if (type >= 1 && type <= 5) return type;
    if (type == 7) *has_params = 1;
  }
  return 0;
}

int h265_first_vcl_type(const uint8_t* buf, int len, int* has_params) {
  *has_params = 0;
  int pos = 0, nal_len = 0;
  const uint8_t* nal = nullptr;
  while (nal_next_unit(buf, len, &pos, &nal, &nal_len)) {
    if (nal_len < 2) continue;
    int type = (nal[0] >> 1) & 0x3F;
    if (type <= 31) return type;
    if (type == 33) *has_params = 1;
  }
  return -1;
}
