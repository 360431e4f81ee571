// Capture devices as session sources. The capture objects are not wired in
// yet: their openers fail with a log line, so a session for a device stream
// is not created.
#include "runtime/sys_log.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"

namespace {

int not_available(const char* opener) {
  log_print(HT_LOG_ERR, "%s, capture not available\r\n", opener);
  return 0;
}

}  // namespace

int rtc_media_device_screen_init(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params) {
  return not_available("rtc_media_device_screen_init");
}

int rtc_media_device_video_init(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params) {
  return not_available("rtc_media_device_video_init");
}

int rtc_media_device_audio_init(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params) {
  return not_available("rtc_media_device_audio_init");
}

int rtc_media_device_window_init(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params) {
  return not_available("rtc_media_device_window_init");
}

void rtc_media_device_send(RTC_SUA* sua) {
  log_print(HT_LOG_ERR, "%s, capture object is null\r\n", "rtc_media_device_send");
}
