#include "media/wscreen_capture.h"

#include <X11/Xlib.h>

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "media/capture_pacer.h"
#include "media/x11_cursor.h"
#include "media/x11_display.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

struct ScreenTable {
  void* mutex = sys_os_create_mutex();
  CWScreenCapture* slot[SCREEN_CAPTURE_MAX] = {};
};

ScreenTable& screen_table() {
  static ScreenTable table;
  return table;
}

}  // namespace

CWScreenCapture* CWScreenCapture::getInstance(int index) {
  if (index < 0 || index >= SCREEN_CAPTURE_MAX) return nullptr;
  ScreenTable& t = screen_table();
  SysLock lock(t.mutex);
  if (t.slot[index]) {
    t.slot[index]->m_nRefCnt++;
    return t.slot[index];
  }
  t.slot[index] = new CWScreenCapture(index);
  return t.slot[index];
}

void CWScreenCapture::freeInstance(int index) {
  if (index < 0 || index >= SCREEN_CAPTURE_MAX) return;
  ScreenTable& t = screen_table();
  SysLock lock(t.mutex);
  CWScreenCapture* obj = t.slot[index];
  if (!obj) return;
  if (--obj->m_nRefCnt <= 0) {
    t.slot[index] = nullptr;
    delete obj;
  }
}

int CWScreenCapture::getMonitorCount() { return x11_count_monitors(SCREEN_CAPTURE_MAX); }

CWScreenCapture::CWScreenCapture(int index)
    : m_nMonitorIndex(index),
      m_nRefCnt(1),
      m_nWidth(0),
      m_nHeight(0),
      m_nPixFmt(AV_PIX_FMT_BGRA),
      m_nFramerate(15.0),
      m_nBitrate(0),
      m_pMutex(sys_os_create_mutex()),
      m_bInited(false),
      m_nRunning(0),
      m_nThreadId(0),
      m_pDisplay(nullptr),
      m_Monitor(),
      m_bCursorFailed(false),
      m_Api(),
      m_nHandle(0) {}

CWScreenCapture::~CWScreenCapture() {
  teardown();
  sys_os_destroy_mutex(m_pMutex);
}

// Library when it is there and the server has what it needs; a library
// that cannot capture this monitor leaves the paced thread to do it.
bool CWScreenCapture::initLibrary() {
  if (!framegrab_server_supported(m_pDisplay) || !framegrab_load(&m_Api, true)) {
    framegrab_unload(&m_Api);
    return false;
  }
  WGC_MONITOR mon = {DisplayString(m_pDisplay), m_Monitor.x, m_Monitor.y, m_Monitor.width, m_Monitor.height, 1,
                     m_nFramerate};
  m_nHandle = m_Api.init_monitor(&mon);
  if (!m_nHandle) {
    framegrab_unload(&m_Api);
    return false;
  }
  m_Api.set_callback(m_nHandle, onFrame, this);
  return true;
}

bool CWScreenCapture::initGrab() {
  int depth = DefaultDepth(m_pDisplay, DefaultScreen(m_pDisplay));
  if (m_Grabber.open(m_pDisplay, depth, m_nWidth, m_nHeight)) return true;
  log_print(HT_LOG_ERR, "%s, no 32-bit BGRA pictures from the X server, depth %d\r\n", "CWScreenCapture::initCapture",
            depth);
  return false;
}

int CWScreenCapture::initCapture(int codec, int width, int height, double framerate, int bitrate) {
  SysLock lock(m_pMutex);
  if (m_bInited) return 1;
  if (!m_pDisplay) m_pDisplay = x11_open_display(nullptr);
  if (!m_pDisplay) {
    log_print(HT_LOG_ERR, "%s, XOpenDisplay failed\r\n", "CWScreenCapture::initCapture");
    return 0;
  }
  X11_MONITOR list[X11_MAX_MONITORS];
  int count = x11_get_monitors(m_pDisplay, list, X11_MAX_MONITORS);
  if (m_nMonitorIndex >= count) return 0;
  m_Monitor = list[m_nMonitorIndex];
  m_nWidth = m_Monitor.width;
  m_nHeight = m_Monitor.height;
  m_nPixFmt = AV_PIX_FMT_BGRA;
  m_nFramerate = framerate;
  m_nBitrate = bitrate;
  if (!initLibrary() && !initGrab()) return 0;

  VideoEncodeParams p = {m_nWidth, m_nHeight, m_nPixFmt, 0,         codec, width ? width : m_nWidth,
                         height ? height : m_nHeight,     0,          framerate, bitrate, 0};
  if (!m_Encoder.init(&p)) return 0;
  m_bInited = true;
  return 1;
}

