/*
 * Turns compressed audio into frames of one chosen sample format and passes them to a callback. A
 * packet goes to libavcodec, receiveFrames takes out whatever frames are ready, and handOn passes
 * them on directly or through convert. The callback runs synchronously inside decode, flush and
 * the destructor, on the calling thread. One decoded frame, one converted frame and one resampler
 * are kept and reused, and nothing here locks them, so calls on one object must not overlap.
 */
#include "media/audio_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "media/codec_mutex.h"
#include "runtime/sys_log.h"

namespace {

// libavcodec may read beyond the end of extradata, so init allocates this many extra zeroed bytes
// after it.
const int kExtradataPadding = 64;

}  // namespace

CAudioDecoder::CAudioDecoder()
    : m_bInited(false),
      m_nSamplerate(0),
      m_nChannels(0),
      m_pCodec(nullptr),
      m_pContext(nullptr),
      m_pFrame(nullptr),
      m_pResampleFrame(nullptr),
      m_pPacket(nullptr),
      m_pSwr(nullptr),
      m_nSwrRate(0),
      m_nSwrChannels(0),
      m_nSwrFmt(-1),
      m_nDstFmt(AV_SAMPLE_FMT_S16),
      m_pCallback(nullptr),
      m_pUserdata(nullptr) {}

// Flushing here can still call the callback, so its user data must outlive the decoder. The flush
// has to come before the codec is closed, and the context is freed last of the three.
CAudioDecoder::~CAudioDecoder() {
  if (m_pContext && avcodec_is_open(m_pContext)) {
    if (m_bInited) flush();
    avcodec_thread_close(m_pContext);
  }
  avcodec_free_context(&m_pContext);
  av_frame_free(&m_pFrame);
  av_frame_free(&m_pResampleFrame);
  av_packet_free(&m_pPacket);
  swr_free(&m_pSwr);
  m_bInited = false;
}

void CAudioDecoder::setCallback(AudioDecoderCallback cb, void* user) {
  m_pCallback = cb;
  m_pUserdata = user;
}

bool CAudioDecoder::init(int codec_id, int samplerate, int channels, int bits, const uint8_t* extradata,
                         int extradata_len) {
  if (m_bInited) return false;
  m_pCodec = avcodec_find_decoder((AVCodecID)codec_id);
  if (!m_pCodec) {
    log_print(HT_LOG_ERR, "%s, m_pCodec is NULL\r\n", "CAudioDecoder::init");
    return false;
  }
  m_pContext = avcodec_alloc_context3(m_pCodec);
  if (!m_pContext) {
    log_print(HT_LOG_ERR, "%s, avcodec_alloc_context3 failed\r\n", "CAudioDecoder::init");
    return false;
  }
  m_pContext->sample_rate = samplerate;
  // With a channel count of 0 the layout is left for the codec to determine.
  if (channels > 0) av_channel_layout_default(&m_pContext->ch_layout, channels);
  if (codec_id == AV_CODEC_ID_ADPCM_G726) {
    // The bit rate follows from 8000 samples a second: 4 bits give 32000 bit/s, and bits of 0
    // falls back to 2, or 16000 bit/s.
    m_pContext->bits_per_coded_sample = bits > 0 ? bits : 2;
    m_pContext->bit_rate = (int64_t)m_pContext->bits_per_coded_sample * 8000;
  }
  if (extradata && extradata_len > 0) {
    // The context takes ownership and avcodec_free_context frees this copy, so it has to come from
    // the av_malloc family; the caller keeps its own buffer.
    m_pContext->extradata = (uint8_t*)av_mallocz((size_t)extradata_len + kExtradataPadding);
    if (!m_pContext->extradata) return false;
    memcpy(m_pContext->extradata, extradata, extradata_len);
    m_pContext->extradata_size = extradata_len;
  }
  if (avcodec_thread_open(m_pContext, m_pCodec, nullptr) < 0) {
    log_print(HT_LOG_ERR, "%s, avcodec_thread_open failed\r\n", "CAudioDecoder::init");
    return false;
  }
  m_pFrame = av_frame_alloc();
  m_pPacket = av_packet_alloc();
  if (!m_pFrame || !m_pPacket) {
    log_print(HT_LOG_ERR, "%s, av_frame_alloc failed\r\n", "CAudioDecoder::init");
    return false;
  }
  // These are the values asked for. Decoded frames do not update them, so the getters can differ
  // from what the callback sees.
  m_nSamplerate = samplerate;
  m_nChannels = channels;
  m_bInited = true;
  return true;
}

bool CAudioDecoder::decode(uint8_t* data, int len) {
  if (!m_bInited || !data || len <= 0) return false;
  av_packet_unref(m_pPacket);
  // The packet only borrows the caller's bytes and has no buffer reference. The pointer is cleared
  // after the call so that the member packet does not keep an address the caller may free.
  m_pPacket->data = data;
  m_pPacket->size = len;
  bool ok = decode(m_pPacket);
  m_pPacket->data = nullptr;
  m_pPacket->size = 0;
  return ok;
}

