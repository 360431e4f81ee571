// link: media runtime
// What other X clients and the X server hand the desktop capture: window
// title property bytes (copied as UTF-8, converted from Latin-1, matched
// against a wanted title) and cursor images of any size and position blended
// into a picture.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/x11_cursor.h"
#include "media/x11_windows.h"

namespace {

int16_t read16(const uint8_t* p) { return (int16_t)(p[0] | (p[1] << 8)); }

void titles(const uint8_t* data, size_t size) {
  // An exact-size copy so that any read past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  char out[X11_TITLE_SIZE];
  x11_copy_utf8(out, sizeof(out), bytes.data(), bytes.size());
  if (strlen(out) >= sizeof(out)) __builtin_trap();
  char small[5];
  x11_latin1_to_utf8(small, sizeof(small), bytes.data(), bytes.size());
  if (strlen(small) >= sizeof(small)) __builtin_trap();
  x11_latin1_to_utf8(out, sizeof(out), bytes.data(), bytes.size());
  size_t half = size / 2;
  std::vector<char> wanted(data, data + half);
  wanted.push_back('\0');
  x11_title_matches(out, wanted.data());
}

void cursor(const uint8_t* data, size_t size) {
  if (size < 8) return;
  int cw = data[0] % 70, ch = data[1] % 70;
  int left = read16(data + 2), top = read16(data + 4);
  int pw = 1 + data[6] % 48, ph = 1 + data[7] % 48;
  data += 8;
  size -= 8;
  std::vector<unsigned long> argb((size_t)cw * ch);
  for (size_t i = 0; i < argb.size(); i++) {
    uint32_t v = 0;
    for (int b = 0; b < 4; b++) v = (v << 8) | (size ? data[(i * 4 + b) % size] : 0xff);
    argb[i] = v;
  }
  std::vector<uint8_t> pic((size_t)pw * ph * 4, 0x80);
  x11_blend_cursor(pic.data(), pw * 4, pw, ph, left, top, argb.data(), cw, ch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  titles(data, size);
  cursor(data, size);
  return 0;
}
