// The frame entries of a session's sources: each frame is copied into the
// session's ring of its medium, and the pacer lane is woken when the frame
// may be due before its next wake-up. Sources are never made to wait.
#include <cstdlib>
#include <cstring>

#include "velocast/rtc_media.h"
#include "velocast/rtc_pacer.h"
#include "velocast/rtc_sua.h"

namespace {

void put_frame(RTC_SUA* sua, int medium, const uint8_t* data, int len, int samples, int pace) {
  if (!sua || !data || len <= 0 || !sua->media.running.load()) return;
  RtcFrameRing& ring = sua->media.paced.ring[medium];
  uint32_t limit = pace ? RtcFrameRing::kSlots : sua->media.live_limit;
  uint32_t before = ring.count();
  if (before >= limit) return;  // live media: a full ring drops the frame
  uint8_t* buf = static_cast<uint8_t*>(malloc((size_t)len + RTC_FRAME_HEADROOM));
  if (!buf) return;
  memcpy(buf + RTC_FRAME_HEADROOM, data, (size_t)len);
  RTC_MEDIA_FRAME f;
  memset(&f, 0, sizeof(f));
  f.alloc = buf;
  f.data = buf + RTC_FRAME_HEADROOM;
  f.len = (uint32_t)len;
  f.samples = samples;
  f.pace = pace;
  if (!ring.push(f, limit)) {
    free(buf);
    return;
  }
  // A paced frame behind others is due after them: the lane knows when.
  if (!pace || before == 0) rtc_pacer_wake(&sua->media.paced);
}

}  // namespace

void rtc_media_put_video(RTC_SUA* sua, const uint8_t* data, int len, int pace) {
  put_frame(sua, RTC_PACED_VIDEO, data, len, 0, pace);
}

void rtc_media_put_audio(RTC_SUA* sua, const uint8_t* data, int len, int samples, int pace) {
  put_frame(sua, RTC_PACED_AUDIO, data, len, samples, pace);
}
