// A tiny X client for the desktop capture tests: opens titled top-level
// windows (filled with their background colour by the server itself, so
// they need no event loop), draws on them and on the root, and sets the
// properties a window manager or an application would.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

struct DeskWindowSpec {
  std::string title;       // empty: no title at all
  bool net_wm_name = true;  // UTF-8 title in _NET_WM_NAME; else WM_NAME (STRING)
  int x = 0, y = 0, w = 200, h = 100;
  unsigned long color = 0x000000;  // 0xRRGGBB background
  bool override_redirect = false;
  const char* type = nullptr;  // e.g. "_NET_WM_WINDOW_TYPE_UTILITY"
  bool map = true;
};

// Call open() first: the other methods use dpy_ unchecked. Each method that changes server state
// ends in XSync, so the server has processed the request before a test captures the screen over
// another connection.
class DeskXClient {
 public:
  bool open() {
    // A null name means the DISPLAY variable, so DeskXvfb::start() has to run before this.
    dpy_ = XOpenDisplay(nullptr);
    return dpy_ != nullptr;
  }
  ~DeskXClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* display() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }

  Window openWindow(const DeskWindowSpec& s) {
    XSetWindowAttributes a;
    memset(&a, 0, sizeof(a));
    a.background_pixel = s.color;
    a.override_redirect = s.override_redirect;
    // Depth and visual come from the root. The 0xRRGGBB colour works directly as a pixel value on
    // a 24-bit TrueColor screen, such as 1280x720x24.
    Window w = XCreateWindow(dpy_, root(), s.x, s.y, (unsigned)s.w, (unsigned)s.h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    // Title and type are set before mapping, so the window already has them when it first appears.
    if (!s.title.empty()) setTitle(w, s.title, s.net_wm_name);
    if (s.type) {
      Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
      Atom value = XInternAtom(dpy_, s.type, False);
      // Xlib takes format 32 data as an array of C longs, even where a long has 64 bits; an Atom
      // is that size, so its address can be passed directly.
      XChangeProperty(dpy_, w, type, XA_ATOM, 32, PropModeReplace, (unsigned char*)&value, 1);
    }
    if (s.map) map(w);
    XSync(dpy_, False);
    return w;
  }
  void setTitle(Window w, const std::string& title, bool net_wm_name) {
    if (net_wm_name) {
      Atom name = XInternAtom(dpy_, "_NET_WM_NAME", False);
      Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
      XChangeProperty(dpy_, w, name, utf8, 8, PropModeReplace, (const unsigned char*)title.data(),
                      (int)title.size());
    } else {
      XChangeProperty(dpy_, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace, (const unsigned char*)title.data(),
                      (int)title.size());
    }
    XSync(dpy_, False);
  }
  void map(Window w) {
    XMapRaised(dpy_, w);
    XSync(dpy_, False);
    // XSync is not enough when a window manager redirects the map request, so the actual map state
    // is polled.
    waitViewable(w, true);
  }
  void unmap(Window w) {
    XUnmapWindow(dpy_, w);
    XSync(dpy_, False);
    waitViewable(w, false);
  }
  void raise(Window w) {
    XRaiseWindow(dpy_, w);
    XSync(dpy_, False);
  }
  // With the default bit gravity the server drops what fill() drew and repaints the background
  // colour.
  void resize(Window w, int width, int height) {
    XResizeWindow(dpy_, w, (unsigned)width, (unsigned)height);
    XSync(dpy_, False);
  }
  void destroy(Window w) {
    XDestroyWindow(dpy_, w);
    XSync(dpy_, False);
  }
  // WM_STATE as a window manager sets it (1 normal, 3 iconic).
  void setWmState(Window w, long state) {
    Atom a = XInternAtom(dpy_, "WM_STATE", False);
    // The second value is the icon window, 0 for none.
    long data[2] = {state, 0};
    XChangeProperty(dpy_, w, a, a, 32, PropModeReplace, (unsigned char*)data, 2);
    XSync(dpy_, False);
  }
  // _NET_CLIENT_LIST_STACKING, bottom to top, as a window manager keeps it.
  void setStacking(const std::vector<Window>& bottom_to_top) {
    Atom a = XInternAtom(dpy_, "_NET_CLIENT_LIST_STACKING", False);
    std::vector<unsigned long> ids(bottom_to_top.begin(), bottom_to_top.end());
    // The count is in items, not bytes. An empty list leaves a property with no entries, whereas
    // clearStacking() removes the property itself.
    XChangeProperty(dpy_, root(), a, XA_WINDOW, 32, PropModeReplace, (unsigned char*)ids.data(), (int)ids.size());
    XSync(dpy_, False);
  }
  void clearStacking() {
    XDeleteProperty(dpy_, root(), XInternAtom(dpy_, "_NET_CLIENT_LIST_STACKING", False));
    XSync(dpy_, False);
  }
  void fill(Drawable d, int x, int y, int w, int h, unsigned long color) {
    GC gc = XCreateGC(dpy_, d, 0, nullptr);
    XSetForeground(dpy_, gc, color);
    XFillRectangle(dpy_, d, gc, x, y, (unsigned)w, (unsigned)h);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  void setRootBackground(unsigned long color) {
    XSetWindowBackground(dpy_, root(), color);
    // Setting the background repaints nothing by itself; the clear makes it visible.
    XClearWindow(dpy_, root());
    XSync(dpy_, False);
  }
  void warpPointer(int x, int y) {
    // With no source window the move is unconditional, and x, y are root coordinates.
    XWarpPointer(dpy_, None, root(), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

 private:
  // Polls up to 200 times, 5 ms apart, so about one second, then returns without reporting the
  // timeout.
  void waitViewable(Window w, bool viewable) {
    for (int i = 0; i < 200; i++) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(dpy_, w, &wa)) return;
      if ((wa.map_state == IsViewable) == viewable) return;
      usleep(5000);
    }
  }
  Display* dpy_ = nullptr;
};
