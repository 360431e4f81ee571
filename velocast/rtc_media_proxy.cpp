// Proxy streams as session sources: the opener takes a hold on the media
// proxy of the key and fixes the session's media from what the proxy
// delivers; the send loop registers the session as the proxy's consumer and
// feeds it the cached GOP at a catch-up pace before it goes live.
#include <algorithm>

#include "media/media_proxy.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/url_mask.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_proxy.h"
#include "velocast/rtc_sua.h"

namespace {

// Up to this long for the proxy's first description and decisions.
constexpr uint64_t kReadyWaitMs = 5000;
// A proxy that became ready this short a time ago may not have shown its
// second medium yet.
constexpr uint64_t kSecondMediumMs = 1500;
constexpr uint32_t kPollMs = 20;
// The cached GOP reaches the session within about this time.
constexpr int kCatchUpTicks = 50;  // of 10 ms
constexpr uint32_t kTickMs = 10;
constexpr uint32_t kIdleMs = 200;

bool media_running(RTC_SUA* sua) { return (sua->flags.load() & RTC_SUA_MEDIA_RUNNING) != 0; }

void free_proxy(void* object, const char* key) { CMediaProxy::freeInstance(key); }

bool decided(CMediaProxy* p, uint32_t medium) {
  if (!(p->mediaFlags() & medium)) return true;
  return (medium == PROXY_HAS_VIDEO ? p->videoDecision() : p->audioDecision()) != PROXY_UNDECIDED;
}

bool usable(CMediaProxy* p) {
  return p->isReady() && p->mediaFlags() != 0 && decided(p, PROXY_HAS_VIDEO) && decided(p, PROXY_HAS_AUDIO);
}

bool wait_usable(CMediaProxy* p) {
  uint64_t end = sys_os_get_us() / 1000 + kReadyWaitMs;
  while (!usable(p)) {
    if (sys_os_get_us() / 1000 >= end) return false;
    sys_os_sleep_ms(kPollMs);
  }
  // A source that just started may show its audio a moment after its video.
  while (!p->describesAllAtOnce() &&
         ((p->mediaFlags() & (PROXY_HAS_VIDEO | PROXY_HAS_AUDIO)) != (PROXY_HAS_VIDEO | PROXY_HAS_AUDIO) ||
          !usable(p))) {
    if (CMediaProxy::nowMs() - p->readySince() >= kSecondMediumMs || sys_os_get_us() / 1000 >= end) break;
    sys_os_sleep_ms(kPollMs);
  }
  return usable(p);
}

bool proxy_video(CMediaProxy* p, RTC_VIDEO_PARAMS* v) {
  if (!(p->mediaFlags() & PROXY_HAS_VIDEO) || p->videoDecision() == PROXY_DROP) return false;
  ProxySourceDesc src;
  p->getSourceDesc(&src);
  // A source browsers cannot decode whose recoder failed sends nothing.
  if (p->videoDecision() == PROXY_PASS && src.video_codec != 1) return false;
  ProxyVideoParams out;
  p->getVideoOutput(&out);
  *v = {RTC_VCODEC_H264, out.width, out.height, out.framerate, out.bitrate};
  return true;
}

bool proxy_audio(CMediaProxy* p, RTC_AUDIO_PARAMS* a) {
  if (!(p->mediaFlags() & PROXY_HAS_AUDIO) || p->audioDecision() == PROXY_DROP) return false;
  ProxyAudioParams out;
  p->getAudioOutput(&out);
  *a = {out.codec, out.samplerate, out.channels, out.bitrate};
  return true;
}

// The proxy's consumer callback: copy and queue, never block the proxy.
void on_proxy_data(uint8_t* data, int len, int kind, int samples, void* user) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(user);
  if (!data || len <= 0) return;
  if (kind == PROXY_MEDIA_VIDEO)
    rtc_media_put_video(sua, data, len, 0);
  else
    rtc_media_put_audio(sua, data, len, samples, 0);
}

// Free slots of a frame queue (one unit always stays empty).
int queue_room(const HQUEUE* q) {
  if (!q) return 0;
  uint32_t used = rtc_media_queued(q);  // the sender thread takes meanwhile
  uint32_t slots = q->unit_num - 1;
  return used >= slots ? 0 : (int)(slots - used);
}

}  // namespace

int rtc_media_proxy_init(RTC_SUA* sua, const RTC_PROXY* entry) {
  ProxyConfig cfg;
  rtc_proxy_make_config(entry, &cfg);
  CMediaProxy* proxy = CMediaProxy::getInstance(entry->key, &cfg);
  if (!proxy) return 0;
  sua->source.proxy.take(proxy, free_proxy, entry->key);
  RTC_VIDEO_PARAMS v;
  RTC_AUDIO_PARAMS a;
  bool video = false, audio = false;
  if (wait_usable(proxy)) {
    video = proxy_video(proxy, &v);
    audio = proxy_audio(proxy, &a);
  }
  if (!video && !audio) {
    sua->source.proxy.release();
    log_print(HT_LOG_WARN, "%s, proxy uninit, key = %s, url = %s\r\n", "rtc_media_proxy_init", entry->key,
              MaskedUrl(entry->url).c_str());
    return 0;
  }
  sua->media_flags |= RTC_MEDIA_PROXY;
  if (video) {
    sua->video = v;
    sua->media_flags |= RTC_MEDIA_VIDEO;
  }
  if (audio) {
    sua->audio = a;
    sua->media_flags |= RTC_MEDIA_AUDIO;
  }
  return 1;
}

void rtc_media_proxy_send(RTC_SUA* sua) {
  CMediaProxy* proxy = sua->source.proxy.as<CMediaProxy>();
  if (!proxy) {
    log_print(HT_LOG_ERR, "%s, proxy object is null\r\n", "rtc_media_proxy_send");
    return;
  }
  bool video = (sua->media_flags & RTC_MEDIA_VIDEO) && rtc_media_start_sender(sua, 1, RTC_LIVE_QUEUE_SLOTS, 0);
  bool audio = (sua->media_flags & RTC_MEDIA_AUDIO) && rtc_media_start_sender(sua, 0, RTC_LIVE_QUEUE_SLOTS, 0);
  if ((video || audio) && proxy->addCallback(on_proxy_data, sua, video)) {
    // Started from the cached GOP: hand it over fast enough to reach the
    // live edge within about half a second, never faster than the queue
    // drains.
    int behind = proxy->pump(on_proxy_data, sua, 0);
    int per_tick = behind / kCatchUpTicks + 1;
    while (media_running(sua)) {
      if (behind <= 0) {
        sys_os_sleep_ms(kIdleMs);
        continue;
      }
      int room = queue_room(sua->video_queue) - 1;
      behind = proxy->pump(on_proxy_data, sua, std::max(0, std::min(per_tick, room)));
      sys_os_sleep_ms(kTickMs);
    }
    proxy->delCallback(on_proxy_data, sua);
  }
  rtc_media_stop_sender(sua, 1);
  rtc_media_stop_sender(sua, 0);
}
