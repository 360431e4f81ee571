#include "media/framegrab/fg_session.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "media/x11_cursor.h"
#include "media/x11_display.h"

namespace {

constexpr int64_t kHeartbeatMs = 1000;
constexpr int64_t kBurstMs = 1000;

int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t interval_ms(double fps) {
  if (!(fps >= 1.0) || fps > 240.0) fps = 25.0;
  int64_t ms = (int64_t)(1000.0 / fps);
  return ms > 0 ? ms : 1;
}

bool intersects(const XRectangle& r, int x, int y, int w, int h) {
  return r.x < x + w && x < r.x + r.width && r.y < y + h && y < r.y + r.height;
}

}  // namespace

FgSession::FgSession()
    : m_pDisplay(nullptr),
      m_nRoot(0),
      m_bWindow(false),
      m_nWindow(0),
      m_nPixmap(0),
      m_bComposite(false),
      m_bMapped(true),
      m_nDamage(0),
      m_nRegion(0),
      m_nDamageEvent(0),
      m_nFixesEvent(0),
      m_nX(0),
      m_nY(0),
      m_nWidth(0),
      m_nHeight(0),
      m_bCursor(false),
      m_nPointerX(-1),
      m_nPointerY(-1),
      m_nIntervalMs(40),
      m_bHavePicture(false),
      m_pCallback(nullptr),
      m_pUser(nullptr),
      m_bRunning(false),
      m_bEnded(false),
      m_nBurstUntil(0),
      m_nWakeFd(-1),
      m_bDamagePending(true),
      m_bDirty(true) {}

FgSession::~FgSession() {
  m_bRunning = false;
  wake();
  if (m_Thread.joinable()) m_Thread.join();
  release();
}

void FgSession::wake() {
  if (m_nWakeFd < 0) return;
  uint64_t one = 1;
  if (write(m_nWakeFd, &one, sizeof(one)) < 0) {
    // Already signalled (the counter is full): the thread wakes anyway.
  }
}

// Damage and MIT-SHM are what this library needs from the server.
bool FgSession::openDisplay(const char* name) {
  m_pDisplay = x11_open_display(name);
  if (!m_pDisplay) return false;
  int error = 0;
  if (!XDamageQueryExtension(m_pDisplay, &m_nDamageEvent, &error) || !XShmQueryExtension(m_pDisplay)) return false;
  int major = 1, minor = 1;
  if (!XDamageQueryVersion(m_pDisplay, &major, &minor)) return false;
  if (!XFixesQueryExtension(m_pDisplay, &m_nFixesEvent, &error)) m_nFixesEvent = -1;
  m_nRoot = DefaultRootWindow(m_pDisplay);
  m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return m_nWakeFd >= 0;
}

FgSession* FgSession::createMonitor(const WGC_MONITOR* m) {
  if (!m || m->width <= 0 || m->height <= 0) return nullptr;
  FgSession* s = new FgSession();
  if (!s->openDisplay(m->display) || !s->setupMonitor(m)) {
    delete s;
    return nullptr;
  }
  return s;
}

FgSession* FgSession::createWindow(const WGC_WINDOW* w) {
  if (!w || !w->window) return nullptr;
  FgSession* s = new FgSession();
  if (!s->openDisplay(w->display) || !s->setupWindow(w)) {
    delete s;
    return nullptr;
  }
  return s;
}

bool FgSession::setupMonitor(const WGC_MONITOR* m) {
  Display* dpy = m_pDisplay;
  m_nX = m->x;
  m_nY = m->y;
  m_nWidth = m->width;
  m_nHeight = m->height;
  m_bCursor = m->draw_cursor && m_nFixesEvent >= 0;
  m_nIntervalMs = interval_ms(m->max_fps);
  if (!m_Grabber.open(dpy, DefaultDepth(dpy, DefaultScreen(dpy)), m_nWidth, m_nHeight)) return false;
  m_nDamage = XDamageCreate(dpy, m_nRoot, XDamageReportNonEmpty);
  m_nRegion = XFixesCreateRegion(dpy, nullptr, 0);
  if (m_bCursor) XFixesSelectCursorInput(dpy, m_nRoot, XFixesDisplayCursorNotifyMask);
  XSync(dpy, False);
  return m_nDamage != 0 && m_nRegion != 0;
}

