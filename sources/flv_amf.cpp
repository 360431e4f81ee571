// AMF0 structure walk: sizes and nesting only, no values are read out.
#include "sources/flv_amf.h"

namespace {

enum {
  AMF0_NUMBER = 0x00,
  AMF0_BOOLEAN = 0x01,
  AMF0_STRING = 0x02,
  AMF0_OBJECT = 0x03,
  AMF0_NULL = 0x05,
  AMF0_UNDEFINED = 0x06,
  AMF0_ECMA_ARRAY = 0x08,
  AMF0_STRICT_ARRAY = 0x0A,
  AMF0_DATE = 0x0B,
  AMF0_LONG_STRING = 0x0C,
  AMF0_XML_DOC = 0x0F,
  AMF0_OBJECT_END = 0x09,
};

struct Cursor {
  const uint8_t* p;
  int64_t left;
};

// The one place that moves the cursor, so p and left stay in step and left cannot go below zero. n
// is 64 bits wide: a length field of 0xFFFFFFFF stays positive and is refused by the comparison.
bool skip(Cursor* c, int64_t n) {
  if (n < 0 || n > c->left) return false;
  c->p += n;
  c->left -= n;
  return true;
}

bool read_u16(Cursor* c, uint32_t* v) {
  if (c->left < 2) return false;
  *v = (uint32_t(c->p[0]) << 8) | c->p[1];
  return skip(c, 2);
}

bool read_u32(Cursor* c, uint32_t* v) {
  if (c->left < 4) return false;
  *v = (uint32_t(c->p[0]) << 24) | (uint32_t(c->p[1]) << 16) | (uint32_t(c->p[2]) << 8) | c->p[3];
  return skip(c, 4);
}

bool value(Cursor* c, int depth);

// Named properties up to the 00 00 09 end marker.
bool properties(Cursor* c, int depth) {
  for (;;) {
    uint32_t name = 0;
    if (!read_u16(c, &name)) return false;
    // A zero name length alone does not end the list. Without the 09 byte after it, it is a
    // property with an empty name, and its value is read below.
    if (name == 0 && c->left >= 1 && c->p[0] == AMF0_OBJECT_END) return skip(c, 1);
    if (!skip(c, name) || !value(c, depth)) return false;
  }
}

bool value(Cursor* c, int depth) {
  // The outermost values have depth 0 and each container adds one, so a value at depth 17 is
  // refused before the recursion goes deeper.
  if (c->left < 1 || depth > FLV_AMF_MAX_DEPTH) return false;
  uint8_t type = c->p[0];
  skip(c, 1);
  uint32_t n = 0;
  switch (type) {
    case AMF0_NUMBER:
      return skip(c, 8);
    case AMF0_BOOLEAN:
      return skip(c, 1);
    case AMF0_STRING:
      return read_u16(c, &n) && skip(c, n);
    case AMF0_LONG_STRING:
    case AMF0_XML_DOC:
      return read_u32(c, &n) && skip(c, n);
    case AMF0_NULL:
    case AMF0_UNDEFINED:
      return true;
    case AMF0_DATE:
      // Eight bytes of time and two of time zone.
      return skip(c, 10);
    case AMF0_OBJECT:
      return properties(c, depth + 1);
    case AMF0_ECMA_ARRAY:
      // The count is read past but not relied on; the end marker closes the array.
      return read_u32(c, &n) && properties(c, depth + 1);
    case AMF0_STRICT_ARRAY:
      if (!read_u32(c, &n)) return false;
      for (uint32_t i = 0; i < n; i++)
        if (!value(c, depth + 1)) return false;  // each takes a byte at least
      return true;
    default:
      return false;
  }
}

}  // namespace

int flv_amf0_check(const uint8_t* body, int len) {
  if (!body || len <= 0) return 0;
  Cursor c = {body, len};
  // Each value takes at least its type byte, so the loop ends.
  while (c.left > 0)
    if (!value(&c, 0)) return 0;
  return 1;
}
