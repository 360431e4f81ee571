// Abstract window capture: captures one top-level application window found
// by its title and hands coded pictures to the registered consumers. The
// implementation with the platform's capture is CWWindowCapture.
#pragma once
#include "media/media_types.h"

class CWindowCapture {
 public:
  CWindowCapture() {}
  virtual ~CWindowCapture() {}
  CWindowCapture(const CWindowCapture&) = delete;
  CWindowCapture& operator=(const CWindowCapture&) = delete;

  // Releases one reference to the shared object of that title.
  virtual void freeInstance(const char* title) {}
  // codec: VIDEO_CODEC_*; width/height 0: the window's size; bitrate kbit/s
  // (0: automatic). Nonzero on success.
  virtual int initCapture(int codec, int width, int height, double framerate, int bitrate) { return 0; }
  virtual int startCapture() { return 0; }
  virtual void addCallback(EncodedDataCallback cb, void* user) {}
  virtual void delCallback(EncodedDataCallback cb, void* user) {}
  // Captured size in pixels (the window's size at initCapture).
  virtual int getWidth() { return 0; }
  virtual int getHeight() { return 0; }
  virtual char* getFmtp(int pt) { return nullptr; }
  virtual int capture() { return 0; }
  virtual void stopCapture() {}
  // Nonzero once the window is gone: no more pictures will come.
  virtual int isClosed() { return 0; }
};
