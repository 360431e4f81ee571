/*
 * Checks how FFmpeg log levels map to the program's own and that messages reach its log only when
 * FFmpeg's current level admits them.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "runtime/sys_log.h"
#include "tests/unit/common/test_util.h"
#include "velocast/rtc_ffmpeg_log.h"

namespace {

TEST(FfmpegLog, LevelMapping) {
  // The last two rows, 7 and -8, are not among the mapped levels and fall back to INFO.
  const struct {
    int av;
    int log;
  } cases[] = {{AV_LOG_VERBOSE, HT_LOG_TRC}, {AV_LOG_TRACE, HT_LOG_TRC}, {AV_LOG_DEBUG, HT_LOG_DBG},
               {AV_LOG_INFO, HT_LOG_INFO},   {AV_LOG_WARNING, HT_LOG_WARN}, {AV_LOG_ERROR, HT_LOG_ERR},
               {AV_LOG_PANIC, HT_LOG_FATAL}, {AV_LOG_FATAL, HT_LOG_FATAL},  {7, HT_LOG_INFO},
               {-8, HT_LOG_INFO}};
  for (const auto& c : cases) EXPECT_EQ(c.log, rtc_ffmpeg_log_level(c.av)) << c.av;
}

TEST(FfmpegLog, QuietForwardsNothingAndLevelsAboveTheCurrentAreDropped) {
  LogCapture log;
  rtc_ffmpeg_log_init();
  EXPECT_EQ(AV_LOG_QUIET, av_log_get_level());
  av_log(nullptr, AV_LOG_PANIC, "panic while quiet\n");
  // Initialisation leaves FFmpeg quiet, so forwarding needs a level set afterwards. The level is
  // process-wide, hence the return to quiet below.
  av_log_set_level(AV_LOG_WARNING);
  av_log(nullptr, AV_LOG_ERROR, "an error %d\n", 7);
  av_log(nullptr, AV_LOG_INFO, "too chatty\n");
  av_log_set_level(AV_LOG_QUIET);
  EXPECT_FALSE(log.contains("panic while quiet"));
  EXPECT_TRUE(log.contains("[ERROR] an error 7\n"));
  EXPECT_FALSE(log.contains("too chatty"));
}

}  // namespace
