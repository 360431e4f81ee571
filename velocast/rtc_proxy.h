// Media proxies of the configured proxy streams: the start and stop steps,
// the proxy's copy of a configuration entry and the source clients that
// the media proxy runs.
#pragma once
#include "media/media_proxy.h"
#include "velocast/rtc_config.h"

// Registers the source clients with the media proxy and creates the
// proxies that are not on-demand (start step 3); failures are logged and
// the start goes on.
void rtc_proxy_init_all();
// Drops the start's hold on every proxy (stop, after the sessions).
void rtc_proxy_free_all();
// While on, a proxy whose source became ready or decided a medium wakes the
// main task for the sessions waiting for it: on once the main queue exists,
// off before it goes.
void rtc_proxy_wake_sessions(bool on);
// The media proxy's copy of a configuration entry.
void rtc_proxy_make_config(const RTC_PROXY* p, ProxyConfig* out);
// The factory of source clients given to the media proxy.
CProxySource* rtc_proxy_make_source(int kind, const ProxyConfig* cfg, CMediaProxy* proxy);

// The client adapters (rtc_proxy_source_*.cpp).
CProxySource* rtc_proxy_rtsp_source(const ProxyConfig* cfg, CMediaProxy* proxy, const char* url);
CProxySource* rtc_proxy_rtmp_source(const ProxyConfig* cfg, CMediaProxy* proxy);
CProxySource* rtc_proxy_srt_source(const ProxyConfig* cfg, CMediaProxy* proxy);
CProxySource* rtc_proxy_mjpeg_source(const ProxyConfig* cfg, CMediaProxy* proxy);
