// The table of HTTP-made sessions: ids drawn from the system's random
// source, ETags, lookups.
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_whip.h"

namespace {

// Keeps a fixed table of records that tie a random id to a session, with one mutex guarding all of
// it. An entry starts live, may be marked ended so that its reason can still be asked for, and is
// freed by zeroing, which also clears in_use. Lookups hand out copies, so callers hold no pointer
// into the table once the lock is gone. Helpers named _locked expect the caller to hold g_mutex,
// which a thread cannot take twice.
std::mutex g_mutex;
RTC_WHIP_RESOURCE g_table[RTC_WHIP_MAX_RESOURCES];

// Writes two hex digits per byte and a NUL, so out needs 2 * bytes + 1 chars: 8 bytes fill the 17
// of tag exactly. A short read counts as failure.
bool random_hex(char* out, int bytes) {
  uint8_t raw[32];
  if (bytes > int(sizeof(raw)) || getrandom(raw, size_t(bytes), 0) != bytes) return false;
  for (int i = 0; i < bytes; i++) snprintf(out + 2 * i, 3, "%02x", raw[i]);
  return true;
}

RTC_WHIP_RESOURCE* find_locked(int kind, const char* id) {
  if (!id || !id[0]) return nullptr;
  for (RTC_WHIP_RESOURCE& r : g_table)
    if (r.in_use && r.kind == kind && strcmp(r.id, id) == 0) return &r;
  return nullptr;
}

int count_locked() {
  int n = 0;
  for (const RTC_WHIP_RESOURCE& r : g_table) n += r.in_use;
  return n;
}

}  // namespace

int rtc_whip_resource_add(const RTC_WHIP_RESOURCE* fields, RTC_WHIP_RESOURCE* out) {
  char id[HTTPD_WHIP_ID_SIZE], tag[17];
  if (!random_hex(id, 16) || !random_hex(tag, 8)) {
    log_print(HT_LOG_ERR, "%s, getrandom failed\r\n", __func__);
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  uint32_t now = sys_os_get_uptime();
  RTC_WHIP_RESOURCE* oldest_ended = nullptr;
  for (RTC_WHIP_RESOURCE& r : g_table) {
    if (r.in_use && r.ended && now - r.ended_at >= RTC_WHIP_ENDED_KEEP_SEC) memset(&r, 0, sizeof(r));
    // An entry zeroed just above has in_use 0 by now, so it cannot be picked here.
    if (r.in_use && r.ended && (!oldest_ended || r.ended_at < oldest_ended->ended_at)) oldest_ended = &r;
  }
  // A live session always finds room: an ended one's reason goes first.
  if (oldest_ended && count_locked() >= RTC_WHIP_MAX_RESOURCES) memset(oldest_ended, 0, sizeof(*oldest_ended));
  for (RTC_WHIP_RESOURCE& r : g_table) {
    if (r.in_use) continue;
    // The copy overwrites the whole slot, so in_use, id and etag must be set after it; whatever
    // the caller put in those three is lost.
    r = *fields;
    r.in_use = 1;
    snprintf(r.id, sizeof(r.id), "%s", id);
    // The quotes are part of the stored value, as HTTP writes entity tags: 16 digits become 18
    // characters.
    snprintf(r.etag, sizeof(r.etag), "\"%s\"", tag);
    if (out) *out = r;
    return 1;
  }
  return 0;
}

int rtc_whip_resource_find(int kind, const char* id, RTC_WHIP_RESOURCE* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  RTC_WHIP_RESOURCE* r = find_locked(kind, id);
  if (!r) return 0;
  if (out) *out = *r;
  return 1;
}

int rtc_whip_resource_drop(int kind, const char* id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  RTC_WHIP_RESOURCE* r = find_locked(kind, id);
  if (!r) return 0;
  memset(r, 0, sizeof(*r));
  return 1;
}

int rtc_whip_resource_drop_session(uint32_t sua_index, uint32_t serial) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (RTC_WHIP_RESOURCE& r : g_table) {
    // The serial must match too, so a later session under the same index keeps its entry.
    if (r.in_use && r.kind == HTTPD_WHEP && r.sua_index == sua_index && r.sua_serial == serial) {
      memset(&r, 0, sizeof(r));
      return 1;
    }
  }
  return 0;
}

int rtc_whip_resource_count(int kind) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  // Ended entries still in the table are counted as well.
  for (const RTC_WHIP_RESOURCE& r : g_table) n += r.in_use && r.kind == kind;
  return n;
}

int rtc_whip_viewer_ended(const char* sid, const char* reason) {
  if (!sid || strncmp(sid, "whep-", 5) != 0) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (RTC_WHIP_RESOURCE& r : g_table) {
    // An entry that has already ended keeps its first reason and time.
    if (!r.in_use || r.kind != HTTPD_WHEP || r.ended || strcmp(r.sid, sid) != 0) continue;
    r.ended = 1;
    r.ended_at = sys_os_get_uptime();
    snprintf(r.end_reason, sizeof(r.end_reason), "%s", reason ? reason : "");
  }
  // Tells that sid has the "whep-" form, whether or not an entry matched.
  return 1;
}

int rtc_whip_resource_state(int kind, const char* id, char* out, int size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  RTC_WHIP_RESOURCE* r = find_locked(kind, id);
  if (!r || !out || size <= 0) return 0;
  if (r->ended) snprintf(out, size_t(size), "{\"state\":\"ended\",\"reason\":\"%s\"}", r->end_reason);
  else snprintf(out, size_t(size), "{\"state\":\"live\"}");
  return 1;
}
