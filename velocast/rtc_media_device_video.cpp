// A camera as a session source: one shared capture object per camera
// index, held by every session that streams it.
#include <cstdio>
#include <cstdlib>

#include "media/waudio_capture.h"
#include "media/wvideo_capture.h"
#include "runtime/sys_log.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_media_device_internal.h"
#include "velocast/rtc_sua.h"

namespace {

constexpr const char* FN = "rtc_media_device_video_init";

void free_camera(void* object, const char* key) { static_cast<CWVideoCapture*>(object)->freeInstance(atoi(key)); }

}  // namespace

int rtc_media_device_video_init(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params) {
  if (!rtc_device_part_free(sua, RTC_MEDIA_VIDEO, FN)) return 0;
  int index = rtc_device_part_index(part, CWVideoCapture::getDeviceIndex);
  int count = CWAudioCapture::getDeviceNums(CAPTURE_KIND_VIDEO);
  if (index >= count) {
    log_print(HT_LOG_ERR, "%s, index=%d, device nums=%d\r\n", FN, index, count);
    return 0;
  }
  RTC_VIDEO_PARAMS v;
  rtc_media_device_video_params(sua, params, &v);
  CWVideoCapture* cap = CWVideoCapture::getInstance(index);
  if (!cap) {
    log_print(HT_LOG_ERR, "%s, get video capture object failed\r\n", FN);
    return 0;
  }
  if (!cap->initCapture(v.codec, v.width, v.height, v.framerate, v.bitrate)) {
    log_print(HT_LOG_ERR, "%s, init video capture failed\r\n", FN);
    cap->freeInstance(index);
    return 0;
  }
  char key[16];
  snprintf(key, sizeof(key), "%d", index);
  sua->source.camera.take(cap, free_camera, key);
  sua->video_index = (uint8_t)index;
  if (v.width == 0 || v.height == 0) {
    v.width = cap->getWidth();
    v.height = cap->getHeight();
  }
  // The camera runs at the rate its driver settled on.
  if (cap->getFramerate() > 0.0) v.framerate = cap->getFramerate();
  sua->video = v;
  sua->media_flags |= RTC_MEDIA_VIDEO | RTC_MEDIA_DEVICE;
  log_print(HT_LOG_INFO, "%s, camera %d, %dx%d at %.2f fps, %s, capture %p\r\n", FN, index, v.width, v.height,
            v.framerate, cap->isDecoding() ? "decoded and encoded" : (cap->isEncoding() ? "encoded" : "passed through"),
            (void*)cap);
  return 1;
}
