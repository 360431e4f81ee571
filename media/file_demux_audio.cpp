// Audio of the file demuxer: decoded and re-encoded to the session's codec.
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

// Builds the chain from packet to decoder, onAudioFrame, encoder, onAudioEncoded and output, with
// this object as the user pointer. It works once: while a codec exists, further calls return
// false. A failure removes both codecs, so another call may try again.
bool CFileDemux::setAudioFormat(int codec, int samplerate, int channels, int bitrate) {
  if (!hasAudio() || m_pAudioDecoder || m_pAudioEncoder) return false;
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

  // Source values come first, then the session's: 44100 Hz stereo to 8000 Hz mono passes 44100, 2
  // and later 8000, 1. The source sample format has to match the one set on the decoder above.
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

// Without a session format the file's audio is not sent: a consumer only
// understands the codec it asked for.
void CFileDemux::handleAudio(AVPacket* pkt) {
  if (m_pAudioEncoder && m_pAudioDecoder) m_pAudioDecoder->decode(pkt);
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
