// Standard base64 (RFC 4648 alphabet, "=" padding).
#include "runtime/text_util.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet; -1 marks a byte outside it.
int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Writes the complete bytes of a group of n 6-bit values; false when the
// output has no room for them.
bool flush_group(const int* vals, int n, uint8_t* out, int out_size, int* written) {
  if (n < 2) return true;  // a lone value holds no complete byte
  uint32_t bits = 0;
  // Missing values count as zero bits, so the first byte stays in bits 16 to 23 for any group
  // length.
  for (int i = 0; i < 4; i++) bits = (bits << 6) | uint32_t(i < n ? vals[i] : 0);
  // n values hold n - 1 whole bytes: four give three, two give one.
  for (int i = 0; i < n - 1; i++) {
    if (*written >= out_size) return false;
    out[(*written)++] = uint8_t(bits >> (16 - 8 * i));
  }
  return true;
}

}  // namespace

int base64_encode(const uint8_t* src, int len, char* out, int out_size) {
  if (len < 0 || !out || out_size <= 0 || (len > 0 && !src)) return 0;
  // Padded length plus terminator, in 64 bits to avoid overflow: 5 bytes need 4 * 2 + 1 = 9. Empty
  // input yields an empty string and returns 0, the same as an error.
  long long need = 4LL * ((len + 2LL) / 3) + 1;
  if (need > out_size) return 0;
  int o = 0;
  for (int i = 0; i < len; i += 3) {
    int rest = len - i;
    // A lone byte 0x4D gives the indexes 19 and 16 and is written as "TQ==".
    uint32_t bits = uint32_t(src[i]) << 16;
    if (rest > 1) bits |= uint32_t(src[i + 1]) << 8;
    if (rest > 2) bits |= src[i + 2];
    out[o++] = kAlphabet[(bits >> 18) & 63];
    out[o++] = kAlphabet[(bits >> 12) & 63];
    out[o++] = rest > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
    out[o++] = rest > 2 ? kAlphabet[bits & 63] : '=';
  }
  out[o] = '\0';
  return o;
}

int base64_decode(const char* src, int len, uint8_t* out, int out_size) {
  if (!src || !out || out_size < 0) return -1;
  int vals[4];
  int n = 0;
  int written = 0;
  for (int i = 0; i < len && src[i] != '\0'; i++) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    // Padding closes the group and decoding goes on, so "TQ==TQ==" yields two bytes. The second
    // "=" finds no values and writes nothing.
    if (c == '=') {
      if (!flush_group(vals, n, out, out_size, &written)) return -1;
      n = 0;
      continue;
    }
    int v = value_of(c);
    if (v < 0) continue;  // white space, line breaks and foreign bytes
    vals[n++] = v;
    if (n == 4) {
      if (!flush_group(vals, n, out, out_size, &written)) return -1;
      n = 0;
    }
  }
  // Input without padding ends here: "TQ" still yields its byte.
  if (!flush_group(vals, n, out, out_size, &written)) return -1;
  return written;
}
