// Proxy streams in the start and stop sequence: proxies that are not
// on-demand are created at start and held until stop.
#include "velocast/rtc_proxy.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/rtsp_http_tunnel.h"
#include "sources/url_mask.h"
#include "runtime/ppstack.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_metrics.h"

void rtc_proxy_make_config(const RTC_PROXY* p, ProxyConfig* out) {
  memset(out, 0, sizeof(*out));
  snprintf(out->key, sizeof(out->key), "%s", p->key);
  snprintf(out->url, sizeof(out->url), "%s", p->url);
  snprintf(out->user, sizeof(out->user), "%s", p->user);
  snprintf(out->pass, sizeof(out->pass), "%s", p->pass);
  out->transfer = p->transfer;
  out->ondemand = (p->flags & RTC_PROXY_ONDEMAND) ? 1 : 0;
  out->tls_verify = p->tls_verify;
  out->gop_cache = p->gop_cache;
  if (out->gop_cache < 0) {
    SysLock lock(rtc_config_lock());
    out->gop_cache = g_rtc_cfg.gop_cache;
  }
  out->has_video_output = (p->output_flags & RTC_OUTPUT_VIDEO) ? 1 : 0;
  out->has_audio_output = (p->output_flags & RTC_OUTPUT_AUDIO) ? 1 : 0;
  out->video = {p->video.codec, p->video.width, p->video.height, p->video.framerate, p->video.bitrate};
  out->audio = {p->audio.codec, p->audio.samplerate, p->audio.channels, p->audio.bitrate};
}

namespace {

// The main queue exists only between the start's and the stop's steps: the
// clients' threads post to it only while it is switched on.
std::mutex g_wake_mutex;
bool g_wake_on = false;

// Sessions waiting for a proxy's source are looked at again on the main
// task; a full queue leaves it to the next timer tick.
void wake_waiting_sessions() {
  std::lock_guard<std::mutex> lock(g_wake_mutex);
  if (g_wake_on) rtc_post_msg(RTC_MSG_SOURCE, PPS_INVALID_INDEX, 0);
}

}  // namespace

void rtc_proxy_wake_sessions(bool on) {
  std::lock_guard<std::mutex> lock(g_wake_mutex);
  g_wake_on = on;
}

void rtc_proxy_init_all() {
  CMediaProxy::setSourceFactory(rtc_proxy_make_source);
  CMediaProxy::setReconnectHook(rtc_metrics_proxy_reconnect);
  CMediaProxy::setStateHook(wake_waiting_sessions);
  rtsp_http_carriers_register();
  for (RTC_PROXY* p = g_rtc_proxy; p; p = p->next) {
    if (p->flags & RTC_PROXY_ONDEMAND) continue;
    ProxyConfig cfg;
    rtc_proxy_make_config(p, &cfg);
    p->proxy = CMediaProxy::getInstance(p->key, &cfg);
    if (!p->proxy) {
      log_print(HT_LOG_ERR, "%s, new rtsp proxy failed\r\n", "media_init_proxy");
      continue;
    }
    log_print(HT_LOG_INFO, "%s, key = %s, url = %s\r\n", "media_init_proxy", p->key, MaskedUrl(p->url).c_str());
  }
}

void rtc_proxy_free_all() {
  for (RTC_PROXY* p = g_rtc_proxy; p; p = p->next) {
    if (p->proxy) CMediaProxy::freeInstance(p->key);
    p->proxy = nullptr;
  }
}
