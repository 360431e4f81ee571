// Top-level application windows of the X screen, topmost first: the
// window manager's stacking list (_NET_CLIENT_LIST_STACKING) when there is
// one, else the root's children. Skipped: unmapped or iconic windows,
// override-redirect and input-only windows, utility/toolbar/menu/dock/desktop
// types, zero-size windows and windows without a title.
#pragma once
#include <cstddef>
#include <cstdio>

typedef struct _XDisplay Display;

constexpr int X11_TITLE_SIZE = 256;

struct X11_WINDOW_INFO {
  unsigned long id;  // the client window (Window)
  int width, height;
  char title[X11_TITLE_SIZE];  // UTF-8, at most 255 bytes
};

// Called for every window that passes; return false to stop the walk.
typedef bool (*x11_window_visitor)(const X11_WINDOW_INFO* info, void* user);

// Returns how many windows were visited.
int x11_walk_windows(Display* dpy, x11_window_visitor visit, void* user);
// The first window (topmost) whose title begins with wanted, compared
// without regard to ASCII case over wanted's length.
bool x11_find_window(Display* dpy, const char* wanted, X11_WINDOW_INFO* out);
// Title of a window: _NET_WM_NAME (UTF-8), else WM_NAME; empty when none.
void x11_window_title(Display* dpy, unsigned long window, char* out, size_t size);

// Text helpers (outside input: property bytes of other clients).
// Copies at most size - 1 bytes of UTF-8, cut at a character boundary.
void x11_copy_utf8(char* out, size_t size, const unsigned char* in, size_t len);
// Latin-1 to UTF-8, cut as above.
void x11_latin1_to_utf8(char* out, size_t size, const unsigned char* in, size_t len);
// title begins with wanted (ASCII case ignored).
bool x11_title_matches(const char* title, const char* wanted);
