// Audio decoder over libavcodec; hands every frame on in the sample format
// its owner wants (signed 16-bit interleaved unless told otherwise), at the
// codec's own rate and layout.
#pragma once
#include <cstdint>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

// The frame is valid only during the call.
typedef void (*AudioDecoderCallback)(AVFrame* frame, void* user);

class CAudioDecoder {
 public:
  CAudioDecoder();
  ~CAudioDecoder();
  CAudioDecoder(const CAudioDecoder&) = delete;
  CAudioDecoder& operator=(const CAudioDecoder&) = delete;

  // codec_id is an AVCodecID; bits is the G.726 bits per sample (0: 2).
  // extradata (e.g. an AAC AudioSpecificConfig) may be null.
  bool init(int codec_id, int samplerate, int channels, int bits, const uint8_t* extradata = nullptr,
            int extradata_len = 0);
  bool decode(uint8_t* data, int len);
  bool decode(AVPacket* pkt);
  // Drains the codec; decoding can go on afterwards.
  void flush();
  void setCallback(AudioDecoderCallback cb, void* user);
  // AVSampleFormat handed on; set before init.
  void setDstFormat(int fmt) { m_nDstFmt = fmt; }

  bool isInitialized() const { return m_bInited; }
  AVCodecContext* getCodecContext() { return m_pContext; }
  int getSamplerate() const { return m_nSamplerate; }
  int getChannels() const { return m_nChannels; }

 private:
  bool receiveFrames();
  void handOn(AVFrame* frame);
  bool convert(AVFrame* frame);

  bool m_bInited;
  int m_nSamplerate;
  int m_nChannels;
  const AVCodec* m_pCodec;
  AVCodecContext* m_pContext;
  AVFrame* m_pFrame;
  AVFrame* m_pResampleFrame;
  AVPacket* m_pPacket;
  SwrContext* m_pSwr;
  int m_nSwrRate, m_nSwrChannels, m_nSwrFmt;  // what the resampler was built for
  int m_nDstFmt;
  AudioDecoderCallback m_pCallback;
  void* m_pUserdata;
};
