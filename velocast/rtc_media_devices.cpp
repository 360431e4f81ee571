// Devices as session sources: the session registers its entries on the
// shared capture objects, which call them on their own threads (the entries
// only copy and queue); the main task's tick watches the objects. A window
// that closed or a camera that vanished ends the session; an audio capture
// that stopped ends a session that has nothing else, else only its sound.
#include "media/waudio_capture.h"
#include "media/wscreen_capture.h"
#include "media/wvideo_capture.h"
#include "media/wwindow_capture.h"
#include "runtime/sys_log.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_media_run.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_sua.h"

namespace {

void on_video(uint8_t* data, int len, int extra, void* user) {
  if (!data || len <= 0) return;  // an empty packet is no end marker
  rtc_metrics_capture_frame(static_cast<RTC_SUA*>(user));
  rtc_media_put_video(static_cast<RTC_SUA*>(user), data, len, 0);
}

void on_audio(uint8_t* data, int len, int samples, void* user) {
  if (!data || len <= 0) return;
  rtc_media_put_audio(static_cast<RTC_SUA*>(user), data, len, samples, 0);
}

// What a video part asks of its capture object beyond the common calls.
bool source_gone(CWScreenCapture*) { return false; }
bool source_gone(CWWindowCapture* cap) { return cap->isClosed() != 0; }
bool source_gone(CWVideoCapture* cap) { return cap->isDeviceLost(); }

// A new viewer of a running capture must not wait for the next key
// picture of the others.
void ask_key_picture(CWScreenCapture* cap) { cap->getEncoder()->forceKeyFrame(); }
void ask_key_picture(CWWindowCapture* cap) { cap->getEncoder()->forceKeyFrame(); }
void ask_key_picture(CWVideoCapture*) {}

const char* gone_text(CWScreenCapture*) { return "display lost"; }
const char* gone_text(CWWindowCapture*) { return "window closed"; }
const char* gone_text(CWVideoCapture*) { return "camera lost"; }

const char* video_fn(uint32_t flags) {
  if (flags & RTC_MEDIA_SCREEN) return "rtc_media_device_screen_send";
  if (flags & RTC_MEDIA_WINDOW) return "rtc_media_device_window_send";
  return "rtc_media_device_video_send";
}

template <class T>
bool video_start(RTC_SUA* sua, T* cap, const char* fn) {
  if (!cap) {
    log_print(HT_LOG_ERR, "%s, capture object is null\r\n", fn);
    return false;
  }
  cap->addCallback(on_video, sua);
  ask_key_picture(cap);
  if (cap->startCapture() != 0) return true;
  log_print(HT_LOG_ERR, "%s, sua idx=%u, start capture failed\r\n", fn, rtc_sua_index(sua));
  cap->delCallback(on_video, sua);
  return false;
}

template <class T>
void video_check(RTC_SUA* sua, T* cap, const char* fn) {
  if (!cap || !source_gone(cap)) return;
  log_print(HT_LOG_WARN, "%s, sua idx=%u, %s, the session ends\r\n", fn, rtc_sua_index(sua), gone_text(cap));
  rtc_sua_request_end(sua, SuaEnd::SourceEnded);
}

// Calls f with the session's video capture object, whatever its kind.
template <class F>
bool with_video(RTC_SUA* sua, F f) {
  uint32_t flags = sua->media_flags;
  if (flags & RTC_MEDIA_SCREEN) return f(sua->source.screen_capture.as<CWScreenCapture>());
  if (flags & RTC_MEDIA_WINDOW) return f(sua->source.window_capture.as<CWWindowCapture>());
  return f(sua->source.camera.as<CWVideoCapture>());
}

bool audio_start(RTC_SUA* sua) {
  const char* fn = "rtc_media_device_audio_send";
  CWAudioCapture* cap = sua->source.audio_capture.as<CWAudioCapture>();
  if (!cap) {
    log_print(HT_LOG_ERR, "%s, capture object is null\r\n", fn);
    return false;
  }
  cap->addCallback(on_audio, sua);
  if (cap->startCapture() != 0) return true;
  log_print(HT_LOG_ERR, "%s, sua idx=%u, start capture failed\r\n", fn, rtc_sua_index(sua));
  cap->delCallback(on_audio, sua);
  return false;
}

}  // namespace

bool rtc_media_devices_start(RTC_SUA* sua) {
  uint32_t flags = sua->media_flags;
  bool video = (flags & RTC_MEDIA_VIDEO) != 0;
  bool audio = (flags & RTC_MEDIA_AUDIO) != 0;
  sua->media.audio_alone = audio && !video;
  sua->media.audio_lost = 0;
  if (audio && !audio_start(sua)) {
    // Beside a video device the picture goes on without sound.
    if (!video) return false;
    sua->media.audio_lost = 1;
  }
  if (!video) return true;
  const char* fn = video_fn(flags);
  bool ok = with_video(sua, [&](auto* cap) { return video_start(sua, cap, fn); });
  if (!ok && audio && !sua->media.audio_lost) {
    CWAudioCapture* cap = sua->source.audio_capture.as<CWAudioCapture>();
    if (cap) cap->delCallback(on_audio, sua);
  }
  return ok;
}

void rtc_media_devices_stop(RTC_SUA* sua) {
  uint32_t flags = sua->media_flags;
  if (flags & RTC_MEDIA_VIDEO) {
    with_video(sua, [&](auto* cap) {
      if (cap) cap->delCallback(on_video, sua);
      return true;
    });
  }
  CWAudioCapture* cap = sua->source.audio_capture.as<CWAudioCapture>();
  if ((flags & RTC_MEDIA_AUDIO) && cap) cap->delCallback(on_audio, sua);
}

void rtc_media_devices_check(RTC_SUA* sua) {
  uint32_t flags = sua->media_flags;
  if (flags & RTC_MEDIA_VIDEO) {
    const char* fn = video_fn(flags);
    with_video(sua, [&](auto* cap) {
      video_check(sua, cap, fn);
      return true;
    });
  }
  CWAudioCapture* cap = sua->source.audio_capture.as<CWAudioCapture>();
  if (!(flags & RTC_MEDIA_AUDIO) || !cap || sua->media.audio_lost || cap->isCapturing()) return;
  log_print(HT_LOG_WARN, "%s, sua idx=%u, audio capture stopped\r\n", "rtc_media_device_audio_send",
            rtc_sua_index(sua));
  sua->media.audio_lost = 1;
  cap->delCallback(on_audio, sua);
  if (sua->media.audio_alone) rtc_sua_request_end(sua, SuaEnd::SourceEnded);
}
