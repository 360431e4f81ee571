// Audio path of the media proxy: pass-through when the source's audio is
// what the sessions send, else a decoder feeding an encoder of that format.
// Sessions send PCMA or PCMU (8000 Hz, mono) or Opus (48000 Hz, stereo);
// any other source audio (AAC, G.726, G.722) is recoded, to Opus unless the
// configuration names the format. Runs on the source client's thread.
#include <new>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "media/audio_decoder.h"
#include "media/audio_encoder.h"
#include "media/media_proxy.h"
#include "media/media_types.h"
#include "media/mpa_header.h"
#include "runtime/sys_log.h"

namespace {

// Used twice: audioOutputFor() replaces a codec that fails this test by Opus, and
// needAudioRecodec() chooses by it between passing and dropping when no recoder could be made.
bool sendable(int codec) {
  return codec == AUDIO_CODEC_G711A || codec == AUDIO_CODEC_G711U || codec == AUDIO_CODEC_OPUS;
}

const char* audio_codec_name(int codec) {
  switch (codec) {
    case AUDIO_CODEC_G711A:
      return "PCMA";
    case AUDIO_CODEC_G711U:
      return "PCMU";
    case AUDIO_CODEC_G726:
      return "G726";
    case AUDIO_CODEC_AAC:
      return "AAC";
    case AUDIO_CODEC_G722:
      return "G722";
    case AUDIO_CODEC_OPUS:
      return "opus";
    case AUDIO_CODEC_MPA:
      return "MPA";
    default:
      return "unknown";
  }
}

}  // namespace

// The codec comes from the configuration, else from the source, else it is Opus. Rate and channels
// follow from the codec alone, so configured values for them are overwritten, while a configured
// bitrate is kept. For example, AAC at 44100 Hz without a configured output gives Opus, 48000 Hz,
// 2 channels.
void CMediaProxy::audioOutputFor(const ProxySourceDesc& src, ProxyAudioParams* out) const {
  ProxyAudioParams o = {0, 0, 0, 0};
  if (m_cfg.has_audio_output) o = m_cfg.audio;
  if (o.codec == 0) o.codec = src.audio_codec;
  if (!sendable(o.codec)) o.codec = AUDIO_CODEC_OPUS;
  // The RTP formats fix rate and channels.
  if (o.codec == AUDIO_CODEC_OPUS) {
    o.samplerate = 48000;
    o.channels = 2;
  } else {
    o.samplerate = 8000;
    o.channels = 1;
  }
  *out = o;
}

// Decides once and then returns the stored decision. While the source's codec is still 0 nothing
// is stored, so the next packet tries again.
int CMediaProxy::needAudioRecodec() {
  int d = m_adecision.load();
  if (d != PROXY_UNDECIDED) return d;
  ProxySourceDesc src;
  getSourceDesc(&src);
  if (!src.audio_codec) return PROXY_UNDECIDED;
  ProxyAudioParams out;
  // While an output is fixed it is reused, so a new decision fits the source to the format already
  // chosen instead of picking another.
  if (m_aout_fixed)
    out = m_aout;
  else
    audioOutputFor(src, &out);
  int decision = PROXY_PASS;
  // All three must match: PCMA at 16000 Hz mono has the right codec but still needs the recoder to
  // reach 8000 Hz.
  if (out.codec == src.audio_codec && out.samplerate == src.samplerate && out.channels == src.channels)
    log_print(HT_LOG_INFO, "%s, key = %s, %s audio passed through\r\n", "CMediaProxy::needAudioRecodec", m_cfg.key,
              audio_codec_name(src.audio_codec));
  if (out.codec != src.audio_codec || out.samplerate != src.samplerate || out.channels != src.channels) {
    if (!sendable(src.audio_codec) && !m_audio_forced_logged) {
      m_audio_forced_logged = true;
      log_print(HT_LOG_INFO, "%s, key = %s, %s audio recoded to %s for browsers\r\n", "CMediaProxy::needAudioRecodec",
                m_cfg.key, audio_codec_name(src.audio_codec), audio_codec_name(out.codec));
    }
    // Audio a session cannot send is better dropped than passed.
    decision = audioRecoderInit(src, out) ? PROXY_RECODE : (sendable(src.audio_codec) ? PROXY_PASS : PROXY_DROP);
  }
  // The output is written before the decision is stored, because getAudioOutput() reads m_aout
  // without a lock: a reader that has seen a decision finds the format complete.
  if (!m_aout_fixed) {
    m_aout = out;
    m_aout_fixed = true;
  }
  m_adecision = decision;
  stateChanged();
  return decision;
}

