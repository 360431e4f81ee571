// An application window as a session source: one shared capture object per
// title, held by every session that shows it.
#include <cstdio>

#include "media/wwindow_capture.h"
#include "runtime/sys_log.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_media_device_internal.h"
#include "velocast/rtc_sua.h"

namespace {

constexpr const char* FN = "rtc_media_device_window_init";

void free_window(void* object, const char* key) { static_cast<CWWindowCapture*>(object)->freeInstance(key); }

}  // namespace

int rtc_media_device_window_init(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params) {
  if (!rtc_device_part_free(sua, RTC_MEDIA_VIDEO, FN)) return 0;
  const char* title = part->name;
  RTC_VIDEO_PARAMS v;
  rtc_media_device_video_params(sua, params, &v);
  CWWindowCapture* cap = CWWindowCapture::getInstance(title);
  if (!cap) {
    log_print(HT_LOG_ERR, "%s, get window capture object failed\r\n", FN);
    return 0;
  }
  // A shared object whose window closed is on its way out with its sessions.
  if (!cap->initCapture(v.codec, v.width, v.height, v.framerate, v.bitrate) || cap->isClosed()) {
    log_print(HT_LOG_ERR, "%s, init window capture failed\r\n", FN);
    cap->freeInstance(title);
    return 0;
  }
  CVideoEncoder* enc = cap->getEncoder();
  enc->setKeyInterval(RTC_DEVICE_KEY_INTERVAL_MS);
  sua->source.window_capture.take(cap, free_window, title);
  snprintf(sua->window_title, sizeof(sua->window_title), "%s", title);
  sua->video = v;
  rtc_device_take_video(sua, enc->getParams());
  sua->media_flags |= RTC_MEDIA_VIDEO | RTC_MEDIA_DEVICE | RTC_MEDIA_WINDOW;
  log_print(HT_LOG_INFO, "%s, %s, %dx%d at %.2f fps, capture %p, encoder %p, pictures from %s\r\n", FN,
            sua->stream, sua->video.width, sua->video.height, sua->video.framerate, (void*)cap, (void*)enc,
            cap->usesLibrary() ? "libframegrab.so" : "the paced thread");
  return 1;
}
