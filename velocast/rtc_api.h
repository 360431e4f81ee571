// The stream API behind the web server's /api routes: the streams a browser
// can ask for now, proxies added and removed at run time, snapshots.
#pragma once
#include <cstdint>

// One capture device present now: kind "screen", "window", "camera" or
// "audio", the stream name a streamid gives it (after "<app>/"), its name
// for people, and its picture size when known (0 otherwise).
typedef void (*RTC_DEVICE_VISIT)(const char* kind, const char* stream, const char* name, int width, int height,
                                 void* user);
// Visits the devices present now (monitors and windows of the X display,
// cameras, the sound server's sources); none where there is no display,
// camera or sound server.
void rtc_api_visit_devices(RTC_DEVICE_VISIT visit, void* user);

// GET /api/streams: the JSON array (cut to size - 1; an empty array when it
// does not fit). Returns its length.
int rtc_api_streams_json(char* out, int size);
// POST /api/proxies with its body: the status (201, 400, 409, 500) and
// the JSON answer in out.
int rtc_api_add_proxy(const char* body, int len, char* out, int size);
// DELETE /api/proxies/<app>/<suffix>: 204, 404, or 409 for a proxy of the
// configuration file; a JSON answer in out for the latter two.
int rtc_api_remove_proxy(const char* app, const char* suffix, char* out, int size);
