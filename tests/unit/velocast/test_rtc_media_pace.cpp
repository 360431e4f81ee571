// Pacing arithmetic of the sender threads and the wall-clock timestamps.
#include <gtest/gtest.h>

#include "runtime/sys_os.h"
#include "velocast/rtc_media.h"

namespace {

struct Step {
  uint32_t now_ms;  // tick at which the frame was sent
  uint32_t sleep_ms;
};

TEST(PaceTest, VideoKeepsTheFrameRate) {
  // 25 fps: 40 ms a frame. The time spent between frames beyond the last
  // sleep comes off the next sleep; a frame later than a whole frame time
  // sends at once and starts afresh.
  const Step steps[] = {
      {1000, 40},  // first frame: one frame time
      {1040, 40},  // on time
      {1085, 35},  // 5 ms of work
      {1120, 40},
      {1200, 0},   // 40 ms late: no sleep, the debt is dropped
      {1205, 35},
      {1240, 40},
  };
  RTC_PACE p = {0, 0, 0};
  for (const auto& s : steps) EXPECT_EQ(s.sleep_ms, rtc_pace_video(&p, 25.0, s.now_ms)) << s.now_ms;
}

TEST(PaceTest, VideoFrameRates) {
  const struct {
    double fps;
    uint32_t first;
  } cases[] = {{25.0, 40}, {30.0, 33}, {29.97, 33}, {60.0, 16}, {1.0, 1000}, {0.0, 40}};
  for (const auto& c : cases) {
    RTC_PACE p = {0, 0, 0};
    EXPECT_EQ(c.first, rtc_pace_video(&p, c.fps, 5)) << c.fps;
  }
}

TEST(PaceTest, VideoTickWraps) {
  RTC_PACE p = {0, 0, 0};
  rtc_pace_video(&p, 25.0, 0xFFFFFFF0u);
  EXPECT_EQ(40u, rtc_pace_video(&p, 25.0, 0xFFFFFFF0u + 40));  // wraps to 0x18
}

TEST(PaceTest, AudioRunningSum) {
  // Opus: 960 samples at 48000 Hz are exactly 20 ms.
  const Step steps[] = {
      {0, 20},     // first frame: its own length
      {20, 20},    // on time
      {45, 15},    // 5 ms of work
      {60, 20},
      {130, 0},    // 50 ms late: the sum drops to 0
      {135, 15},
      {150, 20},
  };
  RTC_PACE p = {0, 0, 0};
  for (const auto& s : steps) EXPECT_EQ(s.sleep_ms, rtc_pace_audio(&p, 48000, 960, s.now_ms)) << s.now_ms;
}

TEST(PaceTest, AudioFrameDurationIsExact) {
  // 100 frames of 1024 samples at 44100 Hz are 2321.995 ms; sent back to
  // back at the times slept, the sum of the sleeps stays within a tick of it.
  RTC_PACE p = {0, 0, 0};
  uint32_t now = 0;
  for (int i = 0; i < 100; i++) now += rtc_pace_audio(&p, 44100, 1024, now);
  EXPECT_NEAR(2322, (int)now, 2);
  // G.711: 160 samples at 8000 Hz, 20 ms.
  RTC_PACE g = {0, 0, 0};
  EXPECT_EQ(20u, rtc_pace_audio(&g, 8000, 160, 0));
}

TEST(PaceTest, AudioWithoutSamplesIsNotPaced) {
  RTC_PACE p = {0, 0, 0};
  EXPECT_EQ(0u, rtc_pace_audio(&p, 8000, 0, 10));
  EXPECT_EQ(0, p.started);
}

constexpr int64_t kMs = 1000000;

TEST(ScheduleTest, DeadlinesFollowTheFirstFrameWithoutDrift) {
  // 25 fps: each frame is due 40 ms after the one before, whenever the
  // sender got to send it, so work done between frames never adds up.
  RTC_SCHEDULE s = {0, 0};
  const struct {
    int64_t sent_ms;  // when the frame went out
    int64_t due_ms;   // when the next one is due
  } steps[] = {
      {1000, 1040},  // first frame: one frame time from now
      {1041, 1080},  // a millisecond late: the next keeps its time
      {1085, 1120},  // 5 ms of work
      {1150, 1160},  // 30 ms late: caught up, not shifted
      {1160, 1200},
  };
  for (const auto& st : steps) EXPECT_EQ(st.due_ms * kMs, rtc_pace_next(&s, 40 * kMs, st.sent_ms * kMs)) << st.sent_ms;
}

TEST(ScheduleTest, FarBehindStartsAfresh) {
  // More than RTC_PACE_MAX_LATE_NS (or a frame time, if longer) behind: the
  // next frame goes at once and the schedule counts on from there.
  RTC_SCHEDULE s = {0, 0};
  rtc_pace_next(&s, 20 * kMs, 0);                                      // due 20
  EXPECT_EQ(40 * kMs, rtc_pace_next(&s, 20 * kMs, 90 * kMs));         // 50 ms late: catches up
  EXPECT_EQ(400 * kMs, rtc_pace_next(&s, 20 * kMs, 400 * kMs));       // 360 ms late: now
  EXPECT_EQ(420 * kMs, rtc_pace_next(&s, 20 * kMs, 401 * kMs));
  RTC_SCHEDULE slow = {0, 0};
  rtc_pace_next(&slow, 1000 * kMs, 0);                                    // 1 fps, due at 1 s
  EXPECT_EQ(2000 * kMs, rtc_pace_next(&slow, 1000 * kMs, 1900 * kMs));  // 900 ms late: within a frame
}

TEST(ScheduleTest, FrameLengths) {
  EXPECT_EQ(40 * kMs, rtc_pace_video_ns(25.0));
  EXPECT_EQ(40 * kMs, rtc_pace_video_ns(0.0));
  EXPECT_EQ(33366700, rtc_pace_video_ns(29.97));
  EXPECT_EQ(20 * kMs, rtc_pace_audio_ns(48000, 960));
  EXPECT_EQ(20 * kMs, rtc_pace_audio_ns(8000, 160));
  EXPECT_EQ(23219954, rtc_pace_audio_ns(44100, 1024));  // exact to the nanosecond, not rounded to ms
  EXPECT_EQ(0, rtc_pace_audio_ns(0, 960));
  EXPECT_EQ(0, rtc_pace_audio_ns(48000, 0));
}

TEST(ScheduleTest, SleepEndsAtTheDeadlineNotBefore) {
  int64_t due = rtc_pace_now_ns() + 15 * kMs;
  rtc_pace_sleep_until(due);
  EXPECT_GE(rtc_pace_now_ns(), due);
  int64_t before = rtc_pace_now_ns();
  rtc_pace_sleep_until(before - 50 * kMs);  // past: returns at once
  rtc_pace_sleep_until(0);
  EXPECT_GE(rtc_pace_now_ns(), before);
}

TEST(PaceTest, WallClockTimestamps) {
  sys_timeval tv;
  sys_os_gettimeofday(&tv);
  uint32_t expect = (uint32_t)((uint64_t)tv.tv_sec * 90000 + ((uint64_t)tv.tv_usec * 90000 + 500000) / 1000000);
  uint32_t ts = rtc_media_wallclock_ts(90000);
  EXPECT_LT((uint32_t)(ts - expect), 90000u);  // within a second, not before
  sys_os_sleep_ms(100);
  uint32_t later = rtc_media_wallclock_ts(90000);
  EXPECT_NEAR(9000.0, (double)(uint32_t)(later - ts), 4500.0);
}

}  // namespace
