// The monitor list of the X screen: one entry per active RandR output, in
// RandR order; without RandR (or with no active output) the whole root
// window is monitor 0.
#pragma once

typedef struct _XDisplay Display;

constexpr int X11_MAX_MONITORS = 16;

struct X11_MONITOR {
  int x, y;  // position on the root window
  int width, height;
  char name[64];  // RandR output name, "screen" for the root
};

// Fills at most max entries; returns how many.
int x11_get_monitors(Display* dpy, X11_MONITOR* list, int max);
// Monitors of the display named by DISPLAY, at most max (0 without a server).
int x11_count_monitors(int max);
