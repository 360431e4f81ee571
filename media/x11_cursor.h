// The mouse cursor drawn into captured pictures (XFixes gives its image as
// premultiplied ARGB, one pixel per unsigned long). No logging: the
// frame-grab library uses this too.
#pragma once
#include <cstdint>

typedef struct _XDisplay Display;

// Blends the cursor with its top-left corner at (left, top) of a top-down
// BGRA picture; whatever lies outside the picture is clipped.
void x11_blend_cursor(uint8_t* bgra, int stride, int width, int height, int left, int top,
                      const unsigned long* argb, int cursor_w, int cursor_h);

// Draws the display's current cursor into a picture of the area whose
// top-left corner is (origin_x, origin_y) on the root window. False when the
// cursor image cannot be read (no XFixes, lost connection).
bool x11_draw_cursor(Display* dpy, uint8_t* bgra, int stride, int width, int height, int origin_x, int origin_y);
