// Camera capture over V4L2. One object per camera index, shared by the
// sessions that stream it and counted through getInstance/freeInstance.
// Three paths: MJPEG pictures passed through when MJPEG is wanted, MJPEG
// decoded and encoded otherwise, raw pictures wrapped without a copy and
// encoded. Consumers get coded pictures through addCallback (extra 1).
//
// A camera that disappears while streaming (unplugged: ENODEV) ends the
// capture thread; isDeviceLost() then stays true, nothing more is
// delivered, and initCapture/startCapture on the object fail. Sessions watch
// isDeviceLost() and end themselves.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "media/media_types_callbacks.h"
#include "media/v4l2_device.h"
#include "media/v4l2_stream.h"
#include "media/video_capture.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"

constexpr int MAX_VIDEO_CAPTURE = 8;

class CWVideoCapture : public CVideoCapture {
 public:
  // Shared object of a camera index (0 to 7), created with count 1 or
  // returned with its count increased; null above 7.
  static CWVideoCapture* getInstance(int index);
  // Cameras (video capture nodes) present, at most 8.
  static int getDeviceNums();
  // Index of the first of the first 8 cameras whose name matches (case
  // ignored); 0 when none does.
  static int getDeviceIndex(const char* name);
  // The -l videodevice listing: a header, then "index : %d, name : %s".
  static void listDevice(FILE* out);

  void freeInstance(int index) override;
  int initCapture(int codec, int width, int height, double framerate, int bitrate) override;
  int startCapture() override;
  int getWidth() override { return m_nWidth; }
  int getHeight() override { return m_nHeight; }
  char* getFmtp(int pt) override;
  int setOutputCodec(int codec) override;
  int getSourceCodec(int format_code) override;
  void onDecodedFrame(AVFrame* frame) override;
  void addCallback(EncodedDataCallback cb, void* user) override;
  void delCallback(EncodedDataCallback cb, void* user) override;
  int capture() override;
  void stopCapture() override;

  // The camera vanished while streaming.
  bool isDeviceLost() const { return m_bLost.load(); }
  // The camera's actual frame rate and format code once initialized.
  double getFramerate() const { return m_dFramerate; }
  int getFormatCode() const { return m_nFormatCode; }
  bool isDecoding() const { return m_bDecode; }
  bool isEncoding() const { return m_bEncode; }
  // The encoder when the camera's pictures are coded here (raw, or MJPEG
  // decoded first); null when MJPEG passes through.
  CVideoEncoder* getEncoder() { return m_bEncode || m_bDecode ? &m_encoder : nullptr; }
  // Count of references held (for tests and diagnostics).
  int getRefCount();

 private:
  explicit CWVideoCapture(int index);
  ~CWVideoCapture() override;

  bool openCamera(int codec, int width, int height, double framerate);
  bool readCurrentType();
  void closeCamera();
  int encodeRaw(const V4L2_FRAME& frame);
  int decodeMjpeg(const V4L2_FRAME& frame);
  void markLost();
  static void* captureThread(void* arg);
  static void onEncoded(uint8_t* data, int len, int extra, void* user);
  static void onDecoded(AVFrame* frame, void* user);

  int m_nIndex;
  int m_nRefCnt;
  int m_nWidth;
  int m_nHeight;
  double m_dFramerate;
  int m_nBitrate;
  int m_nFormatCode;
  bool m_bDecode;
  bool m_bEncode;
  CVideoDecoder m_decoder;
  CVideoEncoder m_encoder;
  void* m_pMutex;
  bool m_bInited;
  std::atomic<bool> m_bRunning;
  volatile uint32_t m_nThreadAlive;  // cleared by the capture thread as it ends
  CV4l2Device* m_pDevice;
  CV4l2Stream m_stream;
  uint32_t m_nFourcc;
  uint32_t m_nBytesPerLine;
  int m_bSwapUV;
  std::atomic<bool> m_bLost;
  // Every consumer is here; the encoder delivers through onEncoded.
  CMediaCallbacks m_callbacks;
};
