#include "media/wwindow_capture.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>

#include <cstring>
#include <map>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "media/capture_pacer.h"
#include "media/x11_display.h"
#include "media/x11_windows.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

struct WindowTable {
  void* mutex = sys_os_create_mutex();
  std::map<std::string, CWWindowCapture*> objects;  // byte-wise order
};

WindowTable& window_table() {
  static WindowTable table;
  return table;
}

std::string title_key(const char* title) {
  size_t n = strnlen(title, 255);
  return std::string(title, n);
}

bool print_title(const X11_WINDOW_INFO* info, void* user) {
  fprintf(static_cast<FILE*>(user), "%s\r\n", info->title);
  return true;
}

}  // namespace

CWWindowCapture* CWWindowCapture::getInstance(const char* title) {
  if (!title) return nullptr;
  WindowTable& t = window_table();
  SysLock lock(t.mutex);
  std::string key = title_key(title);
  auto it = t.objects.find(key);
  if (it != t.objects.end()) {
    it->second->m_nRefCnt++;
    return it->second;
  }
  CWWindowCapture* obj = new CWWindowCapture(key.c_str());
  t.objects[key] = obj;
  return obj;
}

void CWWindowCapture::freeInstance(const char* title) {
  if (!title) return;
  WindowTable& t = window_table();
  SysLock lock(t.mutex);
  auto it = t.objects.find(title_key(title));
  if (it == t.objects.end()) return;
  CWWindowCapture* obj = it->second;
  if (--obj->m_nRefCnt <= 0) {
    t.objects.erase(it);
    delete obj;
  }
}

void CWWindowCapture::listWindow(FILE* out) {
  fputs("\r\nAvailable window name : \r\n\r\n", out);
  Display* dpy = x11_open_display(nullptr);
  if (!dpy) return;
  x11_walk_windows(dpy, print_title, out);
  x11_close_display(dpy);
}

CWWindowCapture::CWWindowCapture(const char* title)
    : m_nRefCnt(1),
      m_szTitle(),
      m_nWidth(0),
      m_nHeight(0),
      m_nPixFmt(AV_PIX_FMT_BGRA),
      m_nFramerate(15.0),
      m_nBitrate(0),
      m_pMutex(sys_os_create_mutex()),
      m_bInited(false),
      m_nRunning(0),
      m_nThreadId(0),
      m_nClosed(0),
      m_nWindow(0),
      m_pDisplay(nullptr),
      m_bComposite(false),
      m_nPixmap(0),
      m_nPixmapW(0),
      m_nPixmapH(0),
      m_Api(),
      m_nHandle(0) {
  snprintf(m_szTitle, sizeof(m_szTitle), "%s", title);
}

CWWindowCapture::~CWWindowCapture() {
  teardown();
  sys_os_destroy_mutex(m_pMutex);
}

bool CWWindowCapture::initLibrary() {
  if (!framegrab_server_supported(m_pDisplay) || !framegrab_load(&m_Api, false)) {
    framegrab_unload(&m_Api);
    return false;
  }
  WGC_WINDOW win = {DisplayString(m_pDisplay), m_nWindow, m_nFramerate};
  m_nHandle = m_Api.init_window(&win);
  if (!m_nHandle) {
    framegrab_unload(&m_Api);
    return false;
  }
  m_Api.set_callback(m_nHandle, onFrame, this);
  return true;
}

bool CWWindowCapture::initGrab(int depth) {
  int ev = 0, err = 0;
  m_bComposite = XCompositeQueryExtension(m_pDisplay, &ev, &err);
  if (m_bComposite) {
    XCompositeRedirectWindow(m_pDisplay, m_nWindow, CompositeRedirectAutomatic);
  } else {
    depth = DefaultDepth(m_pDisplay, DefaultScreen(m_pDisplay));
  }
  if (m_Grabber.open(m_pDisplay, depth, m_nWidth, m_nHeight)) return true;
  log_print(HT_LOG_ERR, "%s, no 32-bit BGRA pictures of the window, depth %d\r\n", "CWWindowCapture::initCapture",
            depth);
  return false;
}

