// Choosing and opening a session's source from its streamid: a proxy
// stream, local devices, or a media file in the working folder.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "media/file_demux.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"

namespace {

// A copy of the proxy entry of key: the entry itself may go meanwhile.
bool find_proxy(const char* key, RTC_PROXY* out) {
  SysLock lock(rtc_config_lock());
  for (const RTC_PROXY* p = g_rtc_proxy; p; p = p->next) {
    if (strcmp(p->key, key) != 0) continue;
    *out = *p;
    out->next = nullptr;
    return true;
  }
  return false;
}

bool app_exists(const char* name) {
  SysLock lock(rtc_config_lock());
  return rtc_media_find_app(name) != nullptr;
}

int open_device_part(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params) {
  switch (part->kind) {
    case RTC_DEV_VIDEO:
      return rtc_media_device_video_init(sua, part, params);
    case RTC_DEV_AUDIO:
      return rtc_media_device_audio_init(sua, part, params);
    case RTC_DEV_SCREEN:
      return rtc_media_device_screen_init(sua, part, params);
    case RTC_DEV_WINDOW:
      return rtc_media_device_window_init(sua, part, params);
    default:
      return 0;
  }
}

// One opened part is enough: for "videodevice+audiodevice" the session goes on when either opens.
// All parts get the same parameter text, and a count of 0 fails.
int open_devices(RTC_SUA* sua, const RTC_STREAM_DESC* d) {
  int opened = 0;
  for (int i = 0; i < d->part_count; i++)
    if (open_device_part(sua, &d->part[i], d->params)) opened++;
  return opened > 0 ? 1 : 0;
}

// Values are layered: the configured output first, then the streamid parameters over it, then the
// file's own values for what is still 0. The session's copy is written only after the demuxer
// accepts the format, so a failure leaves sua->video as it was.
bool file_video(RTC_SUA* sua, CFileDemux* demux, const char* params) {
  RTC_VIDEO_PARAMS v;
  memset(&v, 0, sizeof(v));
  rtc_get_video_output(sua->app, sua->stream, &v);
  rtc_media_apply_video_params(params, &v);
  if (v.codec == 0) v.codec = RTC_VCODEC_H264;
  if (v.framerate <= 0.0) v.framerate = demux->getFramerate();
  // Width and height are replaced as a pair: if "w=640" is given and the height is still 0, both
  // come from the file and the 640 is dropped.
  if (v.width == 0 || v.height == 0) {
    v.width = demux->getWidth();
    v.height = demux->getHeight();
  }
  if (!demux->setVideoFormat(v.codec, v.width, v.height, v.framerate, v.bitrate)) {
    log_print(HT_LOG_ERR, "%s, setVideoFormat failed\r\n", "rtc_media_file_init");
    return false;
  }
  sua->video = v;
  return true;
}

// A codec the session can send as it is (PCMA, PCMU, Opus), else 0.
int sendable_audio_codec(int codec) {
  return codec == RTC_ACODEC_PCMA || codec == RTC_ACODEC_PCMU || codec == RTC_ACODEC_OPUS ? codec : 0;
}

// The file's audio goes out untouched when the session sends its codec at
// its rate and channels and nothing asked for another rate, channel count
// or bit rate.
bool audio_passes(const RTC_AUDIO_PARAMS& asked, const RTC_AUDIO_PARAMS& sent, int src_codec, int src_rate,
                  int src_channels) {
  if (!src_codec || sent.codec != src_codec || asked.bitrate != 0) return false;
  if (asked.samplerate != 0 && asked.samplerate != src_rate) return false;
  if (asked.channels != 0 && asked.channels != src_channels) return false;
  // Opus is always announced as 48000 Hz, 2 channels, whatever it codes.
  if (src_codec == RTC_ACODEC_OPUS) return true;
  return sent.samplerate == src_rate && sent.channels == src_channels;
}

bool file_audio(RTC_SUA* sua, CFileDemux* demux, const char* params) {
  RTC_AUDIO_PARAMS a;
  memset(&a, 0, sizeof(a));
  rtc_get_audio_output(sua->app, sua->stream, &a);
  rtc_media_apply_audio_params(params, &a);
  const RTC_AUDIO_PARAMS asked = a;
  int src_codec = sendable_audio_codec(demux->getAudioCodec());
  int rate = demux->getSamplerate();
  int channels = demux->getChannels();
  rtc_media_audio_defaults(&a, src_codec, rate > 0 ? rate : 8000, channels > 0 ? channels : 2);
  bool pass = audio_passes(asked, a, src_codec, rate, channels) && demux->setAudioPassThrough();
  if (!pass && !demux->setAudioFormat(a.codec, a.samplerate, a.channels, a.bitrate)) {
    log_print(HT_LOG_ERR, "%s, setAudioFormat failed\r\n", "rtc_media_file_init");
    return false;
  }
  sua->audio = a;
  return true;
}

}  // namespace

const RTC_APP* rtc_media_find_app(const char* name) {
  if (!name) return nullptr;
  for (const RTC_APP* a = g_rtc_cfg.apps; a; a = a->next)
    if (strcasecmp(a->name, name) == 0) return a;
  return nullptr;
}

int rtc_media_file_init(RTC_SUA* sua, const char* name, const char* params) {
  std::unique_ptr<CFileDemux> demux(new CFileDemux(name, rtc_config_loop_nums()));
  if (!demux->isOpened()) return 0;
  uint32_t flags = RTC_MEDIA_FILE;
  if (demux->hasVideo() && file_video(sua, demux.get(), params)) flags |= RTC_MEDIA_VIDEO;
  if (demux->hasAudio() && file_audio(sua, demux.get(), params)) flags |= RTC_MEDIA_AUDIO;
  if (!(flags & (RTC_MEDIA_VIDEO | RTC_MEDIA_AUDIO))) return 0;
  sua->media_flags |= flags;
  sua->source.demux = std::move(demux);
  return 1;
}

int rtc_media_init(RTC_SUA* sua) {
  RTC_STREAM_DESC d;
  rtc_media_parse_streamid(sua->streamid, &d);
  snprintf(sua->app, sizeof(sua->app), "%s", d.app);
  snprintf(sua->stream, sizeof(sua->stream), "%s", d.stream);
  if (!app_exists(d.app)) {
    log_print(HT_LOG_ERR, "%s, application %s not found\r\n", "rtc_media_init", d.app);
    return 0;
  }
  char key[256];
  snprintf(key, sizeof(key), "%s/%s", d.app, d.stream);
  RTC_PROXY proxy;
  if (find_proxy(key, &proxy)) {
    int opened = rtc_media_proxy_init(sua, &proxy);
    if (!opened) return 0;
    // Removed while the session opened it: the session goes too.
    if (find_proxy(key, &proxy)) return opened;
    sua->source.proxy.release();
    return 0;
  }
  if (d.device) return open_devices(sua, &d);
  return rtc_media_file_init(sua, d.stream, d.params);
}

void rtc_media_release(RTC_SUA* sua) { sua->source.release(); }
