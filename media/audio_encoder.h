// Audio encoder: raw audio of any rate, layout and sample format to G.711,
// G.726, G.722, AAC or Opus; cut into codec frames and handed to every
// registered consumer with the samples each packet covers.
#pragma once
#include <cstdint>

#include "media/media_types.h"
#include "media/media_types_callbacks.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class CAudioEncoder {
 public:
  CAudioEncoder();
  ~CAudioEncoder();
  CAudioEncoder(const CAudioEncoder&) = delete;
  CAudioEncoder& operator=(const CAudioEncoder&) = delete;

  bool init(AudioEncodeParams* params);
  // Accepts one frame of source audio of any length; a frame whose rate,
  // channel count or format differs from the last one re-arms the resampler.
  bool encode(AVFrame* frame);
  // Sends one codec frame (none drains) and delivers the packets.
  bool encodeInternal(AVFrame* frame);
  void addCallback(EncodedDataCallback cb, void* user);
  void delCallback(EncodedDataCallback cb, void* user);
  // AAC only; the caller frees the text with free().
  char* getFmtp(int pt);

  AVCodecContext* getCodecContext() { return m_pCodecCtx; }
  const AudioEncodeParams& getParams() const { return m_EncodeParams; }
  // Samples per channel of one codec frame.
  int getFrameSize() const { return m_nFrameSize; }
  bool isInitialized() const { return m_bInited; }

  static int64_t autoBitrate(int codec, int samplerate, int channels);

 private:
  bool setupResampler(int rate, int channels, int fmt);
  void copySamples(AVFrame* frame, int offset, int count);
  bool convertSamples(AVFrame* frame, int offset, int count);
  bool drainFrames();
  int freeSamples() const { return m_nBufSamples - m_nSamples; }

  int m_nCodecId;
  bool m_bInited;
  AudioEncodeParams m_EncodeParams;
  AVCodecContext* m_pCodecCtx;
  AVFrame* m_pFrame;
  SwrContext* m_pSwr;
  int m_nSrcRate, m_nSrcChannels, m_nSrcFmt;  // what the resampler expects
  int m_nBufSize;     // bytes per buffer
  int m_nBufSamples;  // samples per channel the buffers hold
  uint8_t* m_pBuf[2];
  int m_nSamples;  // samples per channel held
  int m_nFrameSize;
  int m_nSampleBytes;  // bytes per sample of the codec format
  bool m_bPlanar;      // codec format planar with two channels
  AVPacket* m_pPkt;
  CMediaCallbacks m_Callbacks;
};
