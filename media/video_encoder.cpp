/*
 * Turns raw pictures into coded video through libavcodec and hands the packets to registered
 * callbacks. After a successful init, encode takes one picture at a time: it applies receiver
 * feedback, converts size and pixel format where they differ, decides whether the picture is a key
 * picture, stamps it and sends it to the codec. Finished packets are then collected and delivered
 * within the same call, so callbacks run on the thread that calls encode. Key picture requests and
 * the key interval are kept in atomics and take effect at the next picture.
 */
#include "media/video_encoder.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "media/bitstream.h"
#include "media/codec_mutex.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

// Shared by all encoders of the process and read once in init, so a change reaches only encoders
// initialised afterwards.
std::atomic<bool> g_follow_rate{false};

}  // namespace

CVideoEncoder::CVideoEncoder()
    : m_nCodecId(0),
      m_nPixFmt(0),
      m_EncodeParams(),
      m_pCodecCtx(nullptr),
      m_pFrame(nullptr),
      m_pScaledFrame(nullptr),
      m_pSws(nullptr),
      m_pPacket(nullptr),
      m_nPts(0),
      m_nFrameCount(0),
      m_nSinceKey(0),
      m_nLastKeyUs(0),
      m_bForceKey(false),
      m_nKeyIntervalMs(0),
      m_nGop(1),
      m_nSwsSrcFmt(AV_PIX_FMT_NONE),
      m_nSwsSrcW(0),
      m_nSwsSrcH(0),
      m_bInited(false),
      m_pCombined(nullptr),
      m_nCombinedSize(0),
      m_pFeedback(&m_OwnFeedback),
      m_nConfiguredBitrate(0),
      m_nAppliedBitrate(0),
      m_bFollowRate(false) {}

CVideoEncoder::~CVideoEncoder() {
  if (m_pCodecCtx && avcodec_is_open(m_pCodecCtx)) {
    // Drains the codec, which can still deliver packets to the callbacks. Whoever registered one
    // must therefore stay alive until here or remove it first.
    if (m_bInited) encode(nullptr);
    avcodec_thread_close(m_pCodecCtx);
  }
  avcodec_free_context(&m_pCodecCtx);
  av_frame_free(&m_pFrame);
  av_frame_free(&m_pScaledFrame);
  sws_freeContext(m_pSws);
  av_packet_free(&m_pPacket);
  av_freep(&m_pCombined);
  m_bInited = false;
}

// Bit rate in bits per second for when the caller gives none. H.264 at 1280x720 and 30 pictures
// per second: 921600 * 30 * 0.6 / 11 is cut to 1508072, and 80 percent of that is 1206457. Sizes
// from 640x480 (307200 pixels) up use the lower factor per pixel.
int64_t CVideoEncoder::autoBitrate(int codec, int width, int height, double framerate) {
  double pixels = (double)width * height;
  bool large = pixels >= 307200.0;
  double factor;
  if (codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265)
    factor = large ? 0.6 / 11.0 : 0.06;
  else
    factor = large ? 1.0 / 15.0 : 0.075;
  double raw = std::trunc(pixels * framerate * factor);
  return (int64_t)(0.8 * raw);
}

namespace {

void set_codec_options(AVCodecContext* ctx, int codec) {
  switch (codec) {
    case VIDEO_CODEC_MP4:
      ctx->profile = 0;
      ctx->codec_tag = MKTAG('D', 'X', '5', '0');
      break;
    case VIDEO_CODEC_H264:
      ctx->thread_count = 1;
      ctx->profile = FF_PROFILE_H264_MAIN;
      av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
      // This tuning turns off look-ahead and B-pictures, so a picture's packet does not wait for
      // later pictures.
      av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
      av_opt_set(ctx->priv_data, "x264-params", "log=-1:open-gop=0", 0);
      break;
    case VIDEO_CODEC_H265:
      ctx->profile = FF_PROFILE_HEVC_MAIN;
      av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
      av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
      av_opt_set(ctx->priv_data, "x265-params", "log-level=-1:open-gop=0", 0);
      break;
    case VIDEO_CODEC_JPEG:
      ctx->color_range = AVCOL_RANGE_JPEG;
      av_opt_set(ctx->priv_data, "huffman", "default", 0);
      break;
    default:
      break;
  }
}

// The JPEG ("full range") formats as their plain twins, with the range
// apart: given as a format, libswscale rebuilds its context every picture.
int plain_pix_fmt(int fmt, int* full_range) {
  *full_range = 1;
  switch (fmt) {
    case AV_PIX_FMT_YUVJ420P:
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
      return AV_PIX_FMT_YUV411P;
    default:
      *full_range = 0;
      return fmt;
  }
}

// The encoder's own first choice wins; the fallback serves encoders that publish no list.
int coded_pix_fmt(const AVCodec* codec, int codec_num) {
  if (codec->pix_fmts && codec->pix_fmts[0] != AV_PIX_FMT_NONE) return codec->pix_fmts[0];
  return codec_num == VIDEO_CODEC_JPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
}

}  // namespace

