// Abstract audio player: queues interleaved signed 16-bit PCM for playback.
// Implementations own their device; the base keeps the started state, the
// format and the volume.
#pragma once
#include <cstdint>

class CAudioPlay {
 public:
  CAudioPlay();
  virtual ~CAudioPlay();
  CAudioPlay(const CAudioPlay&) = delete;
  CAudioPlay& operator=(const CAudioPlay&) = delete;

  // Stores the format; the base plays nothing and returns 0.
  virtual int startPlay(int samplerate, int channels);
  // Clears the started flag.
  virtual void stopPlay();
  // Volume 0 (silent) to 255 (full). Base: 0.
  virtual int setVolume(int volume);
  // 0 to 255. Base: 0.
  virtual int getVolume();
  // Queues len bytes of interleaved signed 16-bit samples. Base: nothing.
  virtual void playAudio(uint8_t* data, int len);

  bool isStarted() const { return m_bStarted; }
  int getSamplerate() const { return m_nSamplerate; }
  int getChannels() const { return m_nChannels; }

 protected:
  volatile bool m_bStarted;
  int m_nSamplerate;  // 8000 until startPlay
  int m_nChannels;    // 1 until startPlay
};