int CWWindowCapture::initCapture(int codec, int width, int height, double framerate, int bitrate) {
  SysLock lock(m_pMutex);
  if (m_bInited) return 1;
  if (!m_pDisplay) m_pDisplay = x11_open_display(nullptr);
  if (!m_pDisplay) {
    log_print(HT_LOG_ERR, "%s, XOpenDisplay failed\r\n", "CWWindowCapture::initCapture");
    return 0;
  }
  X11_WINDOW_INFO info;
  if (!x11_find_window(m_pDisplay, m_szTitle, &info)) {
    log_print(HT_LOG_ERR, "%s, not found window, %s\r\n", "CWWindowCapture::initCapture", m_szTitle);
    return 0;
  }
  m_nWindow = info.id;
  m_nWidth = info.width;
  m_nHeight = info.height;
  m_nPixFmt = AV_PIX_FMT_BGRA;
  m_nFramerate = framerate;
  m_nBitrate = bitrate;
  XWindowAttributes wa;
  if (!XGetWindowAttributes(m_pDisplay, m_nWindow, &wa)) {
    log_print(HT_LOG_ERR, "%s, not found window, %s\r\n", "CWWindowCapture::initCapture", m_szTitle);
    return 0;
  }
  if (!initLibrary() && !initGrab(wa.depth)) return 0;

  VideoEncodeParams p = {m_nWidth, m_nHeight, m_nPixFmt, 0,         codec, width ? width : m_nWidth,
                         height ? height : m_nHeight,     0,          framerate, bitrate, 0};
  if (!m_Encoder.init(&p)) {
    log_print(HT_LOG_ERR, "%s, init encoder failed\r\n", "CWWindowCapture::initCapture");
    return 0;
  }
  m_bInited = true;
  return 1;
}

int CWWindowCapture::startCapture() {
  SysLock lock(m_pMutex);
  if (!m_bInited || isClosed()) return 0;
  if (m_nHandle) {
    __atomic_store_n(&m_nRunning, 1, __ATOMIC_RELEASE);
    return m_Api.start(m_nHandle);
  }
  if (__atomic_load_n(&m_nRunning, __ATOMIC_ACQUIRE)) return 1;
  __atomic_store_n(&m_nRunning, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&m_nThreadId, 1, __ATOMIC_RELEASE);
  if (!sys_os_create_thread(captureThread, this)) {
    __atomic_store_n(&m_nThreadId, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&m_nRunning, 0, __ATOMIC_RELEASE);
    return 0;
  }
  return 1;
}

void* CWWindowCapture::captureThread(void* arg) {
  CWWindowCapture* self = static_cast<CWWindowCapture*>(arg);
  capture_pace_loop(self->m_nFramerate, &self->m_nRunning, &self->m_nClosed, captureStep, self, nullptr);
  __atomic_store_n(&self->m_nThreadId, 0, __ATOMIC_RELEASE);  // last touch of the object
  return nullptr;
}

int CWWindowCapture::captureStep(void* owner) { return static_cast<CWWindowCapture*>(owner)->capture(); }

void CWWindowCapture::addCallback(EncodedDataCallback cb, void* user) { m_Encoder.addCallback(cb, user); }

void CWWindowCapture::delCallback(EncodedDataCallback cb, void* user) { m_Encoder.delCallback(cb, user); }

char* CWWindowCapture::getFmtp(int pt) { return m_Encoder.getFmtp(pt); }

int CWWindowCapture::encodePicture(const uint8_t* pixels, int width, int height, int stride) {
  AVFrame* f = m_Encoder.getInputFrame();
  if (!f) return 0;
  f->data[0] = const_cast<uint8_t*>(pixels);
  f->linesize[0] = stride;
  f->width = width;
  f->height = height;
  f->format = AV_PIX_FMT_BGRA;
  return m_Encoder.encode(f) ? 1 : 0;
}

