/*
 * Converts source audio to the codec's format, collects it in m_pBuf and encodes it in fixed-size
 * frames. encode feeds a source frame in pieces through copySamples or convertSamples, drainFrames
 * cuts full codec frames from the front of the buffer, and encodeInternal passes the resulting
 * packets to the registered callbacks. init must succeed first. A remainder shorter than a codec
 * frame waits in m_pBuf for the next call, with m_nSamples counting it per channel. Packets are
 * delivered synchronously on the thread that calls encode.
 */
#include "media/audio_encoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "media/codec_mutex.h"
#include "runtime/sys_log.h"

namespace {

const int kBufferFrames = 64;
// Length of the plane pointer array in convertSamples, which is why init and encode refuse sources
// with more channels.
const int kMaxInChannels = 32;

}  // namespace

CAudioEncoder::CAudioEncoder()
    : m_nCodecId(0),
      m_bInited(false),
      m_EncodeParams(),
      m_pCodecCtx(nullptr),
      m_pFrame(nullptr),
      m_pSwr(nullptr),
      m_nSrcRate(0),
      m_nSrcChannels(0),
      m_nSrcFmt(-1),
      m_nBufSize(0),
      m_nBufSamples(0),
      m_pBuf{nullptr, nullptr},
      m_nSamples(0),
      m_nFrameSize(0),
      m_nSampleBytes(0),
      m_bPlanar(false),
      m_pPkt(nullptr) {}

CAudioEncoder::~CAudioEncoder() {
  if (m_pCodecCtx && avcodec_is_open(m_pCodecCtx)) {
    // Drains packets the codec still delays, so registered callbacks can run during destruction
    // and their user data must still exist.
    if (m_bInited) encodeInternal(nullptr);
    avcodec_thread_close(m_pCodecCtx);
  }
  avcodec_free_context(&m_pCodecCtx);
  av_frame_free(&m_pFrame);
  swr_free(&m_pSwr);
  av_packet_free(&m_pPkt);
  av_freep(&m_pBuf[0]);
  av_freep(&m_pBuf[1]);
  m_bInited = false;
}

// Result in bit/s: G.711 at 8000 Hz mono gives 64000, AAC at 44100 Hz stereo 44100 * 2 * 16 / 7 =
// 201600, Opus at 48000 Hz stereo 96000. An unlisted codec gives 0. The 64-bit casts keep the
// products from overflowing int.
int64_t CAudioEncoder::autoBitrate(int codec, int samplerate, int channels) {
  switch (codec) {
    case AUDIO_CODEC_G726:
      return 16000;
    case AUDIO_CODEC_G722:
      return 64000;
    case AUDIO_CODEC_G711A:
    case AUDIO_CODEC_G711U:
      return (int64_t)samplerate * channels * 8;
    case AUDIO_CODEC_AAC:
      return ((int64_t)samplerate * channels * 16) / 7;
    case AUDIO_CODEC_OPUS:
      return (int64_t)samplerate * channels;
    default:
      return 0;
  }
}

