// Shared steps of the device openers: one part of a kind per session, the
// settings read back from the shared encoder, names turned into indices.
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "velocast/rtc_media_device_internal.h"
#include "velocast/rtc_sua.h"

bool rtc_device_part_free(RTC_SUA* sua, uint32_t medium, const char* opener) {
  if (!(sua->media_flags & medium)) return true;
  log_print(HT_LOG_WARN, "%s, the session has %s already, %s not opened\r\n", opener,
            medium == RTC_MEDIA_AUDIO ? "audio" : "video", sua->stream);
  return false;
}

void rtc_device_take_video(RTC_SUA* sua, const VideoEncodeParams& coded) {
  sua->video.codec = coded.DstCodec;
  sua->video.width = coded.DstWidth;
  sua->video.height = coded.DstHeight;
  sua->video.framerate = coded.DstFramerate;
  sua->video.bitrate = coded.DstBitrate;
}

void rtc_device_take_audio(RTC_SUA* sua, const AudioEncodeParams& coded) {
  sua->audio.codec = coded.DstCodec;
  sua->audio.samplerate = coded.DstSamplerate;
  sua->audio.channels = coded.DstChannels;
  sua->audio.bitrate = coded.DstBitrate;
}

namespace {

// "=" followed by digits alone: the number the -l listing shows.
bool listed_number(const char* name, int* out) {
  if (!name[0] || strlen(name) > 3) return false;
  for (const char* p = name; *p; p++)
    if (*p < '0' || *p > '9') return false;
  *out = atoi(name);
  return true;
}

}  // namespace

int rtc_device_part_index(const RTC_DEVICE_PART* part, int (*by_name)(const char*)) {
  if (!part->has_name) return part->index;
  int number = 0;
  if (listed_number(part->name, &number)) return number;
  return by_name(part->name);
}
