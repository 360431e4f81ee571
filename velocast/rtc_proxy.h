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

// Run-time changes of the proxy list (the stream API and a reload): the
// list changes under rtc_config_lock(); the slow parts (a media proxy's
// teardown, the end of its sessions) run outside it.

// Proxies in the list at most (the pools are sized for them).
constexpr int RTC_MAX_PROXIES = 64;
// Appends entry (heap, taken over) unless its key is listed already (the
// entry is then freed, 0) or the list is full (-1). A proxy that is not on
// demand is created at once. 1 when added.
int rtc_proxy_add(RTC_PROXY* entry);
// Removes the proxy of key whose origin is from_api (1: the stream API, 0:
// the configuration file): its sessions end with "stream ended" and the
// start's hold on its media proxy goes. 1 when one was removed.
int rtc_proxy_remove(const char* key, int from_api);
// The entry of key gets the source of from (url, user, pass, transfer,
// tls_verify); a media proxy that runs reconnects with it at once and keeps
// its viewers. 1 when the key is listed.
int rtc_proxy_change_source(const char* key, const RTC_PROXY* from);
// The entry of key becomes on-demand or not: the start's hold is dropped or
// taken, the viewers stay. 1 when the key is listed.
int rtc_proxy_set_ondemand(const char* key, bool ondemand);
// A copy of the entry of key; 0 when none.
int rtc_proxy_find(const char* key, RTC_PROXY* out);
// Entries listed now, of either origin.
int rtc_proxy_count();
// What the proxy of key does: "idle" (no media proxy: on demand without
// viewers), "connecting", "live" (media came since its last connect),
// "retrying" (lost, reconnecting).
const char* rtc_proxy_state(const char* key);

// The client adapters (rtc_proxy_source_*.cpp).
CProxySource* rtc_proxy_rtsp_source(const ProxyConfig* cfg, CMediaProxy* proxy, const char* url);
CProxySource* rtc_proxy_rtmp_source(const ProxyConfig* cfg, CMediaProxy* proxy);
CProxySource* rtc_proxy_srt_source(const ProxyConfig* cfg, CMediaProxy* proxy);
CProxySource* rtc_proxy_mjpeg_source(const ProxyConfig* cfg, CMediaProxy* proxy);
CProxySource* rtc_proxy_publish_source(const ProxyConfig* cfg, CMediaProxy* proxy);