void CWWindowCapture::windowClosed() {
  if (__atomic_exchange_n(&m_nClosed, 1, __ATOMIC_ACQ_REL)) return;
  log_print(HT_LOG_WARN, "%s, window closed, %s\r\n", "CWWindowCapture::capture", m_szTitle);
}

// The window's own storage; named again whenever its size changed.
bool CWWindowCapture::grabWindow(int width, int height) {
  if (m_nPixmap && (width != m_nPixmapW || height != m_nPixmapH)) {
    XFreePixmap(m_pDisplay, m_nPixmap);
    m_nPixmap = 0;
  }
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!m_nPixmap) {
      m_nPixmap = XCompositeNameWindowPixmap(m_pDisplay, m_nWindow);
      m_nPixmapW = width;
      m_nPixmapH = height;
    }
    if (m_Grabber.grab(m_nPixmap, 0, 0, width, height)) return true;
    // Mapped again since it was named: the storage is new.
    XFreePixmap(m_pDisplay, m_nPixmap);
    m_nPixmap = 0;
  }
  return false;
}

// Without Composite: the part of the screen the window covers.
bool CWWindowCapture::grabFromRoot(int width, int height) {
  int x = 0, y = 0;
  Window child = 0;
  Window root = DefaultRootWindow(m_pDisplay);
  if (!XTranslateCoordinates(m_pDisplay, m_nWindow, root, 0, 0, &x, &y, &child)) return false;
  Screen* scr = DefaultScreenOfDisplay(m_pDisplay);
  int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
  int x1 = x + width < WidthOfScreen(scr) ? x + width : WidthOfScreen(scr);
  int y1 = y + height < HeightOfScreen(scr) ? y + height : HeightOfScreen(scr);
  if (x1 <= x0 || y1 <= y0) return false;
  return m_Grabber.grab(root, x0, y0, x1 - x0, y1 - y0);
}

// One picture on the paced thread.
int CWWindowCapture::capture() {
  if (!m_bInited || m_nHandle || isClosed()) return 0;
  XResetScreenSaver(m_pDisplay);
  XWindowAttributes wa;
  if (x11_display_dead(m_pDisplay) || !XGetWindowAttributes(m_pDisplay, m_nWindow, &wa)) {
    windowClosed();
    return 0;
  }
  if (wa.map_state != IsViewable || wa.width <= 0 || wa.height <= 0) return 0;
  bool ok = m_bComposite ? grabWindow(wa.width, wa.height) : grabFromRoot(wa.width, wa.height);
  if (!ok) return 0;
  return encodePicture(m_Grabber.pixels(), m_Grabber.width(), m_Grabber.height(), m_Grabber.stride());
}

int CWWindowCapture::onFrame(void* handle, int width, int height, int stride, const uint8_t* pixels, void* user) {
  CWWindowCapture* self = static_cast<CWWindowCapture*>(user);
  if (!pixels || width <= 0 || height <= 0) {
    self->windowClosed();
    return 0;
  }
  return self->encodePicture(pixels, width, height, stride);
}

void CWWindowCapture::stopCapture() { teardown(); }

void CWWindowCapture::teardown() {
  SysLock lock(m_pMutex);
  __atomic_store_n(&m_nRunning, 0, __ATOMIC_RELEASE);
  sys_os_wait_thread_exit(&m_nThreadId);
  if (m_nHandle && m_Api.uninit) m_Api.uninit(m_nHandle);
  m_nHandle = 0;
  framegrab_unload(&m_Api);
  m_Grabber.close();
  if (m_pDisplay && !x11_display_dead(m_pDisplay)) {
    if (m_nPixmap) XFreePixmap(m_pDisplay, m_nPixmap);
    if (m_bComposite && m_nWindow) XCompositeUnredirectWindow(m_pDisplay, m_nWindow, CompositeRedirectAutomatic);
  }
  m_nPixmap = 0;
  x11_close_display(m_pDisplay);
  m_pDisplay = nullptr;
  m_bInited = false;
}
