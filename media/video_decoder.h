// Video decoder over libavcodec: hardware decoding through VAAPI when a
// device exists (at most two at a time), software otherwise; every picture
// goes to one callback in system memory.
#pragma once
#include <cstdint>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;

// The picture is valid only during the call.
typedef void (*VideoDecoderCallback)(AVFrame* frame, void* user);

class CVideoDecoder {
 public:
  CVideoDecoder();
  ~CVideoDecoder();
  CVideoDecoder(const CVideoDecoder&) = delete;
  CVideoDecoder& operator=(const CVideoDecoder&) = delete;

  // codec_id is an AVCodecID; extradata may be null.
  bool init(int codec_id, const uint8_t* extradata, int extradata_len);
  // Wraps the bytes in a packet stamped with ts (pts and dts).
  bool decode(uint8_t* data, int len, int64_t ts);
  bool decode(AVPacket* pkt);
  // Hands every available picture on.
  bool readFrame();
  // Drains the codec (end of stream); decoding can go on afterwards.
  void flush();
  void setCallback(VideoDecoderCallback cb, void* user);

  bool isInitialized() const { return m_bInited; }
  bool isHardware() const { return m_pHWDeviceCtx != nullptr; }
  AVCodecContext* getCodecContext() { return m_pContext; }

  static int getHWDecoderCount();

 private:
  int hwDecoderInit();
  void hwDecoderRelease();
  static int getHWFormat(AVCodecContext* ctx, const int* fmts);
  bool sendPacket(AVPacket* pkt);

  bool m_bInited;
  const AVCodec* m_pCodec;
  AVCodecContext* m_pContext;
  AVFrame* m_pFrame;
  AVFrame* m_pSoftFrame;
  AVPacket* m_pPacket;
  VideoDecoderCallback m_pCallback;
  void* m_pUserdata;
  int m_nHWPixFmt;
  AVBufferRef* m_pHWDeviceCtx;
};
