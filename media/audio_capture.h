// Abstract audio capture: records one audio device and hands coded audio to
// the registered consumers. The implementation on the sound server is
// CWAudioCapture.
#pragma once
#include "media/media_types.h"

class CAudioCapture {
 public:
  CAudioCapture() {}
  virtual ~CAudioCapture() {}
  CAudioCapture(const CAudioCapture&) = delete;
  CAudioCapture& operator=(const CAudioCapture&) = delete;

  // Releases one reference to the shared object of that device index.
  virtual void freeInstance(int index) {}
  // codec: AUDIO_CODEC_*; bitrate kbit/s (0: automatic). Nonzero on success.
  virtual int initCapture(int codec, int samplerate, int channels, int bitrate) { return 0; }
  virtual int startCapture() { return 0; }
  // AAC only; the caller frees the text with free().
  virtual char* getFmtp(int pt) { return nullptr; }
  virtual void addCallback(EncodedDataCallback cb, void* user) {}
  virtual void delCallback(EncodedDataCallback cb, void* user) {}
  virtual int isCapturing() { return 0; }
  virtual void stopCapture() {}
};
