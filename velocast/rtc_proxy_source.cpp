// The media proxy's factory of source clients, by the kind its URL names.
// An http(s) URL is asked once what it serves: an RTSP tunnel, a WebSocket
// that wants an upgrade (RTSP over WebSocket), or else MJPEG; the answer is
// kept for the proxy's later reconnects.
#include <cstdio>
#include <cstring>

#include "http/http_msg.h"
#include "sources/http_test.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_proxy.h"

namespace {

enum { HINT_TUNNEL = 1, HINT_WEBSOCKET = 2, HINT_MJPEG = 3 };

int probe(const ProxyConfig* cfg) {
  HTTP_TEST_RESULT r;
  http_test(cfg->url, cfg->user, cfg->pass, cfg->tls_verify, &r);
  if (r.found && r.ctt_type == CTT_RTSP_TUNNELLED) return HINT_TUNNEL;
  if (r.status == 426) return HINT_WEBSOCKET;  // Upgrade Required
  if (r.found) return HINT_MJPEG;
  return 0;  // no answer: tried as MJPEG, asked again next time
}

CProxySource* http_source(const ProxyConfig* cfg, CMediaProxy* proxy) {
  int hint = proxy->sourceHint();
  if (!hint) {
    hint = probe(cfg);
    proxy->setSourceHint(hint);
  }
  if (hint == HINT_TUNNEL) return rtc_proxy_rtsp_source(cfg, proxy, cfg->url);
  if (hint == HINT_WEBSOCKET) {
    // The same place as ws:// (https: wss://).
    char url[sizeof(cfg->url) + 8];
    bool tls = strncmp(cfg->url, "https://", 8) == 0;
    snprintf(url, sizeof(url), "%s%s", tls ? "wss://" : "ws://", cfg->url + (tls ? 8 : 7));
    return rtc_proxy_rtsp_source(cfg, proxy, url);
  }
  return rtc_proxy_mjpeg_source(cfg, proxy);
}

}  // namespace

CProxySource* rtc_proxy_make_source(int kind, const ProxyConfig* cfg, CMediaProxy* proxy) {
  // Every start after the first is an attempt to reconnect that source.
  if (proxy && proxy->clientStarts() > 1) rtc_metrics_proxy_reconnect_attempt(proxy->key());
  switch (kind) {
    case PROXY_SOURCE_RTSP:
    case PROXY_SOURCE_RTSP_WS:
      return rtc_proxy_rtsp_source(cfg, proxy, cfg->url);
    case PROXY_SOURCE_HTTP:
      return http_source(cfg, proxy);
    case PROXY_SOURCE_RTMP:
      return rtc_proxy_rtmp_source(cfg, proxy);
    case PROXY_SOURCE_SRT:
      return rtc_proxy_srt_source(cfg, proxy);
    case PROXY_SOURCE_PUBLISH:
      return rtc_proxy_publish_source(cfg, proxy);
    default:
      return nullptr;
  }
}
