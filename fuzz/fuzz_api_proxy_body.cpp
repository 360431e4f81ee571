// link: velocast
// The body reader of POST /api/proxies on arbitrary bytes; what it takes
// must come back the same through the object kept in velocast.proxies.json.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "velocast/rtc_api_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_set_level(HT_LOG_FATAL);
  if (size > 2 * RTC_API_BODY_MAX) return 0;
  RTC_PROXY p;
  char reason[160];
  if (!rtc_api_read_proxy(reinterpret_cast<const char*>(data), (int)size, &p, reason, sizeof(reason))) {
    if (!reason[0] || !memchr(reason, 0, sizeof(reason))) __builtin_trap();  // a refusal always says why
    return 0;
  }
  cJSON* kept = rtc_api_proxy_json(&p);
  if (!kept) return 0;
  char* text = cJSON_PrintUnformatted(kept);
  cJSON_Delete(kept);
  if (!text) return 0;
  RTC_PROXY again;
  int ok = rtc_api_read_proxy(text, (int)strlen(text), &again, reason, sizeof(reason));
  free(text);
  if (!ok || strcmp(again.key, p.key) != 0 || strcmp(again.url, p.url) != 0 || again.flags != p.flags ||
      again.output_flags != p.output_flags || again.transfer != p.transfer || again.video.width != p.video.width ||
      again.audio.codec != p.audio.codec)
    __builtin_trap();
  return 0;
}
