#include "media/x11_display.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

// Last: it defines min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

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
  // A round trip first: a connection that broke unnoticed shows it here.
  if (!x11_display_dead(dpy)) XSync(dpy, False);
  if (x11_display_dead(dpy)) {
    // After the break Xlib's own close can wait forever on the display's
    // lock: only the socket is closed and the small record is left behind.
    close(ConnectionNumber(dpy));
    return;
  }
  XCloseDisplay(dpy);
}

bool x11_display_dead(Display* dpy) {
  {
    std::lock_guard<std::mutex> g(g_dead_lock);
    for (auto d : g_dead)
      if (d == dpy) return true;
  }
  // Beyond the table's size: Xlib's own mark.
  return dpy && (__atomic_load_n(&dpy->flags, __ATOMIC_RELAXED) & XlibDisplayIOError) != 0;
}

bool x11_has_extension(Display* dpy, const char* name) {
  int op = 0, ev = 0, err = 0;
  return dpy && XQueryExtension(dpy, name, &op, &ev, &err);
}
