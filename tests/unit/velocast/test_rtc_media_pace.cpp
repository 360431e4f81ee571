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
