// Pacing of stored media to real time, and RTP timestamps from the wall
// clock.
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

uint32_t rtc_media_wallclock_ts(uint32_t rate) {
  sys_timeval tv;
  sys_os_gettimeofday(&tv);
  uint64_t frac = ((uint64_t)tv.tv_usec * rate + 500000) / 1000000;
  return (uint32_t)((uint64_t)tv.tv_sec * rate + frac);
}
