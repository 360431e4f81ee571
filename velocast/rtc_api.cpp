// Adding and removing proxies through the stream API; the entries added
// are kept in velocast.proxies.json.
#include "velocast/rtc_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cjson/cJSON.h>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/url_mask.h"
#include "velocast/rtc_api_body.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_proxy.h"
#include "velocast/rtc_proxy_store.h"

namespace {

int answer(char* out, int size, int status, const char* error) {
  cJSON* obj = cJSON_CreateObject();
  out[0] = '\0';
  if (obj) {
    cJSON_AddStringToObject(obj, "error", error);
    if (!cJSON_PrintPreallocated(obj, out, size - 5, 0)) out[0] = '\0';
    cJSON_Delete(obj);
  }
  return status;
}

bool app_configured(const char* key) {
  const char* slash = strchr(key, '/');
  char app[64];
  snprintf(app, sizeof(app), "%.*s", slash ? (int)(slash - key) : 0, key);
  SysLock lock(rtc_config_lock());
  return rtc_media_find_app(app) != nullptr;
}

// The entry as the answer shows it: the URL masked.
int created(const RTC_PROXY& p, char* out, int size) {
  cJSON* obj = rtc_api_proxy_json(&p);
  out[0] = '\0';
  if (!obj) return 201;
  cJSON_ReplaceItemInObject(obj, "url", cJSON_CreateString(MaskedUrl(p.url).c_str()));
  cJSON_DeleteItemFromObject(obj, "pass");
  cJSON_AddStringToObject(obj, "streamid", p.key);
  if (!cJSON_PrintPreallocated(obj, out, size - 5, 0)) out[0] = '\0';
  cJSON_Delete(obj);
  return 201;
}

}  // namespace

int rtc_api_add_proxy(const char* body, int len, char* out, int size) {
  if (!out || size < 64) return 500;
  RTC_PROXY* p = static_cast<RTC_PROXY*>(calloc(1, sizeof(RTC_PROXY)));
  if (!p) return answer(out, size, 500, "no memory");
  char reason[160];
  if (!rtc_api_read_proxy(body, len, p, reason, sizeof(reason))) {
    free(p);
    return answer(out, size, 400, reason);
  }
  if (!app_configured(p->key)) {
    free(p);
    return answer(out, size, 400, "application: not configured");
  }
  RTC_PROXY copy = *p;
  int added = rtc_proxy_add(p);  // takes p over
  if (added == 0) return answer(out, size, 409, "a proxy of that application and suffix exists");
  if (added < 0) return answer(out, size, 400, "too many proxies");
  if (!rtc_proxy_store_save()) {
    // Not kept, not added: the next start would not have it.
    rtc_proxy_remove(copy.key, 1);
    snprintf(reason, sizeof(reason), "cannot write %s", rtc_proxy_store_path());
    return answer(out, size, 500, reason);
  }
  return created(copy, out, size);
}

int rtc_api_remove_proxy(const char* app, const char* suffix, char* out, int size) {
  if (!app || !suffix || !out || size < 64) return 404;
  char key[256];
  snprintf(key, sizeof(key), "%s/%s", app, suffix);
  out[0] = '\0';
  RTC_PROXY found;
  if (rtc_proxy_find(key, &found) && (found.flags & RTC_PROXY_PUBLISHED))
    return answer(out, size, 409, "a WHIP publisher's stream: DELETE its WHIP resource");
  if (rtc_proxy_remove(key, 1)) {
    if (rtc_proxy_store_save()) return 204;
    char reason[700];
    snprintf(reason, sizeof(reason), "removed now, but cannot write %s: it comes back at the next start",
             rtc_proxy_store_path());
    return answer(out, size, 500, reason);
  }
  RTC_PROXY p;
  if (rtc_proxy_find(key, &p)) return answer(out, size, 409, "configured in the configuration file: remove it there");
  return answer(out, size, 404, "no such proxy");
}
