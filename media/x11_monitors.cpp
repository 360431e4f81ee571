#include "media/x11_monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>

#include "media/x11_display.h"

namespace {

void root_monitor(Display* dpy, X11_MONITOR* m) {
  Screen* s = DefaultScreenOfDisplay(dpy);
  m->x = 0;
  m->y = 0;
  m->width = WidthOfScreen(s);
  m->height = HeightOfScreen(s);
  snprintf(m->name, sizeof(m->name), "screen");
}

bool output_monitor(Display* dpy, XRRScreenResources* res, RROutput output, X11_MONITOR* m) {
  XRROutputInfo* out = XRRGetOutputInfo(dpy, res, output);
  if (!out) return false;
  bool ok = false;
  if (out->connection == RR_Connected && out->crtc) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc);
    if (crtc && crtc->mode && crtc->width > 0 && crtc->height > 0) {
      m->x = crtc->x;
      m->y = crtc->y;
      m->width = (int)crtc->width;
      m->height = (int)crtc->height;
      snprintf(m->name, sizeof(m->name), "%.*s", out->nameLen, out->name);
      ok = true;
    }
    if (crtc) XRRFreeCrtcInfo(crtc);
  }
  XRRFreeOutputInfo(out);
  return ok;
}

int randr_monitors(Display* dpy, X11_MONITOR* list, int max) {
  // Asked through the core first: libXrandr leaks a little per connection
  // that lacks the extension.
  int ev = 0, err = 0;
  if (!x11_has_extension(dpy, "RANDR") || !XRRQueryExtension(dpy, &ev, &err)) return 0;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
  if (!res) return 0;
  int n = 0;
  for (int i = 0; i < res->noutput && n < max; i++)
    if (output_monitor(dpy, res, res->outputs[i], &list[n])) n++;
  XRRFreeScreenResources(res);
  return n;
}

}  // namespace

int x11_get_monitors(Display* dpy, X11_MONITOR* list, int max) {
  if (!dpy || !list || max <= 0) return 0;
  int n = randr_monitors(dpy, list, max);
  if (n > 0) return n;
  root_monitor(dpy, &list[0]);
  return 1;
}

int x11_count_monitors(int max) {
  Display* dpy = x11_open_display(nullptr);
  if (!dpy) return 0;
  X11_MONITOR list[X11_MAX_MONITORS];
  int n = x11_get_monitors(dpy, list, X11_MAX_MONITORS);
  x11_close_display(dpy);
  return n < max ? n : max;
}
