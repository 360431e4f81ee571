// An audio device (a sound server source: an input or what a sink plays)
// as a session source: one shared capture object per device index.
#include <cstdio>
#include <cstdlib>

#include "media/waudio_capture.h"
#include "runtime/sys_log.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_media_device_internal.h"
#include "velocast/rtc_sua.h"

namespace {

constexpr const char* FN = "rtc_media_device_audio_init";

void free_audio(void* object, const char* key) { static_cast<CWAudioCapture*>(object)->freeInstance(atoi(key)); }

}  // namespace

int rtc_media_device_audio_init(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params) {
  if (!rtc_device_part_free(sua, RTC_MEDIA_AUDIO, FN)) return 0;
  int index = rtc_device_part_index(part, CWAudioCapture::getDeviceIndex);
  int count = CWAudioCapture::getDeviceNums(CAPTURE_KIND_AUDIO);
  if (index >= count) {
    log_print(HT_LOG_ERR, "%s, index=%d, device nums=%d\r\n", FN, index, count);
    return 0;
  }
  RTC_AUDIO_PARAMS a;
  rtc_media_device_audio_params(sua, params, &a);
  CWAudioCapture* cap = CWAudioCapture::getInstance(index);
  if (!cap) {
    log_print(HT_LOG_ERR, "%s, get audio capture object failed\r\n", FN);
    return 0;
  }
  if (!cap->initCapture(a.codec, a.samplerate, a.channels, a.bitrate)) {
    log_print(HT_LOG_ERR, "%s, init audio capture failed\r\n", FN);
    cap->freeInstance(index);
    return 0;
  }
  char key[16];
  snprintf(key, sizeof(key), "%d", index);
  sua->source.audio_capture.take(cap, free_audio, key);
  sua->audio_index = (uint8_t)index;
  sua->audio = a;
  rtc_device_take_audio(sua, cap->getEncoder()->getParams());
  sua->media_flags |= RTC_MEDIA_AUDIO | RTC_MEDIA_DEVICE;
  log_print(HT_LOG_INFO, "%s, device %d (%s), codec %d, %d Hz, %d channels, capture %p, encoder %p\r\n", FN, index,
            cap->getSourceName(), sua->audio.codec, sua->audio.samplerate, sua->audio.channels, (void*)cap,
            (void*)cap->getEncoder());
  return 1;
}
