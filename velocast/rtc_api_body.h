// A proxy as the stream API takes it: the JSON body of POST /api/proxies and
// each entry of velocast.proxies.json, and the object that is kept.
#pragma once
#include <cjson/cJSON.h>

#include "velocast/rtc_config.h"

// Largest body taken (bytes).
constexpr int RTC_API_BODY_MAX = 16 * 1024;

// Reads body (len bytes, any bytes at all) into *out: key
// "<application>/<suffix>", url, user, pass, transfer, ondemand and output,
// marked as from the API. 1, or 0 with the reason for the answer in reason
// (reason_size bytes), e.g. "url: no source client for this scheme".
int rtc_api_read_proxy(const char* body, int len, RTC_PROXY* out, char* reason, int reason_size);
// The same from an object already parsed.
int rtc_api_read_proxy_json(const cJSON* obj, RTC_PROXY* out, char* reason, int reason_size);
// The object kept in velocast.proxies.json for an entry (delete it with
// cJSON_Delete); null when memory is short.
cJSON* rtc_api_proxy_json(const RTC_PROXY* p);
