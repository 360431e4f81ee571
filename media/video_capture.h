// Camera capture interface: coded video of one camera, shared by every
// session that streams it and handed to the consumers' callbacks.
#pragma once
#include <cstdint>

#include "media/media_types.h"

struct AVFrame;

class CVideoCapture {
 public:
  virtual ~CVideoCapture() {}
  // Releases one reference to the shared object of that camera index.
  virtual void freeInstance(int index) = 0;
  // codec: VIDEO_CODEC_*; width/height 0 take the camera's size; bitrate in
  // kbit/s. Nonzero on success.
  virtual int initCapture(int codec, int width, int height, double framerate, int bitrate) { return 0; }
  virtual int startCapture() { return 0; }
  virtual int getWidth() = 0;
  virtual int getHeight() = 0;
  // SDP "a=fmtp" text of the coded stream (caller frees it), or null.
  virtual char* getFmtp(int pt) = 0;
  // Chooses pass-through, decode and encode, or encode for the wanted codec.
  virtual int setOutputCodec(int codec) = 0;
  // Codec number of pictures in a camera format: JPEG for MJPEG, else 0.
  virtual int getSourceCodec(int format_code) = 0;
  virtual void onDecodedFrame(AVFrame* frame) = 0;
  virtual void addCallback(EncodedDataCallback cb, void* user) = 0;
  virtual void delCallback(EncodedDataCallback cb, void* user) = 0;
  // Reads and delivers one picture; nonzero when one was delivered.
  virtual int capture() { return 0; }
  virtual void stopCapture() {}
};
