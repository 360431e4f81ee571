/*
 * Reads typed members from a parsed message and compares method names. Lookups are case-sensitive
 * and report a missing or wrongly typed member by null or 0, so callers need no type checks of
 * their own.
 */
#include "signaling/sig_json.h"

#include <strings.h>

#include <climits>
#include <cmath>
#include <cstdlib>

cJSON* sig_json_object(const cJSON* obj, const char* name) {
  if (!cJSON_IsObject(obj)) return nullptr;
  cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsObject(item) ? item : nullptr;
}

const char* sig_json_string(const cJSON* obj, const char* name) {
  if (!cJSON_IsObject(obj)) return nullptr;
  cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  // The text belongs to the cJSON tree and lives only as long as it does.
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Leading decimal digits (after an optional sign), clamped to int.
static int sig_leading_int(const char* s) {
  // "12ab" gives 12, and text without leading digits gives 0.
  long v = strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int sig_json_id(const cJSON* obj, const char* name, int* id) {
  if (!cJSON_IsObject(obj)) return 0;
  cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (cJSON_IsNumber(item)) {
    double d = item->valuedouble;
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(d)) d = 0;
    // Clamping comes before the cast, as converting an out-of-range double is undefined. 3e9
    // becomes INT_MAX, while 12.9 is cut to 12.
    if (d >= static_cast<double>(INT_MAX)) {
      *id = INT_MAX;
    } else if (d <= static_cast<double>(INT_MIN)) {
      *id = INT_MIN;
    } else {
      *id = static_cast<int>(d);
    }
    return 1;
  }
  if (cJSON_IsString(item)) {
    *id = sig_leading_int(item->valuestring);
    return 1;
  }
  return 0;
}

int sig_method_is(const char* text, const char* method) { return strcasecmp(text, method) == 0 ? 1 : 0; }
