// Lookups over the configuration: output rules by stream name, web users,
// and the signaling URL in use.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "runtime/sys_os.h"
#include "velocast/rtc_config.h"

// Answers questions about the loaded configuration without changing it. The output lookups find
// the application by name, then its first rule whose pattern fits the stream. They share
// find_output, so video and audio settings for a stream come from the same rule.
int rtc_output_pattern_match(const char* pattern, const char* stream) {
  if (!pattern || pattern[0] == '\0') return 1;
  if (!stream) return 0;
  if (pattern[0] == '*' && pattern[1] == '.') {
    // The dot stays in the suffix: "*.mp4" compares ".mp4", so "a.mp4" matches with 5 characters
    // against 4.
    const char* ext = pattern + 1;
    size_t elen = strlen(ext);
    size_t slen = strlen(stream);
    // The name must be longer than the suffix: ".mp4" alone is no file name.
    return slen > elen && strcmp(stream + slen - elen, ext) == 0;
  }
  return strstr(stream, pattern) != nullptr;
}

namespace {

const RTC_OUTPUT* find_output(const char* app, const char* stream) {
  if (!app) return nullptr;
  for (const RTC_APP* a = g_rtc_cfg.apps; a; a = a->next) {
    if (strcasecmp(a->name, app) != 0) continue;
    for (const RTC_OUTPUT* o = a->output; o; o = o->next) {
      if (rtc_output_pattern_match(o->url, stream)) return o;
    }
    // The first application with this name decides; a later one with the same name is not
    // searched.
    return nullptr;
  }
  return nullptr;
}

}  // namespace

int rtc_get_video_output(const char* app, const char* stream, RTC_VIDEO_PARAMS* out) {
  SysLock lock(rtc_config_lock());
  const RTC_OUTPUT* o = find_output(app, stream);
  if (!o || !out) return 0;
  *out = o->video;
  return 1;
}

int rtc_get_audio_output(const char* app, const char* stream, RTC_AUDIO_PARAMS* out) {
  SysLock lock(rtc_config_lock());
  const RTC_OUTPUT* o = find_output(app, stream);
  if (!o || !out) return 0;
  *out = o->audio;
  return 1;
}

int rtc_user_lookup(const char* username, int* need_auth, char* password, int size) {
  SysLock lock(rtc_config_lock());
  if (need_auth) *need_auth = (g_rtc_cfg.flags & RTC_CFG_NEED_AUTH) ? 1 : 0;
  if (!username || username[0] == '\0') return 0;
  for (const RTC_USER& u : g_rtc_cfg.users) {
    if (u.username[0] == '\0' || strcmp(u.username, username) != 0) continue;
    if (password && size > 0) snprintf(password, (size_t)size, "%s", u.password);
    return 1;
  }
  return 0;
}

const char* rtc_signal_url() {
  return g_rtc_cfg.wss_signal_server[0] ? g_rtc_cfg.wss_signal_server : g_rtc_cfg.ws_signal_server;
}