bool FgSession::setupWindow(const WGC_WINDOW* w) {
  Display* dpy = m_pDisplay;
  m_bWindow = true;
  m_nWindow = w->window;
  m_nIntervalMs = interval_ms(w->max_fps);
  XWindowAttributes wa;
  if (!XGetWindowAttributes(dpy, m_nWindow, &wa) || wa.width <= 0 || wa.height <= 0) return false;
  m_nWidth = wa.width;
  m_nHeight = wa.height;
  m_bMapped = wa.map_state == IsViewable;
  XSelectInput(dpy, m_nWindow, StructureNotifyMask);
  int ev = 0, err = 0;
  m_bComposite = XCompositeQueryExtension(dpy, &ev, &err);
  if (m_bComposite) XCompositeRedirectWindow(dpy, m_nWindow, CompositeRedirectAutomatic);
  // Storage of a covered window holds its own pixels: grab at its depth.
  int depth = m_bComposite ? wa.depth : DefaultDepth(dpy, DefaultScreen(dpy));
  if (!m_Grabber.open(dpy, depth, m_nWidth, m_nHeight)) return false;
  m_nDamage = XDamageCreate(dpy, m_nWindow, XDamageReportNonEmpty);
  XSync(dpy, False);
  return m_nDamage != 0 && windowAlive();
}

void FgSession::release() {
  Display* dpy = m_pDisplay;
  if (dpy && !x11_display_dead(dpy)) {
    if (m_nDamage) XDamageDestroy(dpy, m_nDamage);
    if (m_nRegion) XFixesDestroyRegion(dpy, m_nRegion);
    if (m_nPixmap) XFreePixmap(dpy, m_nPixmap);
    if (m_bComposite && m_nWindow) XCompositeUnredirectWindow(dpy, m_nWindow, CompositeRedirectAutomatic);
    XSync(dpy, False);
  }
  m_nDamage = m_nRegion = m_nPixmap = 0;
  m_Grabber.close();
  x11_close_display(dpy);
  m_pDisplay = nullptr;
  if (m_nWakeFd >= 0) close(m_nWakeFd);
  m_nWakeFd = -1;
}

void FgSession::setCallback(wgc_frame_callback cb, void* user) {
  std::lock_guard<std::mutex> g(m_Lock);
  m_pCallback = cb;
  m_pUser = user;
}

int FgSession::start() {
  std::lock_guard<std::mutex> g(m_Lock);
  if (m_bEnded) return 0;
  m_nBurstUntil = mono_ms() + kBurstMs;
  if (m_bRunning) {
    wake();
    return 1;
  }
  m_bRunning = true;
  m_Thread = std::thread([this] { run(); });
  return 1;
}

void FgSession::waitEvents(int64_t timeout_ms) {
  if (XPending(m_pDisplay) > 0) return;
  pollfd fds[2] = {{ConnectionNumber(m_pDisplay), POLLIN, 0}, {m_nWakeFd, POLLIN, 0}};
  if (timeout_ms < 0) timeout_ms = 0;
  poll(fds, 2, (int)timeout_ms);
  if (fds[1].revents & POLLIN) {
    uint64_t v;
    if (read(m_nWakeFd, &v, sizeof(v)) < 0) {
    }
  }
}

void FgSession::handleEvent(XEvent* ev) {
  if (ev->type == m_nDamageEvent + XDamageNotify) {
    m_bDamagePending = true;
    return;
  }
  if (m_nFixesEvent >= 0 && ev->type == m_nFixesEvent + XFixesCursorNotify) {
    m_bDirty = true;
    return;
  }
  switch (ev->type) {
    case ConfigureNotify:
      if (ev->xconfigure.window != m_nWindow) break;
      if (ev->xconfigure.width != m_nWidth || ev->xconfigure.height != m_nHeight) {
        m_nWidth = ev->xconfigure.width;
        m_nHeight = ev->xconfigure.height;
        if (m_nPixmap) XFreePixmap(m_pDisplay, m_nPixmap);
        m_nPixmap = 0;  // resized windows get new storage
      }
      m_bDirty = true;
      break;
    case MapNotify:
      if (m_nPixmap) XFreePixmap(m_pDisplay, m_nPixmap);
      m_nPixmap = 0;
      m_bMapped = true;
      m_bDirty = true;
      break;
    case UnmapNotify:
      m_bMapped = false;
      break;
    case DestroyNotify:
      if (ev->xdestroywindow.window == m_nWindow) m_bEnded = true;
      break;
    default:
      break;
  }
}

// Clears the damage and tells whether any of it touched our area.
bool FgSession::takeDamage() {
  if (!m_bDamagePending) return false;
  m_bDamagePending = false;
  if (m_bWindow) {
    XDamageSubtract(m_pDisplay, m_nDamage, None, None);
    return true;
  }
  XDamageSubtract(m_pDisplay, m_nDamage, None, m_nRegion);
  int n = 0;
  XRectangle* rects = XFixesFetchRegion(m_pDisplay, m_nRegion, &n);
  bool hit = false;
  for (int i = 0; rects && i < n && !hit; i++) hit = intersects(rects[i], m_nX, m_nY, m_nWidth, m_nHeight);
  if (rects) XFree(rects);
  return hit;
}

