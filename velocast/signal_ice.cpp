// The ICE servers handed out with a connect request.
#include <cstdio>
#include <cstring>

#include "velocast/signal_client.h"

namespace {

// Reads the ICE servers from a connect request's JSON into a caller's array, treating absent or
// non-string members as empty text. Each entry uses one URL, and the strings are copied, so the
// result does not depend on the JSON tree staying alive.
const char* string_member(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
}

// First string element of the "urls" array (a plain string is taken too).
const char* first_url(const cJSON* obj) {
  const cJSON* urls = cJSON_GetObjectItemCaseSensitive(obj, "urls");
  if (cJSON_IsString(urls) && urls->valuestring) return urls->valuestring;
  if (!cJSON_IsArray(urls)) return "";
  // Only element 0 is looked at; if it is not a string, later ones are not tried.
  const cJSON* first = cJSON_GetArrayItem(urls, 0);
  return cJSON_IsString(first) && first->valuestring ? first->valuestring : "";
}

}  // namespace

int signal_read_ice_servers(const cJSON* params, ICE_SERVER* out, int max) {
  if (!params || !out || max <= 0) return 0;
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(params, "iceServers");
  if (!cJSON_IsArray(list)) return 0;
  int count = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    if (count >= max) break;
    const char* url = first_url(item);
    // Skipped before count grows, so the output has no gaps: if the second of three objects lacks
    // a URL, the third lands in out[1].
    if (!url[0]) continue;
    ICE_SERVER* s = &out[count++];
    snprintf(s->url, sizeof(s->url), "%s", url);
    snprintf(s->username, sizeof(s->username), "%s", string_member(item, "username"));
    snprintf(s->credential, sizeof(s->credential), "%s", string_member(item, "credential"));
  }
  return count;
}
