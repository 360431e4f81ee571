// Audio the browser sends back: reassembled from RTP, decoded and played on
// the sound server. Everything here runs on the session's peer connection
// thread; the session releases it after that thread has ended.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <memory>

#include "media/audio_decoder.h"
#include "media/media_types.h"
#include "media/waudio_play.h"
#include "runtime/sys_log.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"

namespace {

// Decoded blocks between two progress lines in the log.
constexpr uint32_t RECV_LOG_EVERY = 250;

bool start_player(RTC_SUA* sua, int rate, int channels) {
  std::unique_ptr<CWAudioPlay> player(new CWAudioPlay());
  player->setVolume(255);
  if (!player->startPlay(rate, channels)) {
    // Logged once per session; the audio is still decoded.
    log_print(HT_LOG_WARN, "%s, audio playback not available (error %d), the browser's audio is not played\r\n",
              "rtc_media_recv_audio", player->getLastError());
    sua->recv_play_failed = 1;
    return false;
  }
  sua->recv.player = std::move(player);
  return true;
}

void on_decoded(AVFrame* frame, void* user) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(user);
  if (!frame || frame->nb_samples <= 0) return;
  sua->recv_blocks++;
  if (sua->recv_blocks == 1 || sua->recv_blocks % RECV_LOG_EVERY == 0)
    log_print(HT_LOG_DBG, "%s, sua idx=%u, decoded blocks=%u\r\n", "rtc_media_recv_audio", rtc_sua_index(sua),
              sua->recv_blocks);
  int channels = sua->recv.decoder->getChannels();
  int rate = sua->recv.decoder->getSamplerate();
  if (!sua->recv.player && !sua->recv_play_failed && !start_player(sua, rate, channels)) return;
  if (!sua->recv.player) return;
  int bytes = av_get_bytes_per_sample((AVSampleFormat)frame->format);
  int len = bytes * channels * frame->nb_samples;
  if (len > 0 && frame->data[0]) sua->recv.player->playAudio(frame->data[0], len);
}

bool open_decoder(RTC_SUA* sua) {
  std::unique_ptr<CAudioDecoder> dec(new CAudioDecoder());
  dec->setCallback(on_decoded, sua);
  if (!dec->init(media_audio_codec_id(sua->recv_codec), sua->recv_rate, sua->recv_channels, 0)) {
    log_print(HT_LOG_ERR, "%s, audio decoder init failed, codec=%d\r\n", "rtc_media_recv_audio", sua->recv_codec);
    return false;
  }
  sua->recv.decoder = std::move(dec);
  return true;
}

void on_frame(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(user);
  if (!data || len <= 0) return;
  sua->recv_frames++;
  if (!sua->recv.decoder) {
    if (sua->recv_frames > 1) return;  // the decoder could not be opened
    if (!open_decoder(sua)) return;
  }
  sua->recv.decoder->decode(data, len);
}

}  // namespace

void rtc_media_recv_init(RTC_SUA* sua) { rtp_audio_reasm_init(&sua->reasm, on_frame, sua); }

void rtc_media_recv_audio(uint8_t* packet, int len, void* user) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(user);
  if (!sua) return;
  __atomic_add_fetch(&sua->recv_rtp, 1, __ATOMIC_RELAXED);
  rtp_audio_reasm_rx(&sua->reasm, sua->recv_codec, packet, len);
}

void rtc_media_recv_release(RTC_SUA* sua) { sua->recv.release(); }