bool FgSession::pointerMoved() {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(m_pDisplay, m_nRoot, &root, &child, &x, &y, &wx, &wy, &mask)) return false;
  if (x == m_nPointerX && y == m_nPointerY) return false;
  // The cursor image reaches 64 pixels beyond its hot spot at most.
  bool near = (x >= m_nX - 64 && x < m_nX + m_nWidth + 64 && y >= m_nY - 64 && y < m_nY + m_nHeight + 64) ||
              (m_nPointerX >= m_nX - 64 && m_nPointerX < m_nX + m_nWidth + 64 && m_nPointerY >= m_nY - 64 &&
               m_nPointerY < m_nY + m_nHeight + 64);
  m_nPointerX = x;
  m_nPointerY = y;
  return near;
}

bool FgSession::grabMonitor() {
  if (!m_Grabber.grab(m_nRoot, m_nX, m_nY, m_nWidth, m_nHeight)) return false;
  if (m_bCursor)
    x11_draw_cursor(m_pDisplay, m_Grabber.pixels(), m_Grabber.stride(), m_Grabber.width(), m_Grabber.height(), m_nX,
                    m_nY);
  return true;
}

bool FgSession::windowAlive() {
  XWindowAttributes wa;
  if (!XGetWindowAttributes(m_pDisplay, m_nWindow, &wa)) return false;
  m_bMapped = wa.map_state == IsViewable;
  return true;
}

bool FgSession::grabWindow() {
  if (!m_bMapped) return false;
  if (m_bComposite) {
    if (!m_nPixmap) m_nPixmap = XCompositeNameWindowPixmap(m_pDisplay, m_nWindow);
    if (m_Grabber.grab(m_nPixmap, 0, 0, m_nWidth, m_nHeight)) return true;
    // Storage replaced (or none yet): name it again once.
    XFreePixmap(m_pDisplay, m_nPixmap);
    m_nPixmap = XCompositeNameWindowPixmap(m_pDisplay, m_nWindow);
    return m_Grabber.grab(m_nPixmap, 0, 0, m_nWidth, m_nHeight);
  }
  // Without Composite: the visible part, from the root.
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(m_pDisplay, m_nWindow, m_nRoot, 0, 0, &x, &y, &child)) return false;
  Screen* scr = DefaultScreenOfDisplay(m_pDisplay);
  int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
  int x1 = x + m_nWidth < WidthOfScreen(scr) ? x + m_nWidth : WidthOfScreen(scr);
  int y1 = y + m_nHeight < HeightOfScreen(scr) ? y + m_nHeight : HeightOfScreen(scr);
  if (x1 <= x0 || y1 <= y0) return false;
  return m_Grabber.grab(m_nRoot, x0, y0, x1 - x0, y1 - y0);
}

void FgSession::deliver(bool fresh) {
  if (!fresh && !m_bHavePicture) return;
  std::lock_guard<std::mutex> g(m_Lock);
  if (m_pCallback)
    m_pCallback(this, m_Grabber.width(), m_Grabber.height(), m_Grabber.stride(), m_Grabber.pixels(), m_pUser);
  m_bHavePicture = true;
}

void FgSession::notifyGone() {
  m_bEnded = true;
  std::lock_guard<std::mutex> g(m_Lock);
  if (m_pCallback) m_pCallback(this, 0, 0, 0, nullptr, m_pUser);
}

void FgSession::run() {
  int64_t next_tick = mono_ms();
  int64_t last_sent = next_tick - kHeartbeatMs;
  while (m_bRunning) {
    int64_t now = mono_ms();
    bool active = m_bDirty || m_bDamagePending || m_bCursor || now < m_nBurstUntil;
    int64_t until = active ? next_tick : last_sent + kHeartbeatMs;
    if (until > now) waitEvents(until - now);
    if (!m_bRunning) break;
    while (XPending(m_pDisplay) > 0) {
      XEvent ev;
      XNextEvent(m_pDisplay, &ev);
      handleEvent(&ev);
    }
    if (x11_display_dead(m_pDisplay) || m_bEnded) {
      notifyGone();
      break;
    }
    now = mono_ms();
    if (now < next_tick) continue;
    // One look per picture interval, whether or not a picture follows.
    next_tick = now + m_nIntervalMs;
    if (takeDamage()) m_bDirty = true;
    bool due = m_bDirty || now < m_nBurstUntil || now - last_sent >= kHeartbeatMs;
    if (!due && m_bCursor && pointerMoved()) due = true;
    if (!due) continue;
    m_bDirty = false;
    bool fresh = m_bWindow ? grabWindow() : grabMonitor();
    if (!fresh && m_bWindow && !windowAlive()) {
      notifyGone();
      break;
    }
    if (m_bCursor && fresh) pointerMoved();
    deliver(fresh);
    last_sent = now;
  }
}
