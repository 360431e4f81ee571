// Screen capture on X11: one object per monitor index (0 to 7), shared by
// the sessions that show that monitor and counted by getInstance and
// freeInstance. Pictures come from libframegrab.so when it sits next to the
// program and the server has XDamage and MIT-SHM (only changed pictures and
// a heartbeat each second), else from a capture thread paced to the frame
// rate that grabs the monitor through MIT-SHM (XGetImage without it) and
// draws the cursor in. Either way they are top-down BGRA and are encoded by
// the object's CVideoEncoder, which hands the coded pictures to every
// registered callback on the capturing thread.
#pragma once
#include <cstdint>

#include "media/framegrab_loader.h"
#include "media/screen_capture.h"
#include "media/video_encoder.h"
#include "media/x11_grabber.h"
#include "media/x11_monitors.h"

constexpr int SCREEN_CAPTURE_MAX = 8;

class CWScreenCapture : public CScreenCapture {
 public:
  // The shared object of a monitor index with one more reference, created
  // on first use; null for an index outside 0..7.
  static CWScreenCapture* getInstance(int index);
  // Monitors of the display (RandR outputs, or the root), at most 8.
  static int getMonitorCount();

  void freeInstance(int index) override;
  int initCapture(int codec, int width, int height, double framerate, int bitrate) override;
  int startCapture() override;
  void addCallback(EncodedDataCallback cb, void* user) override;
  void delCallback(EncodedDataCallback cb, void* user) override;
  int getWidth() override { return m_nWidth; }
  int getHeight() override { return m_nHeight; }
  char* getFmtp(int pt) override;
  int capture() override;
  void stopCapture() override;

  // Pictures come from libframegrab.so (set by initCapture).
  bool usesLibrary() const { return m_nHandle != 0; }
  int getRefCount() const { return m_nRefCnt; }
  int getMonitorIndex() const { return m_nMonitorIndex; }
  CVideoEncoder* getEncoder() { return &m_Encoder; }

  ~CWScreenCapture() override;

 private:
  explicit CWScreenCapture(int index);
  bool initGrab();
  bool initLibrary();
  void captureCursor(uint8_t* pixels, int stride, int width, int height);
  int encodePicture(const uint8_t* pixels, int width, int height, int stride);
  void teardown();
  static void* captureThread(void* arg);
  static int captureStep(void* owner);
  static int onFrame(void* handle, int width, int height, int stride, const uint8_t* pixels, void* user);

  int m_nMonitorIndex;
  int m_nRefCnt;
  int m_nWidth;
  int m_nHeight;
  int m_nPixFmt;  // always BGRA
  double m_nFramerate;
  int m_nBitrate;
  CVideoEncoder m_Encoder;
  void* m_pMutex;
  bool m_bInited;
  volatile uint32_t m_nRunning;
  volatile uint32_t m_nThreadId;  // running marker of the capture thread
  Display* m_pDisplay;
  CX11Grabber m_Grabber;
  X11_MONITOR m_Monitor;
  bool m_bCursorFailed;  // logged once
  FRAMEGRAB_API m_Api;
  uint64_t m_nHandle;
};
