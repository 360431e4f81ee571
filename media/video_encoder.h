// Video encoder: raw pictures to H.264, H.265, MPEG-4 Part 2 or MJPEG with
// libavcodec; every coded access unit goes to each registered consumer.
#pragma once
#include <atomic>
#include <cstdint>

#include "media/encoder_feedback.h"
#include "media/media_types.h"
#include "media/media_types_callbacks.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class CVideoEncoder {
 public:
  CVideoEncoder();
  ~CVideoEncoder();
  CVideoEncoder(const CVideoEncoder&) = delete;
  CVideoEncoder& operator=(const CVideoEncoder&) = delete;

  bool init(VideoEncodeParams* params);
  // Encodes one picture (any size/format libswscale converts) or, with
  // none, drains the codec. Every packet produced is delivered first.
  bool encode(AVFrame* frame);
  void addCallback(EncodedDataCallback cb, void* user);
  void delCallback(EncodedDataCallback cb, void* user);
  // SDP "a=fmtp" line of the stream; the caller frees it with free().
  char* getFmtp(int pt);
  // The next picture is coded as a key picture (a viewer joined a running
  // stream). Any thread may call it.
  void forceKeyFrame();
  // A key picture at least every ms milliseconds of wall time, besides one
  // every frame-rate pictures: pictures of a still desktop come seldom.
  // 0 (the default) keeps the count alone. Any thread may call it.
  void setKeyInterval(uint32_t ms);
  // The viewers' key picture requests and estimates (encoder_feedback.h),
  // taken before each picture. H.264 follows the estimates with its bit
  // rate (see setFollowEstimates); other codecs keep theirs. The encoder's own object unless an owner
  // that outlives encoders (a proxy recreating its recoder) sets its own
  // before the first picture; null restores the encoder's own.
  CEncoderFeedback* feedback() { return m_pFeedback; }
  void setFeedback(CEncoderFeedback* fb) { m_pFeedback = fb ? fb : &m_OwnFeedback; }
  // Bit rate the codec codes at now (bit/s).
  int64_t currentBitrate() const { return m_nAppliedBitrate.load(); }
  // H.264 encoders initialized after this follow the viewers' estimates:
  // they code with a VBV buffer of one second of the configured rate, whose
  // rate then moves between the floor and the configured rate. Off by
  // default (plain average bit rate, estimates ignored); set at start.
  static void setFollowEstimates(bool on);

  // Picture an owner may use to wrap its raw buffers (allocated on demand).
  AVFrame* getInputFrame();
  AVCodecContext* getCodecContext() { return m_pCodecCtx; }
  const VideoEncodeParams& getParams() const { return m_EncodeParams; }
  bool isInitialized() const { return m_bInited; }

  // Automatic bit rate (bit/s) for a codec number, coded size and rate.
  static int64_t autoBitrate(int codec, int width, int height, double framerate);

 private:
  AVFrame* convertPicture(AVFrame* frame);
  bool receivePackets();
  void deliver(AVPacket* pkt);
  void flipPicture(AVFrame* frame);
  bool nextIsKey();
  bool prepareScaler(const AVFrame* frame);
  void followFeedback();

  int m_nCodecId;
  int m_nPixFmt;
  VideoEncodeParams m_EncodeParams;
  AVCodecContext* m_pCodecCtx;
  AVFrame* m_pFrame;
  AVFrame* m_pScaledFrame;
  SwsContext* m_pSws;
  AVPacket* m_pPacket;
  int64_t m_nPts;
  uint32_t m_nFrameCount;
  uint32_t m_nSinceKey;  // pictures since the last key picture
  uint64_t m_nLastKeyUs;
  std::atomic<bool> m_bForceKey;
  std::atomic<uint32_t> m_nKeyIntervalMs;
  int m_nGop;
  int m_nSwsSrcFmt;  // what m_pSws was made for
  int m_nSwsSrcW;
  int m_nSwsSrcH;
  bool m_bInited;
  uint8_t* m_pCombined;  // parameter sets + key picture, grown on demand
  unsigned int m_nCombinedSize;
  CMediaCallbacks m_Callbacks;
  CEncoderFeedback m_OwnFeedback;
  CEncoderFeedback* m_pFeedback;
  int64_t m_nConfiguredBitrate;  // bit/s set at init
  std::atomic<int64_t> m_nAppliedBitrate;
  bool m_bFollowRate;  // H.264 with a VBV buffer: the rate follows the estimates
};
