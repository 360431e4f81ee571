// A monitor as a session source: one shared capture object per monitor
// index, held by every session that shows it.
#include <cstdio>
#include <cstdlib>

#include "media/waudio_capture.h"
#include "media/wscreen_capture.h"
#include "runtime/sys_log.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_media_device_internal.h"
#include "velocast/rtc_sua.h"

namespace {

constexpr const char* FN = "rtc_media_device_screen_init";

// Given back at release, after the session's media threads ended.
void free_screen(void* object, const char* key) {
  static_cast<CWScreenCapture*>(object)->freeInstance(atoi(key));
}

}  // namespace

int rtc_media_device_screen_init(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params) {
  if (!rtc_device_part_free(sua, RTC_MEDIA_VIDEO, FN)) return 0;
  int index = part->index;
  int count = CWAudioCapture::getDeviceNums(CAPTURE_KIND_MONITOR);
  if (index >= count) {
    log_print(HT_LOG_ERR, "%s, index=%d, device nums=%d\r\n", FN, index, count);
    return 0;
  }
  RTC_VIDEO_PARAMS v;
  rtc_media_device_video_params(sua, params, &v);
  CWScreenCapture* cap = CWScreenCapture::getInstance(index);
  if (!cap) {
    log_print(HT_LOG_ERR, "%s, get screen capture object failed\r\n", FN);
    return 0;
  }
  if (!cap->initCapture(v.codec, v.width, v.height, v.framerate, v.bitrate)) {
    log_print(HT_LOG_ERR, "%s, init screen capture failed\r\n", FN);
    cap->freeInstance(index);
    return 0;
  }
  CVideoEncoder* enc = cap->getEncoder();
  enc->setKeyInterval(RTC_DEVICE_KEY_INTERVAL_MS);
  char key[16];
  snprintf(key, sizeof(key), "%d", index);
  sua->source.screen_capture.take(cap, free_screen, key);
  sua->video_index = (uint8_t)index;
  sua->video = v;
  rtc_device_take_video(sua, enc->getParams());
  sua->media_flags |= RTC_MEDIA_VIDEO | RTC_MEDIA_DEVICE | RTC_MEDIA_SCREEN;
  log_print(HT_LOG_INFO, "%s, monitor %d, %dx%d at %.2f fps, capture %p, encoder %p, pictures from %s\r\n", FN,
            index, sua->video.width, sua->video.height, sua->video.framerate, (void*)cap, (void*)enc,
            cap->usesLibrary() ? "libframegrab.so" : "the paced thread");
  return 1;
}