bool CAudioEncoder::init(AudioEncodeParams* params) {
  if (!params || m_bInited) return false;
  m_EncodeParams = *params;
  AudioEncodeParams& p = m_EncodeParams;
  m_nCodecId = media_audio_codec_id(p.DstCodec);
  // Overrides the caller's choice, and must happen before planar is worked out from the format.
  if (p.DstCodec == AUDIO_CODEC_AAC) p.DstSamplefmt = AV_SAMPLE_FMT_FLTP;
  bool planar = av_sample_fmt_is_planar((AVSampleFormat)p.DstSamplefmt) != 0;
  // Only two planes are carried for planar codec formats.
  if (p.DstSamplerate <= 0 || p.DstChannels <= 0 || p.DstChannels > 8 || (planar && p.DstChannels > 2) ||
      p.SrcSamplerate <= 0 || p.SrcChannels <= 0 || p.SrcChannels > kMaxInChannels ||
      av_get_bytes_per_sample((AVSampleFormat)p.SrcSamplefmt) <= 0 ||
      av_get_bytes_per_sample((AVSampleFormat)p.DstSamplefmt) <= 0) {
    log_print(HT_LOG_ERR, "%s, invalid parameters, rate %d, channels %d\r\n", "CAudioEncoder::init",
              p.DstSamplerate, p.DstChannels);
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
  AVCodecContext* c = m_pCodecCtx;
  c->codec_id = (AVCodecID)m_nCodecId;
  c->codec_type = AVMEDIA_TYPE_AUDIO;
  c->time_base = AVRational{1, p.DstSamplerate};
  c->sample_rate = p.DstSamplerate;
  av_channel_layout_default(&c->ch_layout, p.DstChannels);
  c->sample_fmt = (AVSampleFormat)p.DstSamplefmt;
  // DstBitrate is in kbit/s, while autoBitrate already returns bit/s.
  c->bit_rate = p.DstBitrate > 0 ? (int64_t)p.DstBitrate * 1000 : autoBitrate(p.DstCodec, p.DstSamplerate, p.DstChannels);
  // Makes the codec put its configuration in extradata, where getFmtp reads it for AAC.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (p.DstCodec == AUDIO_CODEC_AAC) c->profile = FF_PROFILE_AAC_LOW;
  if (p.DstCodec == AUDIO_CODEC_G726) {
    // G.726 has a whole number of bits per sample, so the rate is rounded down to a multiple of
    // 8000: a DstBitrate of 35 gives 35000 / 8000 = 4 bits and 32000 bit/s.
    c->bits_per_coded_sample = (int)(c->bit_rate / 8000);
    c->bit_rate = (int64_t)c->bits_per_coded_sample * 8000;
  }
  if (avcodec_thread_open(c, codec, nullptr) < 0) {
    log_print(HT_LOG_ERR, "avcodec_thread_open failed, audio encoder\r\n");
    return false;
  }

  // Codecs without a frame size of their own (G.711) get 20 ms frames.
  if (c->frame_size <= 0) c->frame_size = p.DstSamplerate / 50 > 0 ? p.DstSamplerate / 50 : 1;
  // At least 1, because drainFrames would not terminate with 0. A codec without its own size gets
  // 8000 / 50 = 160 at 8000 Hz, and a rate below 50 gives 1.
  m_nFrameSize = c->frame_size;
  m_nSampleBytes = av_get_bytes_per_sample(c->sample_fmt);
  // Planar mono has a single plane laid out just like interleaved mono, so it takes the
  // interleaved path.
  m_bPlanar = planar && p.DstChannels > 1;

  m_pFrame = av_frame_alloc();
  if (!m_pFrame) return false;
  m_pFrame->format = c->sample_fmt;
  m_pFrame->nb_samples = m_nFrameSize;
  m_pFrame->sample_rate = c->sample_rate;
  // Allocated once for a full codec frame; drainFrames refills this same frame for each one it
  // encodes.
  if (av_channel_layout_copy(&m_pFrame->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(m_pFrame, 0) < 0) {
    log_print(HT_LOG_ERR, "%s, av_frame_get_buffer failed\r\n", "CAudioEncoder::init");
    return false;
  }

  if (!setupResampler(p.SrcSamplerate, p.SrcChannels, p.SrcSamplefmt)) return false;

  m_nBufSamples = m_nFrameSize * kBufferFrames;
  // Both buffers get room for all channels interleaved, so either layout fits. AAC stereo with
  // 1024-sample frames holds 65536 samples per channel in 4 * 1024 * 2 * 64 = 524288 bytes.
  // Interleaved formats use only the first buffer.
  m_nBufSize = m_nSampleBytes * m_nFrameSize * p.DstChannels * kBufferFrames;
  m_pBuf[0] = (uint8_t*)av_malloc(m_nBufSize);
  m_pBuf[1] = (uint8_t*)av_malloc(m_nBufSize);
  m_nSamples = 0;
  m_pPkt = av_packet_alloc();
  if (!m_pBuf[0] || !m_pBuf[1] || !m_pPkt) {
    log_print(HT_LOG_ERR, "could not allocate the packet\r\n");
    return false;
  }
  m_bInited = true;
  return true;
}

// Arms the resampler for a source format; none when it matches the codec.
bool CAudioEncoder::setupResampler(int rate, int channels, int fmt) {
  // Samples already in m_pBuf are in the codec's format, so they stay valid when the source format
  // changes.
  swr_free(&m_pSwr);
  m_nSrcRate = rate;
  m_nSrcChannels = channels;
  m_nSrcFmt = fmt;
  AVCodecContext* c = m_pCodecCtx;
  // Leaving m_pSwr null is what makes encode choose copySamples.
  if (rate == c->sample_rate && channels == c->ch_layout.nb_channels && fmt == c->sample_fmt) return true;

  AVChannelLayout in_layout, out_layout;
  // Only channel counts are compared and passed on, so both sides use the default layout for their
  // count.
  av_channel_layout_default(&in_layout, channels);
  av_channel_layout_default(&out_layout, c->ch_layout.nb_channels);
  int ret = swr_alloc_set_opts2(&m_pSwr, &out_layout, c->sample_fmt, c->sample_rate, &in_layout,
                                (AVSampleFormat)fmt, rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  if (ret < 0 || swr_init(m_pSwr) < 0) {
    log_print(HT_LOG_ERR, "%s, swr_init failed\r\n", "CAudioEncoder::init");
    swr_free(&m_pSwr);
    return false;
  }
  return true;
}

void CAudioEncoder::addCallback(EncodedDataCallback cb, void* user) { m_Callbacks.add(cb, user); }

void CAudioEncoder::delCallback(EncodedDataCallback cb, void* user) { m_Callbacks.del(cb, user); }

// Source already in the codec's format: plain copy into the buffers.
void CAudioEncoder::copySamples(AVFrame* frame, int offset, int count) {
  // count must not exceed freeSamples(), which encode sees to. Offsets are per channel: with 100
  // interleaved 16-bit stereo samples held, writing starts at byte 100 * 2 * 2 = 400.
  int s = m_nSampleBytes;
  if (m_bPlanar) {
    for (int p = 0; p < 2; p++)
      memcpy(m_pBuf[p] + (size_t)m_nSamples * s, frame->extended_data[p] + (size_t)offset * s, (size_t)count * s);
  } else {
    // Without a resampler the source has as many channels as the codec, so this count fits both
    // sides.
    int ch = m_nSrcChannels;
    memcpy(m_pBuf[0] + (size_t)m_nSamples * s * ch, frame->extended_data[0] + (size_t)offset * s * ch,
           (size_t)count * s * ch);
  }
  m_nSamples += count;
}

bool CAudioEncoder::convertSamples(AVFrame* frame, int offset, int count) {
  // A planar source needs a pointer for each channel, an interleaved one only the first, advanced
  // past all channels of the skipped samples.
  const uint8_t* in[kMaxInChannels] = {nullptr};
  int in_bps = av_get_bytes_per_sample((AVSampleFormat)m_nSrcFmt);
  if (av_sample_fmt_is_planar((AVSampleFormat)m_nSrcFmt)) {
    for (int c = 0; c < m_nSrcChannels; c++) in[c] = frame->extended_data[c] + (size_t)offset * in_bps;
  } else {
    in[0] = frame->extended_data[0] + (size_t)offset * in_bps * m_nSrcChannels;
  }
  int s = m_nSampleBytes;
  int ch = m_EncodeParams.DstChannels;
  uint8_t* out[2];
  if (m_bPlanar) {
    out[0] = m_pBuf[0] + (size_t)m_nSamples * s;
    out[1] = m_pBuf[1] + (size_t)m_nSamples * s;
  } else {
    out[0] = m_pBuf[0] + (size_t)m_nSamples * s * ch;
    out[1] = nullptr;
  }
  // Returns samples per channel at the codec's rate, which need not match count: the resampler may
  // hold some back or release earlier ones, so m_nSamples grows by n.
  int n = swr_convert(m_pSwr, out, freeSamples(), in, count);
  if (n < 0) return false;
  m_nSamples += n;
  return true;
}

// Encodes from the front of the buffer while a full frame is held. With 300 samples and a frame
// size of 160, one frame goes out and the other 140 move to the start.
bool CAudioEncoder::drainFrames() {
  bool ok = true;
  int f = m_nFrameSize;
  int s = m_nSampleBytes;
  while (m_nSamples >= f) {
    // The codec may still hold a reference to the previous contents; this gives the frame a buffer
    // of its own before it is overwritten.
    if (av_frame_make_writable(m_pFrame) < 0) return false;
    int planes = m_bPlanar ? 2 : 1;
    size_t bytes = m_bPlanar ? (size_t)f * s : (size_t)f * s * m_EncodeParams.DstChannels;
    for (int p = 0; p < planes; p++) memcpy(m_pFrame->data[p], m_pBuf[p], bytes);
    m_pFrame->nb_samples = f;
    m_pFrame->key_frame = 1;
    ok = encodeInternal(m_pFrame);
    size_t held = m_bPlanar ? (size_t)m_nSamples * s : (size_t)m_nSamples * s * m_EncodeParams.DstChannels;
    // The regions can overlap, hence memmove. The samples are removed even if encoding them
    // failed, so the loop still comes to an end.
    for (int p = 0; p < planes; p++) memmove(m_pBuf[p], m_pBuf[p] + bytes, held - bytes);
    m_nSamples -= f;
  }
  return ok;
}

bool CAudioEncoder::encode(AVFrame* frame) {
  if (!m_bInited || !frame || frame->nb_samples <= 0 || !frame->extended_data || !frame->extended_data[0])
    return false;
  // Fields the frame leaves unset are taken from the last source format, so they do not cause a
  // new resampler.
  int rate = frame->sample_rate > 0 ? frame->sample_rate : m_nSrcRate;
  int channels = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : m_nSrcChannels;
  int fmt = frame->format >= 0 ? frame->format : m_nSrcFmt;
  if (channels > kMaxInChannels || av_get_bytes_per_sample((AVSampleFormat)fmt) <= 0) return false;
  if ((rate != m_nSrcRate || channels != m_nSrcChannels || fmt != m_nSrcFmt) &&
      !setupResampler(rate, channels, fmt))
    return false;

  bool ok = true;
  int done = 0;
  int total = frame->nb_samples;
  while (done < total) {
    // With a resampler the piece is halved until its largest possible output fits. For 8000 Hz
    // G.711 the empty buffer holds 10240 samples: 100000 samples at 48000 Hz could give about
    // 16667, so 50000 go first and yield about 8334.
    int space = freeSamples();
    int chunk = total - done;
    if (m_pSwr) {
      while (chunk > 1 && swr_get_out_samples(m_pSwr, chunk) > space) chunk /= 2;
      if (!convertSamples(frame, done, chunk)) return false;
    } else {
      if (chunk > space) chunk = space;
      copySamples(frame, done, chunk);
    }
    done += chunk;
    // Emptying the buffer to below one frame makes room for the next piece, so a source frame may
    // be longer than the buffer.
    ok = drainFrames();
  }
  return ok;
}

// A null frame starts draining, after which the codec takes no more audio; draining a second time
// gives AVERROR_EOF, which is accepted.
bool CAudioEncoder::encodeInternal(AVFrame* frame) {
  int ret = avcodec_send_frame(m_pCodecCtx, frame);
  if (ret < 0 && !(frame == nullptr && ret == AVERROR_EOF)) {
    log_print(HT_LOG_ERR, "error sending the frame to the encoder\r\n");
    return false;
  }
  // Packets are reported with the length of the frame just sent, and with 0 while draining.
  int samples = frame ? frame->nb_samples : 0;
  for (;;) {
    ret = avcodec_receive_packet(m_pCodecCtx, m_pPkt);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
    if (ret < 0) {
      log_print(HT_LOG_ERR, "error encoding audio frame\r\n");
      return false;
    }
    if (m_pPkt->data && m_pPkt->size > 0)
      m_Callbacks.deliver(m_pPkt->data, m_pPkt->size, samples);
    else
      log_print(HT_LOG_WARN, "%s, data is null\r\n", "CAudioEncoder::encodeInternal");
    // Releases the packet's data as soon as deliver has returned.
    av_packet_unref(m_pPkt);
  }
}

// Gives null before the codec context exists, for codecs other than AAC and when there is no
// extradata.
char* CAudioEncoder::getFmtp(int pt) {
  if (!m_pCodecCtx || m_EncodeParams.DstCodec != AUDIO_CODEC_AAC || m_pCodecCtx->extradata_size <= 0) return nullptr;
  int len = m_pCodecCtx->extradata_size;
  // Two hex digits per configuration byte, plus 113 for the fixed text, the payload type and the
  // terminator. Bytes 0x12 0x10 give a size of 117 and end the text with 1210.
  size_t size = 2 * (size_t)len + 113;
  char* out = (char*)malloc(size);
  if (!out) return nullptr;
  int n = snprintf(out, size,
                   "a=fmtp:%d streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                   "indexdeltalength=3;config=",
                   pt);
  // Goes on only while two digits and the terminator still fit.
  for (int i = 0; i < len && n + 3 <= (int)size; i++)
    n += snprintf(out + n, size - n, "%02X", m_pCodecCtx->extradata[i]);
  return out;
}
