// The sessions of one stream: how many watch it (the stream list) and the
// end of them all when their stream goes (a proxy removed at run time).
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"

namespace {

// "<app>/<stream>" of the session is key; the application without regard
// to case, as sessions find their application.
bool plays(const RTC_SUA* sua, const char* key) {
  const char* slash = strchr(key, '/');
  if (!slash) return false;
  size_t app_len = (size_t)(slash - key);
  return strlen(sua->app) == app_len && strncasecmp(sua->app, key, app_len) == 0 && strcmp(sua->stream, slash + 1) == 0;
}

bool live(const RTC_SUA* sua) {
  SuaPhase p = sua->get_phase();
  return p == SuaPhase::Setup || p == SuaPhase::Media;
}

}  // namespace

int rtc_sua_viewers(const char* key) {
  if (!key) return 0;
  int n = 0;
  SysLock lock(rtc_sua_lock());
  uint32_t cap = rtc_sua_capacity();
  for (uint32_t i = 0; i < cap; i++) {
    RTC_SUA* sua = rtc_sua_by_index(i);
    if (sua && live(sua) && plays(sua, key)) n++;
  }
  return n;
}

int rtc_sua_stream_video(const char* key, int* width, int* height) {
  if (!key) return 0;
  SysLock lock(rtc_sua_lock());
  uint32_t cap = rtc_sua_capacity();
  for (uint32_t i = 0; i < cap; i++) {
    RTC_SUA* sua = rtc_sua_by_index(i);
    if (!sua || sua->get_phase() != SuaPhase::Media || !plays(sua, key) || !(sua->media_flags & RTC_MEDIA_VIDEO))
      continue;
    *width = sua->video.width;
    *height = sua->video.height;
    return 1;
  }
  return 0;
}

int rtc_sua_end_proxy_sessions(const char* key, SuaEnd why) {
  if (!key) return 0;
  uint32_t slots[RTC_SUA_LIMIT];
  uint32_t serials[RTC_SUA_LIMIT];
  int n = 0;
  {
    // Under the session lock a record cannot pass to another session.
    SysLock lock(rtc_sua_lock());
    uint32_t cap = rtc_sua_capacity();
    for (uint32_t i = 0; i < cap; i++) {
      RTC_SUA* sua = rtc_sua_by_index(i);
      // A session still waiting for the source holds the proxy too.
      if (!sua || !live(sua) || !sua->source.proxy.get() || strcmp(sua->source.proxy.key(), key) != 0) continue;
      uint32_t none = 0;
      // A session already ending has its message posted.
      if (!sua->end_request.compare_exchange_strong(none, static_cast<uint32_t>(why))) continue;
      slots[n] = i;
      serials[n++] = sua->serial.load();
    }
  }
  // The serial keeps a message that comes late from ending the slot's next session.
  for (int i = 0; i < n; i++) {
    if (!rtc_post_msg_serial(RTC_MSG_STOP_SUA, slots[i], static_cast<uint32_t>(why), serials[i]))
      log_print(HT_LOG_WARN, "%s, main queue full, the request waits for the next message\r\n", __func__);
  }
  return n;
}
