// link: velocast
// The configuration reader on arbitrary text, then the lookups over what it
// read.
#include <cstddef>
#include <cstdint>

#include "runtime/sys_log.h"
#include "velocast/rtc_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_set_level(HT_LOG_FATAL);
  // The configuration is global, so entries from an earlier input would otherwise mix with this
  // one.
  rtc_config_clear();
  if (size > 1 << 20) return 0;
  // The bytes carry no terminating NUL, so the reader has to stop at size.
  if (rtc_read_config((const char*)data, (int)size)) {
    for (const RTC_APP* a = g_rtc_cfg.apps; a; a = a->next) {
      RTC_VIDEO_PARAMS v = {};
      RTC_AUDIO_PARAMS au = {};
      rtc_get_video_output(a->name, "clip.mp4", &v);
      rtc_get_audio_output(a->name, "screenlive", &au);
      for (const RTC_OUTPUT* o = a->output; o; o = o->next) rtc_output_pattern_match(o->url, a->name);
    }
    int need = 0;
    char pw[32];
    for (const RTC_USER& u : g_rtc_cfg.users) rtc_user_lookup(u.username, &need, pw, sizeof(pw));
    rtc_signal_url();
  }
  // Reached after a failed read as well, which drops whatever was stored before the error.
  rtc_config_clear();
  return 0;
}
