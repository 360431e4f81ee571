// Proxy streams as session sources: the opener takes a hold on the media
// proxy of the key and fixes the session's media from what the proxy
// delivers; at the start of its media the session becomes the proxy's
// consumer and the pacer feeds it the cached GOP at a catch-up pace before
// it goes live.
#include <algorithm>

#include "media/media_proxy.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/url_mask.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_media_run.h"
#include "velocast/rtc_proxy.h"
#include "velocast/rtc_sua.h"

namespace {

// A proxy that became ready this short a time ago may not have shown its
// second medium yet.
constexpr uint64_t kSecondMediumMs = 1500;
// The cached GOP reaches the session within about this time.
constexpr int kCatchUpTicks = 50;  // of 10 ms
constexpr uint32_t kTickMs = 10;

void free_proxy(void* object, const char* key) { CMediaProxy::freeInstance(key); }

bool decided(CMediaProxy* p, uint32_t medium) {
  if (!(p->mediaFlags() & medium)) return true;
  return (medium == PROXY_HAS_VIDEO ? p->videoDecision() : p->audioDecision()) != PROXY_UNDECIDED;
}

bool usable(CMediaProxy* p) {
  return p->isReady() && p->mediaFlags() != 0 && decided(p, PROXY_HAS_VIDEO) && decided(p, PROXY_HAS_AUDIO);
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

// Fixes the session's media from what the proxy delivers; false when it
// delivers nothing a session can send.
bool take_media(RTC_SUA* sua, CMediaProxy* proxy) {
  RTC_VIDEO_PARAMS v;
  RTC_AUDIO_PARAMS a;
  bool video = proxy_video(proxy, &v);
  bool audio = proxy_audio(proxy, &a);
  if (!video && !audio) return false;
  sua->media_flags |= RTC_MEDIA_PROXY;
  if (video) {
    sua->video = v;
    sua->media_flags |= RTC_MEDIA_VIDEO;
  }
  if (audio) {
    sua->audio = a;
    sua->media_flags |= RTC_MEDIA_AUDIO;
  }
  return true;
}

void log_uninit(const char* key, const char* url) {
  log_print(HT_LOG_WARN, "%s, proxy uninit, key = %s, url = %s\r\n", "rtc_media_proxy_init", key,
            MaskedUrl(url).c_str());
}

}  // namespace

int rtc_media_proxy_init(RTC_SUA* sua, const RTC_PROXY* entry) {
  ProxyConfig cfg;
  rtc_proxy_make_config(entry, &cfg);
  CMediaProxy* proxy = CMediaProxy::getInstance(entry->key, &cfg);
  if (!proxy) return 0;
  sua->source.proxy.take(proxy, free_proxy, entry->key);
  if (rtc_media_proxy_ready(sua) > 0) return 1;
  // Not connected yet, down or slow: the session holds the proxy, which goes
  // on trying, and waits for it (on the main task) up to its set-up time-out.
  // The signaling thread does not wait.
  log_print(HT_LOG_DBG, "%s, key = %s, the session waits for the source\r\n", "rtc_media_proxy_init", entry->key);
  return RTC_MEDIA_PENDING;
}

int rtc_media_proxy_ready(RTC_SUA* sua) {
  CMediaProxy* proxy = sua->source.proxy.as<CMediaProxy>();
  if (!proxy || !usable(proxy)) return 0;
  // A source that just became ready may show its second medium a moment later.
  bool both = (proxy->mediaFlags() & (PROXY_HAS_VIDEO | PROXY_HAS_AUDIO)) == (PROXY_HAS_VIDEO | PROXY_HAS_AUDIO);
  if (!proxy->describesAllAtOnce() && !both && CMediaProxy::nowMs() - proxy->readySince() < kSecondMediumMs)
    return 0;
  return take_media(sua, proxy) ? 1 : -1;
}

void rtc_media_proxy_give_up(RTC_SUA* sua) {
  CMediaProxy* proxy = sua->source.proxy.as<CMediaProxy>();
  if (proxy) log_uninit(proxy->key(), proxy->config().url);
}

bool rtc_media_proxy_start(RTC_SUA* sua) {
  CMediaProxy* proxy = sua->source.proxy.as<CMediaProxy>();
  if (!proxy) {
    log_print(HT_LOG_ERR, "%s, proxy object is null\r\n", "rtc_media_proxy_send");
    return false;
  }
  bool video = (sua->media_flags & RTC_MEDIA_VIDEO) != 0;
  if (!proxy->addCallback(on_proxy_data, sua, video)) return false;
  // Started from the cached GOP: handed over by the pacer fast enough to
  // reach the live edge within about half a second, never faster than the
  // ring drains.
  int behind = proxy->pump(on_proxy_data, sua, 0);
  sua->media.proxy_behind = behind;
  sua->media.proxy_per_tick = behind / kCatchUpTicks + 1;
  if (behind > 0) sua->media.paced.poll_due.store(rtc_pace_now_ns());
  return true;
}

int64_t rtc_media_proxy_poll(RTC_SUA* sua, int64_t now_ns) {
  CMediaProxy* proxy = sua->source.proxy.as<CMediaProxy>();
  if (!proxy || sua->media.proxy_behind <= 0) return 0;
  int room = (int)RTC_LIVE_QUEUE_SLOTS - (int)sua->media.paced.ring[RTC_PACED_VIDEO].count() - 1;
  int n = std::max(0, std::min(sua->media.proxy_per_tick, room));
  sua->media.proxy_behind = proxy->pump(on_proxy_data, sua, n);
  if (sua->media.proxy_behind <= 0) return 0;
  return now_ns + (int64_t)kTickMs * 1000000;
}

void rtc_media_proxy_stop(RTC_SUA* sua) {
  CMediaProxy* proxy = sua->source.proxy.as<CMediaProxy>();
  if (proxy) proxy->delCallback(on_proxy_data, sua);
}
