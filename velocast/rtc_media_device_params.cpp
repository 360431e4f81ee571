// Parameter completion of device sessions: the application's output rule,
// then the streamid's parameters, then the defaults.
#include <cstring>

#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"

namespace {

constexpr double RTC_DEVICE_DEFAULT_FPS = 25.0;

}  // namespace

void rtc_media_device_video_params(const RTC_SUA* sua, const char* params, RTC_VIDEO_PARAMS* v) {
  memset(v, 0, sizeof(*v));
  rtc_get_video_output(sua->app, sua->stream, v);
  rtc_media_apply_video_params(params, v);
  if (v->codec == 0) v->codec = RTC_VCODEC_H264;
  if (!(v->framerate > 0.0)) v->framerate = RTC_DEVICE_DEFAULT_FPS;
  if (v->width <= 0 || v->height <= 0) {
    v->width = 0;
    v->height = 0;
  }
}

void rtc_media_device_audio_params(const RTC_SUA* sua, const char* params, RTC_AUDIO_PARAMS* a) {
  memset(a, 0, sizeof(*a));
  rtc_get_audio_output(sua->app, sua->stream, a);
  rtc_media_apply_audio_params(params, a);
  rtc_media_audio_defaults(a, RTC_ACODEC_PCMU, 8000, 1);
}
