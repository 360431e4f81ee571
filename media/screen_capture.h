// Abstract screen capture: captures one whole monitor and hands coded
// pictures to the registered consumers. The base does nothing; the
// implementation with the platform's capture is CWScreenCapture.
#pragma once
#include "media/media_types.h"

class CScreenCapture {
 public:
  CScreenCapture() {}
  virtual ~CScreenCapture() {}
  CScreenCapture(const CScreenCapture&) = delete;
  CScreenCapture& operator=(const CScreenCapture&) = delete;

  // Releases one reference to the shared object of that monitor index.
  virtual void freeInstance(int index) {}
  // codec: VIDEO_CODEC_*; width/height 0: the monitor's size; bitrate kbit/s
  // (0: automatic). Nonzero on success.
  virtual int initCapture(int codec, int width, int height, double framerate, int bitrate) { return 0; }
  virtual int startCapture() { return 0; }
  virtual void addCallback(EncodedDataCallback cb, void* user) {}
  virtual void delCallback(EncodedDataCallback cb, void* user) {}
  // Captured size in pixels.
  virtual int getWidth() { return 0; }
  virtual int getHeight() { return 0; }
  // SDP "a=fmtp" line of the coded stream; the caller frees it with free().
  virtual char* getFmtp(int pt) { return nullptr; }
  // Captures and encodes one picture; nonzero on success.
  virtual int capture() { return 0; }
  virtual void stopCapture() {}
};
