// link: velocast
// The streamid a browser chooses: application, stream name, device parts and
// the stream parameters, applied to video and audio parameters and
// completed with the audio defaults.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/sys_log.h"
#include "velocast/rtc_media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_set_level(HT_LOG_FATAL);
  char text[512];
  if (size > sizeof(text) - 1) size = sizeof(text) - 1;
  memcpy(text, data, size);
  text[size] = '\0';

  RTC_STREAM_DESC d;
  rtc_media_parse_streamid(text, &d);
  RTC_VIDEO_PARAMS v = {0, 0, 0, 0.0, 0};
  RTC_AUDIO_PARAMS a = {0, 0, 0, 0};
  rtc_media_apply_video_params(d.params, &v);
  rtc_media_apply_audio_params(d.params, &a);
  rtc_media_audio_defaults(&a, size > 0 ? data[0] % 7 : 0, 44100, size > 1 ? data[1] % 9 : 2);
  // The whole text as one device part, as the grammar reads a second part.
  RTC_DEVICE_PART part;
  rtc_media_parse_device_part(text, (int)size, &part);
  return 0;
}
