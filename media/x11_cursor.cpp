#include "media/x11_cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "media/x11_display.h"

namespace {

inline uint8_t over(uint32_t src, uint32_t dst, uint32_t inv_alpha) {
  uint32_t v = src + (dst * inv_alpha + 127) / 255;
  return (uint8_t)(v > 255 ? 255 : v);
}

}  // namespace

void x11_blend_cursor(uint8_t* bgra, int stride, int width, int height, int left, int top,
                      const unsigned long* argb, int cursor_w, int cursor_h) {
  if (!bgra || !argb || width <= 0 || height <= 0 || cursor_w <= 0 || cursor_h <= 0) return;
  // 64-bit bounds: positions and sizes come from the server.
  int64_t x0 = left < 0 ? -(int64_t)left : 0;
  int64_t y0 = top < 0 ? -(int64_t)top : 0;
  int64_t x1 = (int64_t)width - left < cursor_w ? (int64_t)width - left : cursor_w;
  int64_t y1 = (int64_t)height - top < cursor_h ? (int64_t)height - top : cursor_h;
  for (int64_t cy = y0; cy < y1; cy++) {
    const unsigned long* src = argb + cy * cursor_w;
    uint8_t* row = bgra + (top + cy) * (int64_t)stride;
    for (int64_t cx = x0; cx < x1; cx++) {
      uint32_t p = (uint32_t)src[cx];
      uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = row + (left + cx) * 4;
      uint32_t inv = 255 - a;
      d[0] = over(p & 0xff, d[0], inv);
      d[1] = over((p >> 8) & 0xff, d[1], inv);
      d[2] = over((p >> 16) & 0xff, d[2], inv);
    }
  }
}

bool x11_draw_cursor(Display* dpy, uint8_t* bgra, int stride, int width, int height, int origin_x, int origin_y) {
  if (!dpy || x11_display_dead(dpy)) return false;
  XFixesCursorImage* img = XFixesGetCursorImage(dpy);
  if (!img) return false;
  int left = img->x - img->xhot - origin_x;
  int top = img->y - img->yhot - origin_y;
  x11_blend_cursor(bgra, stride, width, height, left, top, img->pixels, img->width, img->height);
  XFree(img);
  return true;
}
