// Audio capture on the PulseAudio server: one object per device index (0
// to 7), shared by the sessions that use that device and counted by
// getInstance and freeInstance. The devices are the server's sources - the
// inputs and the monitors of the sinks (what the computer plays) - in the
// server's order, named by their description. The capture thread records
// 10 ms blocks in the source's own format and hands them to the object's
// CAudioEncoder, which resamples and encodes and calls every registered
// callback on that thread.
#pragma once
#include <cstdint>
#include <cstdio>

#include "media/audio_capture.h"
#include "media/audio_encoder.h"
#include "media/pulse_record.h"
#include "media/pulse_sources.h"

struct AVFrame;

constexpr int AUDIO_CAPTURE_MAX = 8;

// Kinds of getDeviceNums.
enum {
  CAPTURE_KIND_MONITOR = 0,
  CAPTURE_KIND_VIDEO = 1,
  CAPTURE_KIND_AUDIO = 2,
};

class CWAudioCapture : public CAudioCapture {
 public:
  // The shared object of a device index with one more reference, created on
  // first use; null for an index outside 0..7.
  static CWAudioCapture* getInstance(int index);
  // Kind 0: monitors; 1: video capture devices; 2: audio devices. Each at
  // most 8; any other kind 0.
  static int getDeviceNums(int kind);
  // -l audiodevice: the header, then "index : N, name : description" for
  // every audio device (no limit).
  static void listDevice(FILE* out = stdout);
  // Position among the first 8 devices of the first whose description (or
  // source name) equals name without regard to case; 0 when none does.
  static int getDeviceIndex(const char* name);
  // Replaces the camera count of kind 1 (CWVideoCapture::getDeviceNums);
  // null restores it.
  typedef int (*device_counter)();
  static void setVideoDeviceCounter(device_counter counter);

  void freeInstance(int index) override;
  int initCapture(int codec, int samplerate, int channels, int bitrate) override;
  int startCapture() override;
  char* getFmtp(int pt) override;
  void addCallback(EncodedDataCallback cb, void* user) override;
  void delCallback(EncodedDataCallback cb, void* user) override;
  int isCapturing() override { return (int)__atomic_load_n(&m_nRunning, __ATOMIC_ACQUIRE); }
  void stopCapture() override;

  int getRefCount() const { return m_nRefCnt; }
  const char* getSourceName() const { return m_Source.name; }
  CAudioEncoder* getEncoder() { return &m_Encoder; }

  ~CWAudioCapture() override;

 private:
  explicit CWAudioCapture(int index);
  void teardown();
  void recordLoop();
  static void* captureThread(void* arg);
  static void onBlock(const uint8_t* data, int bytes, void* user);

  int m_nDeviceIndex;
  int m_nRefCnt;
  int m_nChannels;    // coded
  int m_nSamplerate;  // coded
  int m_nBitrate;
  int m_nFrameBits;  // bits per device frame
  CAudioEncoder m_Encoder;
  void* m_pMutex;
  bool m_bInited;
  volatile uint32_t m_nRunning;
  volatile uint32_t m_nThreadId;
  PULSE_SOURCE m_Source;
  int m_nSrcFmt;  // AVSampleFormat of the recorded blocks
  CPulseRecorder m_Recorder;
  AVFrame* m_pFrame;  // describes one block, owned
};
