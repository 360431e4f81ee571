// link: velocast
// Device parts of a browser's streamid as the device openers read them: the
// number or name after the device word (a number after "=" as -l lists it),
// and the parameter completion of a device session with an output rule.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/sys_log.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_media_device_internal.h"
#include "velocast/rtc_sua.h"

namespace {

int by_name(const char* name) { return name[0] ? (unsigned char)name[0] % 9 : 0; }

void load_rule() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  static const char xml[] =
      "<config><application><name>myapp</name><output><url>screenlive</url>"
      "<video><width>1280</width><framerate>10</framerate></video><audio><codec>opus</codec></audio>"
      "</output></application></config>";
  rtc_read_config(xml, (int)sizeof(xml) - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_set_level(HT_LOG_FATAL);
  load_rule();
  char text[512];
  if (size > sizeof(text) - 1) size = sizeof(text) - 1;
  memcpy(text, data, size);
  text[size] = '\0';

  RTC_STREAM_DESC d;
  rtc_media_parse_streamid(text, &d);
  static RTC_SUA sua;
  snprintf(sua.app, sizeof(sua.app), "%s", d.app);
  snprintf(sua.stream, sizeof(sua.stream), "%s", d.stream);
  for (int i = 0; i < d.part_count; i++) {
    int index = rtc_device_part_index(&d.part[i], by_name);
    if (index < 0 || index > 999) __builtin_trap();
  }
  RTC_VIDEO_PARAMS v;
  RTC_AUDIO_PARAMS a;
  rtc_media_device_video_params(&sua, d.params, &v);
  rtc_media_device_audio_params(&sua, d.params, &a);
  if (v.codec == 0 || !(v.framerate > 0.0) || (v.width == 0) != (v.height == 0)) __builtin_trap();
  if (a.codec == 0 || a.channels < 1 || a.channels > 2) __builtin_trap();
  return 0;
}
