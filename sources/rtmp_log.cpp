// Routing of librtmp's messages into the log.
#include "sources/rtmp_log.h"

#include <librtmp/log.h>

#include <cstdarg>
#include <cstdio>

#include "runtime/sys_log.h"
#include "sources/url_mask.h"

namespace {

int level_of(int rtmp_level) {
  switch (rtmp_level) {
    case RTMP_LOGCRIT:
    case RTMP_LOGERROR:
      return HT_LOG_ERR;
    case RTMP_LOGWARNING:
      return HT_LOG_WARN;
    case RTMP_LOGINFO:
      return HT_LOG_INFO;
    case RTMP_LOGDEBUG:
      return HT_LOG_DBG;
    default:
      return HT_LOG_TRC;
  }
}

RTMP_LogLevel rtmp_level_of(int level) {
  if (level <= HT_LOG_TRC) return RTMP_LOGDEBUG2;
  if (level <= HT_LOG_DBG) return RTMP_LOGDEBUG;
  if (level <= HT_LOG_INFO) return RTMP_LOGINFO;
  if (level <= HT_LOG_WARN) return RTMP_LOGWARNING;
  return RTMP_LOGERROR;
}

void on_rtmp_log(int level, const char* fmt, va_list args) {
  char text[URL_MASK_SIZE];
  vsnprintf(text, sizeof(text), fmt, args);
  log_print(level_of(level), "%s, %s\r\n", "librtmp", MaskedUrl(text).c_str());
}

}  // namespace

void rtmp_log_init() {
  // librtmp reads its level without a lock: set once, before any handle.
  static bool installed = [] {
    RTMP_LogSetCallback(on_rtmp_log);
    RTMP_LogSetLevel(rtmp_level_of(log_get_level()));
    return true;
  }();
  (void)installed;
}
