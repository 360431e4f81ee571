// Audio player on the PulseAudio sound server (libpulse-simple).
//
// playAudio runs on the caller's thread (the peer connection's receive
// thread) and must never wait for the sound device: it only copies the block
// into a bounded ring allocated by startPlay. A playback thread owned by the
// player drains the ring into a pa_simple stream, whose blocking write paces
// that thread, not the caller. When the ring is full the new block is
// dropped, so the delay stays bounded.
#pragma once
#include <cstdint>

#include "media/audio_play.h"

struct pa_simple;

// Why the last startPlay failed (getLastError).
enum {
  AUDIO_PLAY_ERR_NONE = 0,
  AUDIO_PLAY_ERR_PARAM = 1,      // sample rate or channels out of range
  AUDIO_PLAY_ERR_NO_SERVER = 2,  // no sound server reachable (or one failed a moment ago)
  AUDIO_PLAY_ERR_STREAM = 3,     // the server refused the playback stream
  AUDIO_PLAY_ERR_NOMEM = 4,
  AUDIO_PLAY_ERR_THREAD = 5,
};

class CWAudioPlay : public CAudioPlay {
 public:
  CWAudioPlay();
  ~CWAudioPlay() override;

  // Connects to the default sound server and sink (PULSE_SERVER and the
  // client configuration apply) and starts the playback thread. Returns 1,
  // or 0 with getLastError() telling why. After a failure to reach a server,
  // further attempts in this process fail at once, without connecting or
  // logging, until the retry hold-off has passed.
  int startPlay(int samplerate, int channels) override;
  // Stops the playback thread and closes the stream; queued audio is dropped.
  void stopPlay() override;
  // Software gain on the same decibel scale as the volume of the original
  // players: 255 is 0 dB, 0 is -100 dB (silence). May be called before
  // startPlay; returns 1 for a value in 0..255, else 0.
  int setVolume(int volume) override;
  int getVolume() override;
  // Never blocks on the device; drops the block when the ring cannot take it
  // whole or the player is not started.
  void playAudio(uint8_t* data, int len) override;

  int getLastError() const { return m_nLastError; }
  // Bytes dropped by playAudio because the ring was full (since startPlay).
  uint64_t getDroppedBytes() const { return m_nDropped; }
  // Hold-off after a failure to reach the sound server; default 5000 ms.
  static void setRetryHoldoff(uint32_t ms);

 private:
  static void* playThread(void* arg);
  void playLoop();
  int takeChunk();
  void applyVolume(int len);
  void release();

  void* m_pMutex;        // guards the ring and the started state
  void* m_pSignal;       // data put into the ring
  pa_simple* m_pStream;  // used by the playback thread only once started
  uint8_t* m_pRing;      // owned, allocated by startPlay
  int m_nRingSize;
  int m_nRingHead;  // read position
  int m_nRingUsed;
  uint8_t* m_pChunk;  // one write to the stream, owned
  int m_nChunkSize;
  int m_nFrameBytes;            // channels * 2
  volatile int m_nVolume;       // 0..255
  volatile int32_t m_nGainQ16;  // linear gain, 65536 = unity
  volatile uint32_t m_nRunning;
  volatile uint32_t m_nThreadId;  // running marker of the playback thread
  int m_nLastError;
  uint64_t m_nDropped;
  bool m_bStreamFailed;  // a write failed: the rest is dropped quietly
};
