#include "media/x11_display.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <mutex>

namespace {

// Displays whose connection was lost; looked up without Xlib calls.
constexpr int kMaxDead = 64;
std::mutex g_dead_lock;
Display* g_dead[kMaxDead];

int quiet_error(Display*, XErrorEvent*) { return 0; }

int quiet_io_error(Display*) { return 0; }

// Called instead of exit() when a connection breaks: the owner sees the
// display as dead and stops using it.
void io_error_exit(Display* dpy, void*) {
  std::lock_guard<std::mutex> g(g_dead_lock);
  for (auto& d : g_dead) {
    if (d == dpy) return;
    if (!d) {
      d = dpy;
      return;
    }
  }
}

void forget_dead(Display* dpy) {
  std::lock_guard<std::mutex> g(g_dead_lock);
  for (auto& d : g_dead)
    if (d == dpy) d = nullptr;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(quiet_error);
    XSetIOErrorHandler(quiet_io_error);
  });
}

}  // namespace

Display* x11_open_display(const char* name) {
  install_handlers();
  Display* dpy = XOpenDisplay(name);
  if (dpy) XSetIOErrorExitHandler(dpy, io_error_exit, nullptr);
  return dpy;
}

void x11_close_display(Display* dpy) {
  if (!dpy) return;
  XCloseDisplay(dpy);
  forget_dead(dpy);
}

bool x11_display_dead(Display* dpy) {
  std::lock_guard<std::mutex> g(g_dead_lock);
  for (auto d : g_dead)
    if (d == dpy) return true;
  return false;
}

bool x11_has_extension(Display* dpy, const char* name) {
  int op = 0, ev = 0, err = 0;
  return dpy && XQueryExtension(dpy, name, &op, &ev, &err);
}