bool CVideoEncoder::init(VideoEncodeParams* params) {
  if (!params || m_bInited) return false;
  m_EncodeParams = *params;
  // 4:2:0 chroma needs even sides, so the lowest bit is dropped: 853 becomes 852. A negative
  // height counts as its absolute value, and a side of 1 becomes 0 and is refused below. The
  // caller's structure is not changed.
  m_EncodeParams.DstWidth &= ~1;
  m_EncodeParams.DstHeight = std::abs(m_EncodeParams.DstHeight) & ~1;
  m_nCodecId = media_video_codec_id(m_EncodeParams.DstCodec);
  // The first test is negated so that a frame rate of NaN is refused as well.
  if (!(m_EncodeParams.DstFramerate >= 1.0) || m_EncodeParams.DstFramerate > 1000.0 ||
      m_EncodeParams.DstWidth <= 0 || m_EncodeParams.DstHeight <= 0) {
    log_print(HT_LOG_ERR, "%s, invalid size %dx%d or frame rate %.2f\r\n", "CVideoEncoder::init",
              m_EncodeParams.DstWidth, m_EncodeParams.DstHeight, m_EncodeParams.DstFramerate);
    return false;
  }

  const AVCodec* codec = avcodec_find_encoder((AVCodecID)m_nCodecId);
  if (!codec) {
    log_print(HT_LOG_ERR, "avcodec_find_encoder failed, %d\r\n", m_nCodecId);
    return false;
  }
  m_pCodecCtx = avcodec_alloc_context3(codec);
  if (!m_pCodecCtx) {
    log_print(HT_LOG_ERR, "avcodec_alloc_context3 failed\r\n");
    return false;
  }
  m_nPixFmt = coded_pix_fmt(codec, m_EncodeParams.DstCodec);

  double fps = m_EncodeParams.DstFramerate;
  // Rates are expressed over 1001 so that the NTSC ones come out exact. 29.97 * 1001 = 29999.97 is
  // cut to 29999 and raised by 1, giving 30000/1001; a whole rate such as 30 gives 30030/1001,
  // which is exactly 30.
  int num = (fps != std::floor(fps)) ? 1 + (int)(fps * 1001) : (int)(fps * 1001);
  // About one second of pictures between key pictures; at least 1, since rates below 1 were
  // refused above.
  m_nGop = (int)fps;

  AVCodecContext* c = m_pCodecCtx;
  c->codec_type = AVMEDIA_TYPE_VIDEO;
  c->codec_id = (AVCodecID)m_nCodecId;
  c->width = m_EncodeParams.DstWidth;
  c->height = m_EncodeParams.DstHeight;
  c->gop_size = m_nGop;
  c->pix_fmt = (AVPixelFormat)m_nPixFmt;
  c->time_base = AVRational{1001, num};
  c->framerate = AVRational{num, 1001};
  c->qmin = 3;
  c->qmax = 31;
  c->qcompress = 0.5f;
  c->qblur = 0.5f;
  c->b_quant_factor = 1.25f;
  c->b_quant_offset = 1.25f;
  c->i_quant_factor = -0.8f;
  c->i_quant_offset = 0.0f;
  if (m_EncodeParams.DstBitrate > 0)
    c->bit_rate = (int64_t)m_EncodeParams.DstBitrate * 1000;
  else
    c->bit_rate = autoBitrate(m_EncodeParams.DstCodec, c->width, c->height, fps);
  m_nConfiguredBitrate = c->bit_rate;
  m_nAppliedBitrate = c->bit_rate;
  // libx264 takes a new bit rate only with a VBV buffer, and that must be
  // there from the start: a second of the configured rate.
  m_bFollowRate = g_follow_rate.load() && m_EncodeParams.DstCodec == VIDEO_CODEC_H264 && c->bit_rate > 0;
  if (m_bFollowRate) {
    c->rc_max_rate = c->bit_rate;
    c->rc_buffer_size = (int)c->bit_rate;
  }
  set_codec_options(c, m_EncodeParams.DstCodec);
  // Puts the parameter sets in the context's extradata instead of the stream. That is where
  // deliver takes them from for key pictures.
  if (m_EncodeParams.DstCodec != VIDEO_CODEC_MP4) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  if (avcodec_thread_open(c, codec, nullptr) < 0) {
    log_print(HT_LOG_ERR, "avcodec_thread_open failed, video encoder\r\n");
    return false;
  }
  m_pPacket = av_packet_alloc();
  if (!m_pPacket) return false;
  // Set last, so encode refuses to run after a failed init; what was allocated until then is freed
  // by the destructor.
  m_bInited = true;
  return true;
}

