#include "velocast/rtc_feedback.h"

#include "media/encoder_feedback.h"
#include "media/file_demux.h"
#include "media/media_proxy.h"
#include "media/video_encoder.h"
#include "media/wscreen_capture.h"
#include "media/wvideo_capture.h"
#include "media/wwindow_capture.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"

namespace {

CEncoderFeedback* of_encoder(CVideoEncoder* enc) { return enc ? enc->feedback() : nullptr; }

// The proxy's object, whatever it does with the video now.
CEncoderFeedback* proxy_feedback(RTC_SUA* sua) {
  CMediaProxy* p = sua->source.proxy.as<CMediaProxy>();
  return p ? p->videoFeedback() : nullptr;
}

CEncoderFeedback* device_feedback(RTC_SUA* sua) {
  uint32_t flags = sua->media_flags;
  if (flags & RTC_MEDIA_SCREEN) {
    CWScreenCapture* cap = sua->source.screen_capture.as<CWScreenCapture>();
    return cap ? of_encoder(cap->getEncoder()) : nullptr;
  }
  if (flags & RTC_MEDIA_WINDOW) {
    CWWindowCapture* cap = sua->source.window_capture.as<CWWindowCapture>();
    return cap ? of_encoder(cap->getEncoder()) : nullptr;
  }
  CWVideoCapture* cam = sua->source.camera.as<CWVideoCapture>();
  return cam ? of_encoder(cam->getEncoder()) : nullptr;
}

void key_frame(RTC_SUA* sua) {
  CEncoderFeedback* fb = rtc_feedback_target(sua);
  if (!fb || !fb->requestKeyFrame(sys_os_get_us())) return;
  __atomic_add_fetch(&sua->keyframes_forced, 1, __ATOMIC_RELAXED);
  log_print(HT_LOG_DBG, "%s, sua idx=%u, key picture forced\r\n", "rtc_feedback_on_peer", rtc_sua_index(sua));
}

void estimate(RTC_SUA* sua, uint64_t bps) {
  CEncoderFeedback* fb = rtc_feedback_target(sua);
  if (fb) fb->setEstimate(sua, bps > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(bps), sys_os_get_us());
}

}  // namespace

CEncoderFeedback* rtc_feedback_target(RTC_SUA* sua) {
  uint32_t flags = sua->media_flags;
  if (!(flags & RTC_MEDIA_VIDEO)) return nullptr;
  if (flags & RTC_MEDIA_PROXY) {
    CMediaProxy* p = sua->source.proxy.as<CMediaProxy>();
    return p && p->videoDecision() == PROXY_RECODE ? p->videoFeedback() : nullptr;
  }
  if (flags & RTC_MEDIA_FILE) return sua->source.demux ? of_encoder(sua->source.demux->videoEncoder()) : nullptr;
  if (flags & RTC_MEDIA_DEVICE) return device_feedback(sua);
  return nullptr;
}

void rtc_feedback_on_peer(PcFeedback what, uint64_t value, void* session) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(session);
  if (!sua) return;
  if (what == PcFeedback::KeyFrame) key_frame(sua);
  if (what == PcFeedback::Estimate) estimate(sua, value);
}

void rtc_feedback_release(RTC_SUA* sua) {
  if (!(sua->media_flags & RTC_MEDIA_VIDEO)) return;
  CEncoderFeedback* fb = (sua->media_flags & RTC_MEDIA_PROXY) ? proxy_feedback(sua) : rtc_feedback_target(sua);
  if (fb) fb->dropViewer(sua);
}
