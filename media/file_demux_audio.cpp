// Audio of the file demuxer: passed through as it is when the session sends
// the file's own codec, otherwise decoded and re-encoded to the session's.
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include "media/audio_decoder.h"
#include "media/audio_encoder.h"
#include "media/file_demux.h"
#include "runtime/sys_log.h"

namespace {

constexpr int kOpusRate = 48000;  // Opus RTP timestamps count at 48 kHz whatever the coded bandwidth
constexpr int kG711FrameBytes = 160;  // 20 ms at 8000 Hz mono

// Samples per channel of one Opus packet from its TOC byte and frame count
// (RFC 6716, 3.1), at 48 kHz; 0 when the packet is malformed.
int opus_packet_samples(const uint8_t* data, int len) {
  if (!data || len < 1) return 0;
  static const int kFrameSamples[32] = {
      480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 1920, 2880,  // SILK 10, 20, 40, 60 ms
      480, 960, 480, 960,                                                // hybrid 10, 20 ms
      120, 240, 480, 960, 120, 240, 480, 960, 120, 240, 480, 960, 120, 240, 480, 960,  // CELT
  };
  int per_frame = kFrameSamples[data[0] >> 3];
  int frames = 0;
  switch (data[0] & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      if (len < 2) return 0;
      frames = data[1] & 0x3F;
      break;
  }
  int samples = per_frame * frames;
  return samples > 0 && samples <= 5760 ? samples : 0;  // at most 120 ms
}

}  // namespace

bool CFileDemux::setAudioFormat(int codec, int samplerate, int channels, int bitrate) {
  if (!hasAudio() || m_pAudioDecoder || m_pAudioEncoder || m_bAudioPass) return false;
  AVCodecParameters* par = m_pFormatContext->streams[m_nAudioIndex]->codecpar;
  int src_channels = par->ch_layout.nb_channels;

  m_pAudioDecoder = new (std::nothrow) CAudioDecoder();
  if (!m_pAudioDecoder) return false;
  m_pAudioDecoder->setDstFormat(AV_SAMPLE_FMT_S16);
  if (!m_pAudioDecoder->init(par->codec_id, par->sample_rate, src_channels, par->bits_per_coded_sample,
                             par->extradata, par->extradata_size)) {
    delete m_pAudioDecoder;
    m_pAudioDecoder = nullptr;
    return false;
  }
  m_pAudioDecoder->setCallback(onAudioFrame, this);

  AudioEncodeParams params = {par->sample_rate, src_channels, AV_SAMPLE_FMT_S16, codec,
                              samplerate,       channels,     bitrate,           AV_SAMPLE_FMT_S16};
  m_pAudioEncoder = new (std::nothrow) CAudioEncoder();
  if (!m_pAudioEncoder || !m_pAudioEncoder->init(&params)) {
    delete m_pAudioEncoder;
    delete m_pAudioDecoder;
    m_pAudioEncoder = nullptr;
    m_pAudioDecoder = nullptr;
    return false;
  }
  m_pAudioEncoder->addCallback(onAudioEncoded, this);
  return true;
}

bool CFileDemux::setAudioPassThrough() {
  if (!hasAudio() || m_pAudioDecoder || m_pAudioEncoder || m_bAudioPass) return false;
  AVCodecParameters* par = m_pFormatContext->streams[m_nAudioIndex]->codecpar;
  int channels = par->ch_layout.nb_channels;
  switch (par->codec_id) {
    case AV_CODEC_ID_OPUS:
      if (channels < 1 || channels > 2) return false;
      break;
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
      if (par->sample_rate != 8000 || channels != 1) return false;
      break;
    default:
      return false;
  }
  m_bAudioPass = true;
  return true;
}

// Without a session format the file's audio is not sent: a consumer only
// understands the codec it asked for.
void CFileDemux::handleAudio(AVPacket* pkt) {
  if (m_bAudioPass) {
    passAudio(pkt);
    return;
  }
  if (m_pAudioEncoder && m_pAudioDecoder) m_pAudioDecoder->decode(pkt);
}

void CFileDemux::passAudio(AVPacket* pkt) {
  if (!pkt->data || pkt->size <= 0) return;
  AVCodecParameters* par = m_pFormatContext->streams[m_nAudioIndex]->codecpar;
  if (par->codec_id == AV_CODEC_ID_OPUS) {
    int samples = opus_packet_samples(pkt->data, pkt->size);
    if (samples == 0 && pkt->duration > 0) {
      AVRational tb = m_pFormatContext->streams[m_nAudioIndex]->time_base;
      samples = (int)av_rescale_q(pkt->duration, tb, AVRational{1, kOpusRate});
    }
    if (samples <= 0) return;  // neither its bytes nor the container tell how long it lasts
    output(pkt->data, pkt->size, FILE_MEDIA_AUDIO, samples);
    return;
  }
  // G.711: one byte per sample; packets of any length become 20 ms frames.
  for (int off = 0; off < pkt->size; off += kG711FrameBytes) {
    int n = pkt->size - off < kG711FrameBytes ? pkt->size - off : kG711FrameBytes;
    output(pkt->data + off, n, FILE_MEDIA_AUDIO, n);
  }
}

void CFileDemux::onAudioFrame(AVFrame* frame, void* user) {
  CFileDemux* self = (CFileDemux*)user;
  // The decoder's callback is registered before the encoder exists, hence the check.
  if (self->m_pAudioEncoder) self->m_pAudioEncoder->encode(frame);
}

// Here extra is passed on as the sample count.
void CFileDemux::onAudioEncoded(uint8_t* data, int len, int extra, void* user) {
  ((CFileDemux*)user)->output(data, len, FILE_MEDIA_AUDIO, extra);
}