// The frame is allocated once, without picture buffers, and stays owned by the encoder; the caller
// fills it but must not free it. Null when the allocation fails.
AVFrame* CVideoEncoder::getInputFrame() {
  if (!m_pFrame) m_pFrame = av_frame_alloc();
  return m_pFrame;
}

void CVideoEncoder::addCallback(EncodedDataCallback cb, void* user) { m_Callbacks.add(cb, user); }

void CVideoEncoder::delCallback(EncodedDataCallback cb, void* user) { m_Callbacks.del(cb, user); }

// Returns the picture to encode: the given one, or the conversion picture
// when format or size differ; null on failure.
AVFrame* CVideoEncoder::convertPicture(AVFrame* frame) {
  int w = m_EncodeParams.DstWidth, h = m_EncodeParams.DstHeight;
  // A picture that already fits is used without a copy, so encode then writes the stamps and
  // picture type into the caller's frame.
  if (frame->format == m_nPixFmt && frame->width == w && frame->height == h) return frame;
  // Allocated once and reused, as the coded size and format stay the same after init.
  if (!m_pScaledFrame) {
    m_pScaledFrame = av_frame_alloc();
    if (!m_pScaledFrame) {
      log_print(HT_LOG_ERR, "%s, av_frame_alloc failed\r\n", "CVideoEncoder::encode");
      return nullptr;
    }
    m_pScaledFrame->format = m_nPixFmt;
    m_pScaledFrame->width = w;
    m_pScaledFrame->height = h;
    if (av_frame_get_buffer(m_pScaledFrame, 0) < 0) {
      log_print(HT_LOG_ERR, "%s, av_frame_get_buffer failed\r\n", "CVideoEncoder::encode");
      av_frame_free(&m_pScaledFrame);
      return nullptr;
    }
  }
  // The codec may still hold a reference to the previous picture.
  if (av_frame_make_writable(m_pScaledFrame) < 0) {
    log_print(HT_LOG_ERR, "%s, av_frame_make_writable failed\r\n", "CVideoEncoder::encode");
    return nullptr;
  }
  if (!prepareScaler(frame)) return frame;
  int rows = sws_scale(m_pSws, frame->data, frame->linesize, 0, frame->height, m_pScaledFrame->data,
                       m_pScaledFrame->linesize);
  if (rows != h) {
    log_print(HT_LOG_ERR, "%s, sws_scale failed\r\n", "CVideoEncoder::encode");
    return nullptr;
  }
  return m_pScaledFrame;
}

