// Whether a WHEP streamid names something to play, and whether a WHIP name
// is free.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "runtime/sys_os.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_proxy.h"
#include "velocast/rtc_publish.h"
#include "velocast/rtc_whip_session.h"

namespace {

// A media file in the working folder (the demuxer refuses other forms).
bool file_there(const char* name) {
  if (!name[0] || name[0] == '/' || strstr(name, "..")) return false;
  struct stat st;
  return stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int rtc_whip_stream_exists(const char* streamid) {
  RTC_STREAM_DESC d;
  rtc_media_parse_streamid(streamid, &d);
  {
    SysLock lock(rtc_config_lock());
    if (!rtc_media_find_app(d.app)) return 0;
  }
  char key[256];
  snprintf(key, sizeof(key), "%s/%s", d.app, d.stream);
  if (rtc_proxy_find(key, nullptr)) return 1;
  if (d.device) return 1;
  return file_there(d.stream);
}

int rtc_whip_name_taken(const char* key) { return rtc_publish_exists(key) || rtc_proxy_find(key, nullptr); }
