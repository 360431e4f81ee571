// The two sender threads of a session: they take frames from the session's
// queues, stamp them, hand them to the RTP sender and pace stored media to
// real time on absolute deadlines. A failed send stops the session through
// the main task.
#include <cstdlib>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_snapshot.h"
#include "velocast/rtc_sua.h"

namespace {

bool media_running(RTC_SUA* sua) {
  return (sua->flags.load() & RTC_SUA_MEDIA_RUNNING) != 0;
}

void stop_session(RTC_SUA* sua) { rtc_sua_request_end(sua, SuaEnd::SendFailed); }

int send_video(RTC_SUA* sua, const RTC_MEDIA_FRAME* f) {
  if (sua->video.codec != RTC_VCODEC_H264) return -1;
  rtc_snapshot_keep(sua, f->data, (int)f->len);
  return rtp_send_h264(&sua->rtp, f->data, (int)f->len, rtc_media_wallclock_ts(90000));
}

// With a known sample count the timestamp advances by it, so 960 samples add 960 and wrap modulo
// 2^32. Without one it comes from the wall clock, and later counted frames continue from there.
int send_audio(RTC_SUA* sua, const RTC_MEDIA_FRAME* f) {
  uint32_t ts;
  if (f->samples < 1)
    ts = rtc_media_wallclock_ts((uint32_t)sua->audio.samplerate);
  else
    ts = sua->audio_ts + (uint32_t)f->samples;
  sua->audio_ts = ts;
  int codec = sua->audio.codec;
  if (codec != RTC_ACODEC_PCMA && codec != RTC_ACODEC_PCMU && codec != RTC_ACODEC_OPUS) return -1;
  return rtp_send_audio(&sua->rtp, f->data, (int)f->len, ts);
}

// Runs one sender: video or audio.
void sender_loop(RTC_SUA* sua, bool video) {
  HQUEUE* q = video ? sua->video_queue : sua->audio_queue;
  const char* name = video ? "rtc_media_video_thread" : "rtc_media_audio_thread";
  RTC_SCHEDULE pace = {0, 0};
  while (media_running(sua)) {
    RTC_MEDIA_FRAME f;
    if (!hqBufGet(q, &f)) {
      log_print(HT_LOG_ERR, "%s, hqBufGet failed\r\n", name);
      break;
    }
    if (!f.data || f.len == 0) break;  // end marker
    int ret = video ? send_video(sua, &f) : send_audio(sua, &f);
    free(f.alloc);
    rtc_metrics_sent(sua, video);
    if (video && ret >= 0 && !sua->times.first_video) {
      sua->times.first_video = sys_os_get_us();
      rtc_metrics_first_frame(sua);
      rtc_sua_log_times(sua);
    }
    if (ret < 0) {
      stop_session(sua);
      break;
    }
    if (!f.pace) continue;
    int64_t frame_ns = video ? rtc_pace_video_ns(sua->video.framerate) : rtc_pace_audio_ns(sua->audio.samplerate, f.samples);
    if (frame_ns > 0) rtc_pace_sleep_until(rtc_pace_next(&pace, frame_ns, rtc_pace_now_ns()));
  }
  rtc_media_clear_queue(q);
  log_print(HT_LOG_DBG, "%s, exit\r\n", name);
}

}  // namespace

void* rtc_media_video_thread(void* arg) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(arg);
  sender_loop(sua, true);
  // Must stay the last access to the session: once this is 0, rtc_media_stop_sender goes on to
  // delete the queue.
  __atomic_store_n(&sua->video_tid, 0, __ATOMIC_SEQ_CST);
  return nullptr;
}

void* rtc_media_audio_thread(void* arg) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(arg);
  sender_loop(sua, false);
  // Last for the same reason as in the video thread.
  __atomic_store_n(&sua->audio_tid, 0, __ATOMIC_SEQ_CST);
  return nullptr;
}