// One scaler per input format and size. The JPEG formats go in as their
// plain twins with the range given apart, before the scaler is set up: so
// it picks a path that converts the range, and is not rebuilt every picture.
bool CVideoEncoder::prepareScaler(const AVFrame* frame) {
  if (m_pSws && frame->format == m_nSwsSrcFmt && frame->width == m_nSwsSrcW && frame->height == m_nSwsSrcH)
    return true;
  sws_freeContext(m_pSws);
  // Cleared until the new scaler is ready, so a failed set-up is tried again at the next picture.
  m_nSwsSrcFmt = AV_PIX_FMT_NONE;
  int src_full = 0, dst_full = 0;
  int src_fmt = plain_pix_fmt(frame->format, &src_full);
  int dst_fmt = plain_pix_fmt(m_nPixFmt, &dst_full);
  m_pSws = sws_alloc_context();
  if (!m_pSws) return false;
  av_opt_set_int(m_pSws, "srcw", frame->width, 0);
  av_opt_set_int(m_pSws, "srch", frame->height, 0);
  av_opt_set_int(m_pSws, "src_format", src_fmt, 0);
  av_opt_set_int(m_pSws, "dstw", m_EncodeParams.DstWidth, 0);
  av_opt_set_int(m_pSws, "dsth", m_EncodeParams.DstHeight, 0);
  av_opt_set_int(m_pSws, "dst_format", dst_fmt, 0);
  av_opt_set_int(m_pSws, "sws_flags", SWS_FAST_BILINEAR, 0);
  av_opt_set_int(m_pSws, "src_range", src_full, 0);
  av_opt_set_int(m_pSws, "dst_range", dst_full, 0);
  if (sws_init_context(m_pSws, nullptr, nullptr) < 0) {
    log_print(HT_LOG_ERR, "%s, sws_init_context failed\r\n", "CVideoEncoder::encode");
    sws_freeContext(m_pSws);
    m_pSws = nullptr;
    return false;
  }
  m_nSwsSrcFmt = frame->format;
  m_nSwsSrcW = frame->width;
  m_nSwsSrcH = frame->height;
  return true;
}

// Points every plane at its last row with a negated stride (no copy).
void CVideoEncoder::flipPicture(AVFrame* frame) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get((AVPixelFormat)frame->format);
  if (!desc) return;
  int h = frame->height;
  for (int p = 0; p < AV_NUM_DATA_POINTERS && frame->data[p]; p++) {
    // Planes 1 and 2 hold chroma and may have fewer rows: with 4:2:0 a height of 720 gives 360.
    // Other planes, such as alpha, have the full height.
    int rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(h, desc->log2_chroma_h) : h;
    // With a stride of 1280 and 720 rows the pointer moves 1280 * 719 = 920320 bytes on, and the
    // stride becomes -1280, so the codec reads from the bottom row up.
    frame->data[p] += (ptrdiff_t)frame->linesize[p] * (rows - 1);
    frame->linesize[p] = -frame->linesize[p];
  }
}

// The request waits for the next picture; several made before then give one key picture.
void CVideoEncoder::forceKeyFrame() { m_bForceKey.store(true); }

// An interval of 0 turns the time-based key pictures off.
void CVideoEncoder::setKeyInterval(uint32_t ms) { m_nKeyIntervalMs.store(ms); }

// A key picture first, then one every m_nGop pictures, when asked for, and
// when the key interval has passed since the last one.
bool CVideoEncoder::nextIsKey() {
  // Taken before the other conditions, so a request is used up even when a key picture was due
  // anyway, and does not cause a second one.
  bool forced = m_bForceKey.exchange(false);
  uint64_t now = sys_os_get_us();
  uint32_t interval = m_nKeyIntervalMs.load();
  // The count includes the key picture itself: with m_nGop 30 and nothing else asking, pictures 0,
  // 30 and 60 are key pictures.
  bool key = forced || m_nFrameCount == 0 || m_nSinceKey >= (uint32_t)m_nGop ||
             (interval && now - m_nLastKeyUs >= (uint64_t)interval * 1000);
  if (key) {
    m_nSinceKey = 0;
    m_nLastKeyUs = now;
  }
  m_nSinceKey++;
  return key;
}

void CVideoEncoder::setFollowEstimates(bool on) { g_follow_rate.store(on); }

// libx264 takes a changed rate and VBV of the context at its next picture.
void CVideoEncoder::followFeedback() {
  // Key picture requests are honoured for every codec, while the bit rate follows only where init
  // prepared the VBV buffer.
  if (m_pFeedback->takeKeyFrame()) m_bForceKey.store(true);
  if (!m_bFollowRate) return;
  int64_t rate = m_pFeedback->nextBitrate(m_nConfiguredBitrate, sys_os_get_us());
  if (rate == m_pCodecCtx->bit_rate) return;
  m_pCodecCtx->bit_rate = rate;
  m_pCodecCtx->rc_max_rate = rate;
  m_pCodecCtx->rc_buffer_size = (int)rate;
  m_nAppliedBitrate.store(rate);
}

