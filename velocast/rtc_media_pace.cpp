// Pacing of stored media to real time, and RTP timestamps from the wall
// clock.
#include <time.h>

#include <cerrno>

#include "runtime/sys_os.h"
#include "velocast/rtc_media.h"

uint32_t rtc_pace_video(RTC_PACE* p, double framerate, uint32_t now_ms) {
  if (framerate <= 0.0) framerate = 25.0;
  int64_t frame_us = (int64_t)(1000000.0 / framerate);
  uint32_t sleep_ms = 0;
  if (!p->started) {
    p->started = 1;
    p->value_us = frame_us;
    sleep_ms = (uint32_t)(frame_us / 1000);
  } else {
    // The frame time, less what passed since the last frame beyond the
    // sleep: the work of sending and waiting in the queue.
    int64_t d = frame_us + p->value_us - (int64_t)(uint32_t)(now_ms - p->prev_ms) * 1000;
    if (d < 1000) {
      p->value_us = 0;
    } else {
      sleep_ms = (uint32_t)(d / 1000);
      p->value_us = d;
    }
  }
  p->prev_ms = now_ms;
  return sleep_ms;
}

uint32_t rtc_pace_audio(RTC_PACE* p, int samplerate, int samples, uint32_t now_ms) {
  if (samplerate <= 0 || samples <= 0) return 0;
  // Exact in 64 bits: 1,000,000 / 48000 is not a whole number.
  int64_t frame_us = (int64_t)samples * 1000000 / samplerate;
  if (!p->started) {
    p->started = 1;
    p->value_us = frame_us;
  } else {
    p->value_us += frame_us - (int64_t)(uint32_t)(now_ms - p->prev_ms) * 1000;
    if (p->value_us < 1000) p->value_us = 0;
  }
  p->prev_ms = now_ms;
  return p->value_us > 0 ? (uint32_t)(p->value_us / 1000) : 0;
}

int64_t rtc_pace_video_ns(double framerate) {
  if (framerate <= 0.0) framerate = 25.0;
  return (int64_t)(1e9 / framerate);
}

int64_t rtc_pace_audio_ns(int samplerate, int samples) {
  if (samplerate <= 0 || samples <= 0) return 0;
  return (int64_t)samples * 1000000000 / samplerate;
}

int64_t rtc_pace_next(RTC_SCHEDULE* s, int64_t frame_ns, int64_t now_ns) {
  if (!s->started) {
    s->started = 1;
    s->due_ns = now_ns + frame_ns;
    return s->due_ns;
  }
  s->due_ns += frame_ns;
  int64_t late = frame_ns > RTC_PACE_MAX_LATE_NS ? frame_ns : RTC_PACE_MAX_LATE_NS;
  if (s->due_ns < now_ns - late) s->due_ns = now_ns;  // too far behind: no burst
  return s->due_ns;
}

int64_t rtc_pace_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void rtc_pace_sleep_until(int64_t due_ns) {
  if (due_ns <= 0) return;
  timespec ts{(time_t)(due_ns / 1000000000), (long)(due_ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

uint32_t rtc_media_wallclock_ts(uint32_t rate) {
  sys_timeval tv;
  sys_os_gettimeofday(&tv);
  uint64_t frac = ((uint64_t)tv.tv_usec * rate + 500000) / 1000000;
  return (uint32_t)((uint64_t)tv.tv_sec * rate + frac);
}
