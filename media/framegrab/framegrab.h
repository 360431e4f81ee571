// libframegrab.so: desktop capture on its own thread that calls back only
// when the picture changed (XDamage), with a heartbeat picture every second
// while nothing changes. Loaded at run time by the screen and window capture.
//
// A capture handle is opaque (0 on failure). The frame callback gets the
// handle as its first argument, the picture's size, its row stride and
// top-down 32-bit BGRA pixels (valid only during the call), and the user
// pointer; its result is the encoder's (nonzero = success). Pixels null and
// size 0 means the target is gone (a closed window): nothing follows.
#pragma once
#include <cstdint>

extern "C" {

typedef int (*wgc_frame_callback)(void* handle, int width, int height, int stride, const uint8_t* pixels,
                                  void* user);

struct WGC_MONITOR {
  const char* display;  // X display name; null: DISPLAY
  int x, y;             // the monitor's area on the root window
  int width, height;
  int draw_cursor;      // nonzero: the mouse cursor is drawn in
  double max_fps;       // at most this many pictures per second
};

struct WGC_WINDOW {
  const char* display;
  unsigned long window;  // the client window (X11 Window)
  double max_fps;
};

uint64_t wgc_init_monitor(const WGC_MONITOR* monitor);
uint64_t wgc_init_window(const WGC_WINDOW* window);
void wgc_set_callback(uint64_t handle, wgc_frame_callback callback, void* user);
// Nonzero when capture runs. A further start on a running capture sends every
// picture for the next second, so that a consumer that just joined gets a
// key picture soon even on a still desktop.
int wgc_start(uint64_t handle);
// Stops the capture thread (waits for it) and frees the handle.
void wgc_uninit(uint64_t handle);

typedef uint64_t (*wgc_init_monitor_fn)(const WGC_MONITOR*);
typedef uint64_t (*wgc_init_window_fn)(const WGC_WINDOW*);
typedef void (*wgc_set_callback_fn)(uint64_t, wgc_frame_callback, void*);
typedef int (*wgc_start_fn)(uint64_t);
typedef void (*wgc_uninit_fn)(uint64_t);
}