// A null frame drains the codec. Otherwise true means the picture was accepted, not that a packet
// came out.
bool CVideoEncoder::encode(AVFrame* frame) {
  if (!m_bInited) return false;
  // Has to run before nextIsKey, so that a key picture asked for by a receiver is this picture and
  // not the one after.
  if (frame) followFeedback();
  AVFrame* pic = nullptr;
  uint8_t* saved_data[AV_NUM_DATA_POINTERS];
  int saved_linesize[AV_NUM_DATA_POINTERS];
  if (frame) {
    pic = convertPicture(frame);
    if (!pic) return false;
    if (nextIsKey()) {
      pic->key_frame = 1;
      pic->pict_type = AV_PICTURE_TYPE_I;
    } else {
      pic->key_frame = 0;
      pic->pict_type = AV_PICTURE_TYPE_P;
    }
    m_nFrameCount++;
    // Flipping changes the pointers and strides in place. They are put back after sending, because
    // the conversion picture is reused and a second flip would otherwise start from the flipped
    // state. The codec holds its own reference with the flipped values.
    memcpy(saved_data, pic->data, sizeof(saved_data));
    memcpy(saved_linesize, pic->linesize, sizeof(saved_linesize));
    if (m_EncodeParams.Flip) flipPicture(pic);
    // Monotonic stamps in the codec's time base; MPEG-4 steps by two.
    if (m_EncodeParams.DstCodec == VIDEO_CODEC_MP4) {
      pic->pts = m_nPts;
      pic->pkt_dts = m_nPts;
      m_nPts += 2;
    } else {
      pic->pts = m_nPts++;
    }
  }

  int ret = avcodec_send_frame(m_pCodecCtx, pic);
  if (pic) {
    memcpy(pic->data, saved_data, sizeof(saved_data));
    memcpy(pic->linesize, saved_linesize, sizeof(saved_linesize));
  }
  // Draining a codec that has already been drained reports the end of stream, which is no error
  // here.
  if (ret < 0 && !(pic == nullptr && ret == AVERROR_EOF)) {
    log_print(HT_LOG_ERR, "%s, error sending a frame for encoding\r\n", "CVideoEncoder::encode");
    return false;
  }
  return receivePackets();
}

bool CVideoEncoder::receivePackets() {
  for (;;) {
    int ret = avcodec_receive_packet(m_pCodecCtx, m_pPacket);
    // One picture sent can yield no packet, one or several. The loop ends normally when the codec
    // wants more input or is fully drained.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
    if (ret < 0) {
      log_print(HT_LOG_ERR, "%s, error during encoding\r\n", "CVideoEncoder::encode");
      return false;
    }
    if (m_pPacket->data && m_pPacket->size > 0)
      deliver(m_pPacket);
    else
      log_print(HT_LOG_WARN, "%s, data is null\r\n", "CVideoEncoder::encode");
    // Comes after deliver, since the delivered bytes may lie in this packet.
    av_packet_unref(m_pPacket);
  }
}

// Key pictures of H.264/H.265 carry the parameter sets in front so that a
// receiver can start decoding there.
void CVideoEncoder::deliver(AVPacket* pkt) {
  uint8_t* data = pkt->data;
  int len = pkt->size;
  int extra_len = m_pCodecCtx->extradata_size;
  bool prepend = false;
  if (extra_len > 8) {
    int has_params = 0;
    // Type 5 is an H.264 IDR slice. Pictures that already carry parameter sets are left as they
    // are, so the sets are not sent twice.
    if (m_EncodeParams.DstCodec == VIDEO_CODEC_H264)
      prepend = h264_first_vcl_type(data, len, &has_params) == 5 && !has_params;
    else if (m_EncodeParams.DstCodec == VIDEO_CODEC_H265) {
      int type = h265_first_vcl_type(data, len, &has_params);
      // Types 16 to 23 are the range H.265 sets aside for pictures at which decoding can start.
      prepend = type >= 16 && type <= 23 && !has_params;
    }
  }
  if (prepend) {
    size_t need = (size_t)extra_len + (size_t)len;
    // The buffer is kept between key pictures and replaced only when it is too small. If that
    // fails the pointer is null, and the picture goes out without the parameter sets in front.
    av_fast_malloc(&m_pCombined, &m_nCombinedSize, need);
    if (m_pCombined) {
      memcpy(m_pCombined, m_pCodecCtx->extradata, extra_len);
      memcpy(m_pCombined + extra_len, data, len);
      data = m_pCombined;
      len = (int)need;
    } else {
      m_nCombinedSize = 0;
    }
  }
  // The bytes belong to the packet or to m_pCombined, and both are reused for later pictures.
  m_Callbacks.deliver(data, len, 1);
}
