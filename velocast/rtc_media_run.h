// The pieces of a session's running media, one per kind of source (inside
// the media of a session; rtc_media_start and rtc_media_stop call them).
#pragma once
#include <cstdint>

struct RTC_SUA;

// File: the demuxer feeds the session's rings on the file readers.
bool rtc_media_file_start(RTC_SUA* sua);
void rtc_media_file_stop(RTC_SUA* sua);
// The pacer took frames of a file session: refill below the low mark.
void rtc_media_file_taken(RTC_SUA* sua, uint32_t left);
// Proxy: the consumer callback and the catch-up of the cached GOP.
bool rtc_media_proxy_start(RTC_SUA* sua);
int64_t rtc_media_proxy_poll(RTC_SUA* sua, int64_t now_ns);
void rtc_media_proxy_stop(RTC_SUA* sua);
// Devices: the capture objects' callbacks.
bool rtc_media_devices_start(RTC_SUA* sua);
void rtc_media_devices_stop(RTC_SUA* sua);
void rtc_media_devices_check(RTC_SUA* sua);