// Returns true with both decoder and encoder in place, or false with both pointers null. An
// earlier pair is deleted first, so it can be called again.
bool CMediaProxy::audioRecoderInit(const ProxySourceDesc& src, const ProxyAudioParams& out) {
  delete m_adec;
  delete m_aenc;
  m_adec = nullptr;
  m_aenc = nullptr;
  m_adec = new (std::nothrow) CAudioDecoder();
  if (m_adec) m_adec->setDstFormat(AV_SAMPLE_FMT_S16);
  // The fallback for an unknown format goes to the decoder and to the encoder's input alike, so
  // the two agree.
  int rate = src.samplerate > 0 ? src.samplerate : 8000;
  int channels = src.channels > 0 ? src.channels : 1;
  if (!m_adec || !m_adec->init(media_audio_codec_id(src.audio_codec), rate, channels, src.g726_bits,
                               src.aac_config_len > 0 ? src.aac_config : nullptr, src.aac_config_len)) {
    log_print(HT_LOG_ERR, "%s, audio decoder init failed\r\n", "CMediaProxy::needAudioRecodec");
    delete m_adec;
    m_adec = nullptr;
    return false;
  }
  m_adec->setCallback(onDecodedAudio, this);
  m_aenc = new (std::nothrow) CAudioEncoder();
  if (!m_aenc) {
    log_print(HT_LOG_ERR, "%s, new audio encoder failed\r\n", "CMediaProxy::needAudioRecodec");
  } else {
    // Input side first, then the output; the S16 input matches what setDstFormat() asked of the
    // decoder.
    AudioEncodeParams p = {rate,      channels,     AV_SAMPLE_FMT_S16, out.codec, out.samplerate,
                           out.channels, out.bitrate, AV_SAMPLE_FMT_S16};
    if (m_aenc->init(&p)) {
      m_aenc->addCallback(onEncodedAudio, this);
      log_print(HT_LOG_INFO, "%s, key = %s, recoding %s %d Hz %d ch to %s %d Hz %d ch\r\n",
                "CMediaProxy::needAudioRecodec", m_cfg.key, audio_codec_name(src.audio_codec), rate, channels,
                audio_codec_name(out.codec), out.samplerate, out.channels);
      return true;
    }
    log_print(HT_LOG_ERR, "%s, audio encoder init failed\r\n", "CMediaProxy::needAudioRecodec");
  }
  delete m_aenc;
  delete m_adec;
  m_aenc = nullptr;
  m_adec = nullptr;
  return false;
}

// MPEG audio tells its rate and channels in every frame header, not in
// the description.
void CMediaProxy::learnAudioFormat(const uint8_t* data, int len) {
  if (m_adecision.load() != PROXY_UNDECIDED) return;
  std::lock_guard<std::mutex> lock(m_desc_mutex);
  MPA_FRAME_INFO info;
  if (m_desc.audio_codec != AUDIO_CODEC_MPA || m_desc.samplerate > 0 || !mpa_parse_header(data, len, &info)) return;
  m_desc.samplerate = info.samplerate;
  m_desc.channels = info.channels;
}

void CMediaProxy::onClientAudio(uint8_t* data, int len) {
  if (!data || len <= 0 || (m_state.load() & kStopping)) return;
  noteMedia();
  // Must come before the decision, which compares the source's rate and channels with the
  // output's.
  learnAudioFormat(data, len);
  int d = needAudioRecodec();
  // A packet that is undecided or to be dropped matches neither branch and is discarded.
  if (d == PROXY_RECODE) {
    if (m_adec) m_adec->decode(data, len);
  } else if (d == PROXY_PASS) {
    ProxySourceDesc src;
    getSourceDesc(&src);
    bool g711 = src.audio_codec == AUDIO_CODEC_G711A || src.audio_codec == AUDIO_CODEC_G711U;
    // G.711 has one byte per sample and channel, so 160 mono bytes count as 160 samples, 20 ms at
    // 8000 Hz; other codecs pass 0.
    deliverAudio(data, len, g711 ? len / (src.channels > 1 ? src.channels : 1) : 0);
  }
}

void CMediaProxy::onDecodedAudio(AVFrame* frame, void* user) {
  CMediaProxy* self = static_cast<CMediaProxy*>(user);
  if (self->m_aenc) self->m_aenc->encode(frame);
}

// extra goes on as the sample count of deliverAudio(); empty encoder output stops here.
void CMediaProxy::onEncodedAudio(uint8_t* data, int len, int extra, void* user) {
  if (data && len > 0) static_cast<CMediaProxy*>(user)->deliverAudio(data, len, extra);
}

void CMediaProxy::getAudioOutput(ProxyAudioParams* out) { *out = m_aout; }
