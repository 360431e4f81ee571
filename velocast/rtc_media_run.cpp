// Start and stop of a session's media, and what its pacer lane asks of it.
// What start did is recorded, and stop undoes exactly that in reverse:
// the source stops feeding the session, then the lane lets it go.
#include "runtime/sys_log.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_media_run.h"
#include "velocast/rtc_pacer.h"
#include "velocast/rtc_sua.h"

namespace {

enum : uint32_t {
  STARTED_PACER = 1u << 0,
  STARTED_FILE = 1u << 1,
  STARTED_PROXY = 1u << 2,
  STARTED_DEVICES = 1u << 3,
};

int on_send(void* user, const RTC_MEDIA_FRAME* frames, const int* media, int count, int64_t now_ns,
            RTC_TICK_BATCH* batch) {
  return rtc_media_send_tick(static_cast<RTC_SUA*>(user), frames, media, count, now_ns, batch);
}

void on_taken(void* user, int medium, uint32_t left) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(user);
  if (sua->media.started & STARTED_FILE) rtc_media_file_taken(sua, left);
}

// The file is over and all of it went out: the session ends with it.
void on_drained(void* user) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(user);
  log_print(HT_LOG_DBG, "%s, exit\r\n", "rtc_media_send_thread");
  rtc_sua_request_end(sua, SuaEnd::SourceEnded);
}

int64_t on_poll(void* user, int64_t now_ns) { return rtc_media_proxy_poll(static_cast<RTC_SUA*>(user), now_ns); }

void on_failed(void* user) { rtc_sua_request_end(static_cast<RTC_SUA*>(user), SuaEnd::SendFailed); }

const RTC_PACER_OPS kOps = {on_send, on_taken, on_drained, on_poll, on_failed};

}  // namespace

bool rtc_media_start(RTC_SUA* sua) {
  SuaMedia& m = sua->media;
  if (m.started) return true;
  m.paced.ops = &kOps;
  m.paced.user = sua;
  m.paced.framerate = sua->video.framerate;
  m.paced.samplerate = sua->audio.samplerate;
  m.live_limit = RTC_LIVE_QUEUE_SLOTS;
  if (!rtc_pacer_attach(&m.paced)) {
    log_print(HT_LOG_ERR, "%s, the pacer does not run\r\n", "rtc_media_send_thread");
    return false;
  }
  m.started |= STARTED_PACER;
  m.running.store(1);
  uint32_t flags = sua->media_flags;
  bool ok = false;
  if (flags & RTC_MEDIA_FILE) {
    ok = rtc_media_file_start(sua);
    if (ok) m.started |= STARTED_FILE;
  } else if (flags & RTC_MEDIA_PROXY) {
    ok = rtc_media_proxy_start(sua);
    if (ok) m.started |= STARTED_PROXY;
  } else if (flags & RTC_MEDIA_DEVICE) {
    ok = rtc_media_devices_start(sua);
    if (ok) m.started |= STARTED_DEVICES;
  } else {
    log_print(HT_LOG_ERR, "%s, pDemux object is null\r\n", "rtc_media_file_send");
  }
  if (!ok) rtc_media_stop(sua);
  return ok;
}

void rtc_media_stop(RTC_SUA* sua) {
  SuaMedia& m = sua->media;
  if (!m.started) return;
  m.running.store(0);
  if (m.started & STARTED_DEVICES) rtc_media_devices_stop(sua);
  if (m.started & STARTED_PROXY) rtc_media_proxy_stop(sua);
  if (m.started & STARTED_FILE) rtc_media_file_stop(sua);
  if (m.started & STARTED_PACER) rtc_pacer_detach(&m.paced);
  m.paced.ring[RTC_PACED_VIDEO].clear();
  m.paced.ring[RTC_PACED_AUDIO].clear();
  if (sua->media_flags & RTC_MEDIA_VIDEO) log_print(HT_LOG_DBG, "%s, exit\r\n", "rtc_media_video_thread");
  if (sua->media_flags & RTC_MEDIA_AUDIO) log_print(HT_LOG_DBG, "%s, exit\r\n", "rtc_media_audio_thread");
  if (!m.paced.stopped) log_print(HT_LOG_DBG, "%s, exit\r\n", "rtc_media_send_thread");
  m.started = 0;
}

void rtc_media_check(RTC_SUA* sua) {
  if (sua->media.started & STARTED_DEVICES) rtc_media_devices_check(sua);
}
