/*
 * Feeds coded packets to libavcodec and passes each decoded picture to the callback on the calling
 * thread. init must succeed before decoding; decode then sends one packet and drains the pictures
 * ready, copying hardware surfaces to system memory on the way. Both frames and the packet are
 * reused between calls, so one thread at a time may use a decoder.
 */
#include "media/video_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
}

#include "media/bitstream.h"
#include "media/codec_mutex.h"
#include "media/media_types.h"
#include "runtime/sys_log.h"

namespace {

// Bounds the send and drain rounds, so a codec that keeps answering EAGAIN cannot loop forever.
const int kMaxSends = 4;
const int kExtradataPadding = 64;

}  // namespace

CVideoDecoder::CVideoDecoder()
    : m_bInited(false),
      m_pCodec(nullptr),
      m_pContext(nullptr),
      m_pFrame(nullptr),
      m_pSoftFrame(nullptr),
      m_pPacket(nullptr),
      m_pCallback(nullptr),
      m_pUserdata(nullptr),
      m_nHWPixFmt(AV_PIX_FMT_NONE),
      m_pHWDeviceCtx(nullptr) {}

// Flushing can still deliver pictures, so the callback and its user data must outlive the decoder.
// The context goes before hwDecoderRelease, so its own device reference is gone when the hardware
// slot is given back.
CVideoDecoder::~CVideoDecoder() {
  if (m_pContext && avcodec_is_open(m_pContext)) {
    if (m_bInited) flush();
    avcodec_thread_close(m_pContext);
  }
  avcodec_free_context(&m_pContext);
  av_frame_free(&m_pFrame);
  av_frame_free(&m_pSoftFrame);
  av_packet_free(&m_pPacket);
  hwDecoderRelease();
  m_bInited = false;
}

void CVideoDecoder::setCallback(VideoDecoderCallback cb, void* user) {
  m_pCallback = cb;
  m_pUserdata = user;
}

// After a failure the object stays uninitialized, and the destructor frees whatever was allocated.
bool CVideoDecoder::init(int codec_id, const uint8_t* extradata, int extradata_len) {
  if (m_bInited) return false;
  int width = 0, height = 0;
  if (extradata && extradata_len > 0)
    avc_parse_video_size(media_video_codec_num(codec_id), extradata, extradata_len, &width, &height);

  m_pCodec = avcodec_find_decoder((AVCodecID)codec_id);
  if (!m_pCodec) {
    log_print(HT_LOG_ERR, "%s, m_pCodec is NULL\r\n", "CVideoDecoder::init");
    return false;
  }
  m_pContext = avcodec_alloc_context3(m_pCodec);
  if (!m_pContext) {
    log_print(HT_LOG_ERR, "%s, avcodec_alloc_context3 failed\r\n", "CVideoDecoder::init");
    return false;
  }
  m_pContext->width = width;
  m_pContext->height = height;
  // Favours latency over quality: damaged pictures are output too, and the decoder may take
  // shortcuts outside the specification.
  m_pContext->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
  m_pContext->flags2 |= AV_CODEC_FLAG2_FAST;

  // Must precede opening, since it attaches the device and the format chooser to the context.
  // Failure is only logged; decoding then runs in software.
  if (hwDecoderInit() < 0) log_print(HT_LOG_WARN, "%s, hwDecoderInit failed\r\n", "CVideoDecoder::init");

  if (extradata && extradata_len > 0) {
    // Allocated with FFmpeg's allocator because the context takes ownership and frees it. The
    // zeroed padding is there for bit readers that read past the end.
    m_pContext->extradata = (uint8_t*)av_mallocz((size_t)extradata_len + kExtradataPadding);
    if (!m_pContext->extradata) return false;
    memcpy(m_pContext->extradata, extradata, extradata_len);
    m_pContext->extradata_size = extradata_len;
  }
  if (avcodec_thread_open(m_pContext, m_pCodec, nullptr) < 0) {
    log_print(HT_LOG_ERR, "%s, avcodec_thread_open failed\r\n", "CVideoDecoder::init");
    return false;
  }
  m_pFrame = av_frame_alloc();
  m_pSoftFrame = av_frame_alloc();
  m_pPacket = av_packet_alloc();
  if (!m_pFrame || !m_pSoftFrame || !m_pPacket) {
    log_print(HT_LOG_ERR, "%s, av_frame_alloc failed\r\n", "CVideoDecoder::init");
    return false;
  }
  m_bInited = true;
  return true;
}

bool CVideoDecoder::decode(uint8_t* data, int len, int64_t ts) {
  if (!m_bInited || !data || len <= 0) return false;
  av_packet_unref(m_pPacket);
  m_pPacket->data = data;
  m_pPacket->size = len;
  m_pPacket->pts = ts;
  m_pPacket->dts = ts;
  bool ok = sendPacket(m_pPacket);
  // The packet only borrowed the caller's bytes; libavcodec copies data that is not reference
  // counted, so the pointer is dropped here.
  m_pPacket->data = nullptr;
  m_pPacket->size = 0;
  return ok;
}

bool CVideoDecoder::decode(AVPacket* pkt) {
  if (!m_bInited) return false;
  return sendPacket(pkt);
}

// EAGAIN means pictures wait to be taken: take them and send again.
bool CVideoDecoder::sendPacket(AVPacket* pkt) {
  for (int i = 0; i < kMaxSends; i++) {
    int ret = avcodec_send_packet(m_pContext, pkt);
    if (ret == AVERROR(EAGAIN)) {
      if (!readFrame()) return false;
      continue;
    }
    if (ret < 0) return false;
    return readFrame();
  }
  return false;
}

bool CVideoDecoder::readFrame() {
  for (;;) {
    int ret = avcodec_receive_frame(m_pContext, m_pFrame);
    // Not errors: EAGAIN means more input is needed, EOF that draining is complete.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
    if (ret < 0) {
      log_print(HT_LOG_ERR, "%s, avcodec_receive_frame, ret=%d\r\n", "CVideoDecoder::readFrame", ret);
      return false;
    }
    AVFrame* out = m_pFrame;
    // Compared per picture, because the codec may have settled on a software format even with a
    // device attached.
    if (m_nHWPixFmt != AV_PIX_FMT_NONE && m_pFrame->format == m_nHWPixFmt) {
      ret = av_hwframe_transfer_data(m_pSoftFrame, m_pFrame, 0);
      if (ret < 0) {
        log_print(HT_LOG_ERR, "%s, error transferring the data to system memory, ret=%d\r\n",
                  "CVideoDecoder::readFrame", ret);
        av_frame_unref(m_pFrame);
        return false;
      }
      // The transfer copies only pixels, so timestamps are carried over by hand. Releasing the
      // surface before the callback returns it to the pool early.
      m_pSoftFrame->pts = m_pFrame->pts;
      m_pSoftFrame->pkt_dts = m_pFrame->pkt_dts;
      av_frame_unref(m_pFrame);
      out = m_pSoftFrame;
    }
    if (m_pCallback) m_pCallback(out, m_pUserdata);
    av_frame_unref(out);
  }
}

void CVideoDecoder::flush() {
  if (!m_bInited) return;
  for (int i = 0; i < kMaxSends; i++) {
    // A null packet starts draining. Resetting the buffers afterwards ends that state; otherwise
    // the codec would refuse new packets.
    int ret = avcodec_send_packet(m_pContext, nullptr);
    if (ret != AVERROR(EAGAIN)) break;
    readFrame();
  }
  readFrame();
  avcodec_flush_buffers(m_pContext);
}
