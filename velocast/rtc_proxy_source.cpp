// The media proxy's factory of source clients, by the kind its URL names.
#include "velocast/rtc_proxy.h"

CProxySource* rtc_proxy_make_source(int kind, const ProxyConfig* cfg, CMediaProxy* proxy) {
  switch (kind) {
    case PROXY_SOURCE_RTSP:
    case PROXY_SOURCE_RTSP_WS:
      return rtc_proxy_rtsp_source(cfg, proxy, cfg->url);
    case PROXY_SOURCE_HTTP:
      return rtc_proxy_mjpeg_source(cfg, proxy);
    case PROXY_SOURCE_RTMP:
      return rtc_proxy_rtmp_source(cfg, proxy);
    case PROXY_SOURCE_SRT:
      return rtc_proxy_srt_source(cfg, proxy);
    default:
      return nullptr;
  }
}