int CWScreenCapture::startCapture() {
  SysLock lock(m_pMutex);
  if (!m_bInited) return 0;
  if (m_nHandle) {
    // Every start (one per session) makes the library send a key picture soon.
    __atomic_store_n(&m_nRunning, 1, __ATOMIC_RELEASE);
    return m_Api.start(m_nHandle);
  }
  if (__atomic_load_n(&m_nThreadId, __ATOMIC_ACQUIRE)) return 1;
  __atomic_store_n(&m_nRunning, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&m_nThreadId, 1, __ATOMIC_RELEASE);
  if (!sys_os_create_thread(captureThread, this)) {
    __atomic_store_n(&m_nThreadId, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&m_nRunning, 0, __ATOMIC_RELEASE);
    return 0;
  }
  return 1;
}

void* CWScreenCapture::captureThread(void* arg) {
  CWScreenCapture* self = static_cast<CWScreenCapture*>(arg);
  capture_pace_loop(self->m_nFramerate, &self->m_nRunning, nullptr, captureStep, self, nullptr);
  __atomic_store_n(&self->m_nThreadId, 0, __ATOMIC_RELEASE);  // last touch of the object
  return nullptr;
}

int CWScreenCapture::captureStep(void* owner) { return static_cast<CWScreenCapture*>(owner)->capture(); }

void CWScreenCapture::addCallback(EncodedDataCallback cb, void* user) { m_Encoder.addCallback(cb, user); }

void CWScreenCapture::delCallback(EncodedDataCallback cb, void* user) { m_Encoder.delCallback(cb, user); }

char* CWScreenCapture::getFmtp(int pt) { return m_Encoder.getFmtp(pt); }

int CWScreenCapture::encodePicture(const uint8_t* pixels, int width, int height, int stride) {
  AVFrame* f = m_Encoder.getInputFrame();
  if (!f) return 0;
  f->data[0] = const_cast<uint8_t*>(pixels);
  f->linesize[0] = stride;
  f->width = width;
  f->height = height;
  f->format = AV_PIX_FMT_BGRA;
  return m_Encoder.encode(f) ? 1 : 0;
}

void CWScreenCapture::captureCursor(uint8_t* pixels, int stride, int width, int height) {
  if (x11_draw_cursor(m_pDisplay, pixels, stride, width, height, m_Monitor.x, m_Monitor.y)) return;
  if (m_bCursorFailed) return;
  m_bCursorFailed = true;  // once: it fails the same way for every picture
  log_print(HT_LOG_ERR, "%s, couldn't get cursor info, %d\r\n", "CWScreenCapture::captureCursor", 0);
}

// One picture on the paced thread.
int CWScreenCapture::capture() {
  if (!m_bInited || m_nHandle) return 0;
  // Keeps the screen saver and display power saving away while captured.
  XResetScreenSaver(m_pDisplay);
  if (!m_Grabber.grab(DefaultRootWindow(m_pDisplay), m_Monitor.x, m_Monitor.y, m_nWidth, m_nHeight)) return 0;
  captureCursor(m_Grabber.pixels(), m_Grabber.stride(), m_Grabber.width(), m_Grabber.height());
  return encodePicture(m_Grabber.pixels(), m_Grabber.width(), m_Grabber.height(), m_Grabber.stride());
}

int CWScreenCapture::onFrame(void* handle, int width, int height, int stride, const uint8_t* pixels, void* user) {
  CWScreenCapture* self = static_cast<CWScreenCapture*>(user);
  if (!pixels || width <= 0 || height <= 0) {
    log_print(HT_LOG_ERR, "%s, display lost, monitor %d\r\n", "CWScreenCapture::onFrame", self->m_nMonitorIndex);
    return 0;
  }
  return self->encodePicture(pixels, width, height, stride);
}

void CWScreenCapture::stopCapture() { teardown(); }

void CWScreenCapture::teardown() {
  SysLock lock(m_pMutex);
  __atomic_store_n(&m_nRunning, 0, __ATOMIC_RELEASE);
  sys_os_wait_thread_exit(&m_nThreadId);
  if (m_nHandle && m_Api.uninit) m_Api.uninit(m_nHandle);
  m_nHandle = 0;
  framegrab_unload(&m_Api);
  m_Grabber.close();
  x11_close_display(m_pDisplay);
  m_pDisplay = nullptr;
  m_bInited = false;
}
