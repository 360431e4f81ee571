// FFmpeg's log messages, forwarded to the program's log at mapped levels.
extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>

#include "runtime/sys_log.h"
#include "velocast/rtc_ffmpeg_log.h"

namespace {

// Formats an FFmpeg message and writes it to the program's log at the matching level, once
// rtc_ffmpeg_log_init has installed it as the callback.
void ffmpeg_log_callback(void* avcl, int level, const char* fmt, va_list vl) {
  // A custom callback has to filter by level itself, and higher numbers mean more detail. At the
  // quiet level even panic messages stop here.
  if (level > av_log_get_level()) return;
  char buf[4096];
  vsnprintf(buf, sizeof(buf), fmt, vl);
  log_print(rtc_ffmpeg_log_level(level), "%s", buf);
}

}  // namespace

int rtc_ffmpeg_log_level(int av_level) {
  switch (av_level) {
    case AV_LOG_VERBOSE:
    case AV_LOG_TRACE:
      return HT_LOG_TRC;
    case AV_LOG_DEBUG:
      return HT_LOG_DBG;
    case AV_LOG_INFO:
      return HT_LOG_INFO;
    case AV_LOG_WARNING:
      return HT_LOG_WARN;
    case AV_LOG_ERROR:
      return HT_LOG_ERR;
    case AV_LOG_PANIC:
    case AV_LOG_FATAL:
      return HT_LOG_FATAL;
    default:
      return HT_LOG_INFO;
  }
}

void rtc_ffmpeg_log_init() {
  av_log_set_callback(ffmpeg_log_callback);
  av_log_set_level(AV_LOG_QUIET);
}
