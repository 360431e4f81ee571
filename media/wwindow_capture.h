// Window capture on X11: one object per window title, shared by the
// sessions that show that window and counted by getInstance and
// freeInstance. initCapture takes the topmost application window whose title
// begins with the wanted one (case ignored). Pictures come from
// libframegrab.so when it is there (only changed pictures and a heartbeat),
// else from a capture thread paced to the frame rate; both read the window's
// own storage through Composite when the server has it (covered parts come
// out right), else the screen at the window's place. A window that changes
// size is scaled to the coded size fixed at initCapture; a window that
// closes ends the capture with a log line and isClosed() turns nonzero.
#pragma once
#include <cstdint>
#include <cstdio>

#include "media/framegrab_loader.h"
#include "media/video_encoder.h"
#include "media/window_capture.h"
#include "media/x11_grabber.h"

class CWWindowCapture : public CWindowCapture {
 public:
  // The shared object of a title (cut to 255 bytes) with one more reference,
  // created on first use; null for a null title.
  static CWWindowCapture* getInstance(const char* title);
  // -l window: the header, then the title of every window the search
  // considers, topmost first.
  static void listWindow(FILE* out);

  void freeInstance(const char* title) override;
  int initCapture(int codec, int width, int height, double framerate, int bitrate) override;
  int startCapture() override;
  void addCallback(EncodedDataCallback cb, void* user) override;
  void delCallback(EncodedDataCallback cb, void* user) override;
  int getWidth() override { return m_nWidth; }
  int getHeight() override { return m_nHeight; }
  char* getFmtp(int pt) override;
  int capture() override;
  void stopCapture() override;
  int isClosed() override { return (int)__atomic_load_n(&m_nClosed, __ATOMIC_ACQUIRE); }

  bool usesLibrary() const { return m_nHandle != 0; }
  int getRefCount() const { return m_nRefCnt; }
  const char* getTitle() const { return m_szTitle; }
  unsigned long getWindow() const { return m_nWindow; }
  CVideoEncoder* getEncoder() { return &m_Encoder; }

  ~CWWindowCapture() override;

 private:
  explicit CWWindowCapture(const char* title);
  bool initLibrary();
  bool initGrab(int depth);
  bool grabWindow(int width, int height);
  bool grabFromRoot(int width, int height);
  int encodePicture(const uint8_t* pixels, int width, int height, int stride);
  void windowClosed();
  void teardown();
  static void* captureThread(void* arg);
  static int captureStep(void* owner);
  static int onFrame(void* handle, int width, int height, int stride, const uint8_t* pixels, void* user);

  int m_nRefCnt;
  char m_szTitle[256];
  int m_nWidth;
  int m_nHeight;
  int m_nPixFmt;
  double m_nFramerate;
  int m_nBitrate;
  CVideoEncoder m_Encoder;
  void* m_pMutex;
  bool m_bInited;
  volatile uint32_t m_nRunning;
  volatile uint32_t m_nThreadId;
  volatile uint32_t m_nClosed;
  unsigned long m_nWindow;
  Display* m_pDisplay;
  bool m_bComposite;
  unsigned long m_nPixmap;  // the window's storage (Composite)
  int m_nPixmapW, m_nPixmapH;
  CX11Grabber m_Grabber;
  FRAMEGRAB_API m_Api;
  uint64_t m_nHandle;
};
