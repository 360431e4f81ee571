// The device loops of a session: register on the shared capture objects,
// start them, and watch them while media runs. The capture objects call the
// session's entries on their own threads; those only copy and queue.
#include "media/waudio_capture.h"
#include "media/wscreen_capture.h"
#include "media/wvideo_capture.h"
#include "media/wwindow_capture.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "runtime/sys_thread.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_sua.h"

namespace {

bool media_running(RTC_SUA* sua) { return (sua->flags.load() & RTC_SUA_MEDIA_RUNNING) != 0; }

void on_video(uint8_t* data, int len, int extra, void* user) {
  if (!data || len <= 0) return;  // an empty packet is no end marker
  rtc_metrics_capture_frame(static_cast<RTC_SUA*>(user));
  rtc_media_put_video(static_cast<RTC_SUA*>(user), data, len, 0);
}

void on_audio(uint8_t* data, int len, int samples, void* user) {
  if (!data || len <= 0) return;
  rtc_media_put_audio(static_cast<RTC_SUA*>(user), data, len, samples, 0);
}

// What a video loop asks of its capture object beyond the common calls.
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

template <class T>
void video_loop(RTC_SUA* sua, T* cap, const char* fn) {
  if (!cap) {
    log_print(HT_LOG_ERR, "%s, capture object is null\r\n", fn);
    return;
  }
  if (!rtc_media_start_sender(sua, 1, RTC_LIVE_QUEUE_SLOTS, 0)) {
    rtc_sua_request_end(sua, SuaEnd::SendFailed);
    return;
  }
  cap->addCallback(on_video, sua);
  ask_key_picture(cap);
  bool started = cap->startCapture() != 0;
  if (!started) {
    log_print(HT_LOG_ERR, "%s, sua idx=%u, start capture failed\r\n", fn, rtc_sua_index(sua));
    rtc_sua_request_end(sua, SuaEnd::SourceEnded);
  }
  while (started && media_running(sua)) {
    if (source_gone(cap)) {
      log_print(HT_LOG_WARN, "%s, sua idx=%u, %s, the session ends\r\n", fn, rtc_sua_index(sua), gone_text(cap));
      rtc_sua_request_end(sua, SuaEnd::SourceEnded);
      break;
    }
    sys_os_sleep_ms(RTC_DEVICE_POLL_MS);
  }
  cap->delCallback(on_video, sua);
  rtc_media_stop_sender(sua, 1);
}

void* device_audio_thread(void* arg) {
  rtc_media_device_audio_send(static_cast<RTC_SUA*>(arg));
  return nullptr;
}

void run_video_loop(RTC_SUA* sua) {
  uint32_t flags = sua->media_flags;
  if (flags & RTC_MEDIA_SCREEN)
    rtc_media_device_screen_send(sua);
  else if (flags & RTC_MEDIA_WINDOW)
    rtc_media_device_window_send(sua);
  else
    rtc_media_device_video_send(sua);
}

}  // namespace

void rtc_media_device_screen_send(RTC_SUA* sua) {
  video_loop(sua, sua->source.screen_capture.as<CWScreenCapture>(), "rtc_media_device_screen_send");
}

void rtc_media_device_window_send(RTC_SUA* sua) {
  video_loop(sua, sua->source.window_capture.as<CWWindowCapture>(), "rtc_media_device_window_send");
}

void rtc_media_device_video_send(RTC_SUA* sua) {
  video_loop(sua, sua->source.camera.as<CWVideoCapture>(), "rtc_media_device_video_send");
}

void rtc_media_device_audio_send(RTC_SUA* sua) {
  const char* fn = "rtc_media_device_audio_send";
  CWAudioCapture* cap = sua->source.audio_capture.as<CWAudioCapture>();
  if (!cap) {
    log_print(HT_LOG_ERR, "%s, capture object is null\r\n", fn);
    return;
  }
  bool alone = !(sua->media_flags & RTC_MEDIA_VIDEO);
  if (!rtc_media_start_sender(sua, 0, RTC_LIVE_QUEUE_SLOTS, 0)) {
    if (alone) rtc_sua_request_end(sua, SuaEnd::SendFailed);
    return;
  }
  cap->addCallback(on_audio, sua);
  bool started = cap->startCapture() != 0;
  if (!started) log_print(HT_LOG_ERR, "%s, sua idx=%u, start capture failed\r\n", fn, rtc_sua_index(sua));
  while (started && media_running(sua)) {
    if (!cap->isCapturing()) {
      log_print(HT_LOG_WARN, "%s, sua idx=%u, audio capture stopped\r\n", fn, rtc_sua_index(sua));
      started = false;
      break;
    }
    sys_os_sleep_ms(RTC_DEVICE_POLL_MS);
  }
  cap->delCallback(on_audio, sua);
  rtc_media_stop_sender(sua, 0);
  // Beside a video device the picture goes on without sound.
  if (!started && alone) rtc_sua_request_end(sua, SuaEnd::SourceEnded);
}

void rtc_media_device_send(RTC_SUA* sua) {
  uint32_t flags = sua->media_flags;
  bool video = (flags & RTC_MEDIA_VIDEO) != 0;
  bool audio = (flags & RTC_MEDIA_AUDIO) != 0;
  if (!video) {
    if (audio) rtc_media_device_audio_send(sua);
    return;
  }
  SysThread audio_loop;
  if (audio && !audio_loop.start(device_audio_thread, sua))
    log_print(HT_LOG_ERR, "%s, create audio thread failed\r\n", "rtc_media_device_send");
  run_video_loop(sua);
  // The audio loop ends when media stops running.
  while (!audio_loop.join(RTC_DEVICE_POLL_MS)) {
  }
}