bool CAudioDecoder::decode(AVPacket* pkt) {
  if (!m_bInited) return false;
  if (avcodec_send_packet(m_pContext, pkt) < 0) {
    log_print(HT_LOG_ERR, "%s, error submitting the packet to the decoder\r\n", "CAudioDecoder::decode");
    return false;
  }
  // Taking out all ready frames now leaves the codec able to accept the next packet.
  return receiveFrames();
}

void CAudioDecoder::flush() {
  if (!m_bInited) return;
  // A null packet marks the end of the stream and makes the codec give up delayed frames. After
  // that it refuses input until avcodec_flush_buffers resets it, which is what lets decoding go
  // on.
  if (avcodec_send_packet(m_pContext, nullptr) >= 0) receiveFrames();
  avcodec_flush_buffers(m_pContext);
}

bool CAudioDecoder::receiveFrames() {
  for (;;) {
    int ret = avcodec_receive_frame(m_pContext, m_pFrame);
    // One packet may give no frame or several. EAGAIN (more input needed) and EOF (fully drained)
    // are the normal ways out and count as success.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
    if (ret < 0) {
      log_print(HT_LOG_ERR, "%s, error during decoding\r\n", "CAudioDecoder::decode");
      return false;
    }
    handOn(m_pFrame);
    av_frame_unref(m_pFrame);
  }
}

void CAudioDecoder::handOn(AVFrame* frame) {
  if (frame->format == m_nDstFmt) {
    if (m_pCallback) m_pCallback(frame, m_pUserdata);
    return;
  }
  // A frame that cannot be converted is dropped without ending the decoding. The converted frame
  // is reused, so the timestamps must be set again each time.
  if (convert(frame) && m_pCallback) {
    m_pResampleFrame->pts = frame->pts;
    m_pResampleFrame->pkt_dts = frame->pkt_dts;
    m_pCallback(m_pResampleFrame, m_pUserdata);
  }
}

// Sample format conversion only (same rate and layout); the resampler and
// the converted frame are rebuilt only when the stream changes or grows.
bool CAudioDecoder::convert(AVFrame* frame) {
  int rate = frame->sample_rate;
  int channels = frame->ch_layout.nb_channels;
  if (rate <= 0 || channels <= 0) return false;
  if (!m_pSwr || rate != m_nSwrRate || channels != m_nSwrChannels || frame->format != m_nSwrFmt) {
    swr_free(&m_pSwr);
    AVChannelLayout layout;
    // The same default layout serves as input and output, so channels are neither mixed nor
    // reordered.
    av_channel_layout_default(&layout, channels);
    int ret = swr_alloc_set_opts2(&m_pSwr, &layout, (AVSampleFormat)m_nDstFmt, rate, &layout,
                                  (AVSampleFormat)frame->format, rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (ret < 0 || swr_init(m_pSwr) < 0) {
      log_print(HT_LOG_ERR, "%s, swr_init failed\r\n", "CAudioDecoder::decode");
      swr_free(&m_pSwr);
      return false;
    }
    m_nSwrRate = rate;
    m_nSwrChannels = channels;
    m_nSwrFmt = frame->format;
    // The old frame carries the previous rate and layout; dropping it makes the capacity below 0
    // and forces a new one.
    av_frame_free(&m_pResampleFrame);
  }
  // Bytes one sample takes in the first plane: interleaved 16-bit stereo needs 2 * 2 = 4, planar
  // 16-bit only 2.
  int bytes = av_get_bytes_per_sample((AVSampleFormat)m_nDstFmt) *
              (av_sample_fmt_is_planar((AVSampleFormat)m_nDstFmt) ? 1 : channels);
  // Taken from linesize because nb_samples is overwritten with the last converted count. A
  // 4096-byte line at 4 bytes holds 1024 samples, even if the previous frame filled only 512.
  int capacity = m_pResampleFrame ? m_pResampleFrame->linesize[0] / bytes : 0;
  if (capacity < frame->nb_samples) {
    av_frame_free(&m_pResampleFrame);
    m_pResampleFrame = av_frame_alloc();
    if (!m_pResampleFrame) return false;
    m_pResampleFrame->format = m_nDstFmt;
    m_pResampleFrame->sample_rate = rate;
    m_pResampleFrame->nb_samples = frame->nb_samples;
    av_channel_layout_default(&m_pResampleFrame->ch_layout, channels);
    if (av_frame_get_buffer(m_pResampleFrame, 0) < 0) {
      av_frame_free(&m_pResampleFrame);
      return false;
    }
    capacity = m_pResampleFrame->linesize[0] / bytes;
  }
  int n = swr_convert(m_pSwr, m_pResampleFrame->extended_data, capacity, (const uint8_t**)frame->extended_data,
                      frame->nb_samples);
  if (n < 0) return false;
  m_pResampleFrame->nb_samples = n;
  return true;
}
