// Counters with a label of their own: reconnects per media proxy (a bounded
// table of keys, so that proxies added at run time cannot grow the series
// without end), refused connects by reason, and the build info.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "velocast/rtc_metrics.h"

#ifndef VC_VERSION
// Used when the build defines no version. It must be a string literal, as it is printed with %s.
#define VC_VERSION "0"
#endif

namespace {

// Proxy keys counted at most; reconnects of further keys are not shown.
constexpr int kProxyKeys = 64;

// A key keeps at most 255 bytes and the terminator.
struct ProxyCount {
  char key[256];
  uint64_t reconnects;  // media again after a loss
  uint64_t attempts;    // client starts after a loss
};

// The refusal counters are atomics outside the mutex, so counting a refused connect does not wait
// for the table or for the text being made.
struct Labelled {
  std::mutex mutex;  // guards the proxy table (reconnects are rare)
  ProxyCount proxies[kProxyKeys] = {};
  int proxy_count = 0;
  std::atomic<uint64_t> refused[RTC_REFUSED_KINDS] = {};
};

Labelled g_labelled;

// In the order of the RTC_REFUSED_ values, which index this array and the counters alike.
const char* const kRefusedNames[RTC_REFUSED_KINDS] = {"busy", "not_found", "not_authorized"};

struct Out {
  char* buf;
  int size;
  int pos;
};

// Appends text, keeping pos at size - 1 or below so that the terminator fits. snprintf returns the
// uncut length: with size 50 and pos 45, a text of 8 does not fit in the 5 bytes left, so pos
// becomes 49 and later calls add nothing.
void put(Out* o, const char* text) {
  if (o->pos >= o->size - 1) return;
  int n = snprintf(o->buf + o->pos, (size_t)(o->size - o->pos), "%s", text);
  if (n > 0) o->pos = n < o->size - o->pos ? o->pos + n : o->size - 1;
}

// A label value with backslash, double quote and line feed escaped.
void put_label(Out* o, const char* value) {
  // Room for a full key with each of its 255 bytes escaped, which takes 510.
  char buf[600];
  size_t n = 0;
  // One pass writes up to two bytes, and the terminator needs another.
  for (const char* p = value; *p && n + 3 < sizeof(buf); p++) {
    if (*p == '\\' || *p == '"') buf[n++] = '\\';
    if (*p == '\n') {
      buf[n++] = '\\';
      buf[n++] = 'n';
      continue;
    }
    // Other control characters are dropped. The cast keeps bytes from 0x80 up, as in UTF-8 names,
    // where char is signed.
    if ((unsigned char)*p >= 0x20) buf[n++] = *p;
  }
  buf[n] = 0;
  put(o, buf);
}

// The proxy's row, made on first use; null once the table is full.
ProxyCount* proxy_row(const char* key) {
  // The caller holds the mutex, here and in find_row and put_proxy_counter, because the rows and
  // their count are plain fields.
  for (int i = 0; i < g_labelled.proxy_count; i++)
    if (strcmp(g_labelled.proxies[i].key, key) == 0) return &g_labelled.proxies[i];
  if (g_labelled.proxy_count >= kProxyKeys) return nullptr;
  ProxyCount& c = g_labelled.proxies[g_labelled.proxy_count++];
  snprintf(c.key, sizeof(c.key), "%s", key);
  c.reconnects = 0;
  c.attempts = 0;
  return &c;
}

// Unlike proxy_row it adds nothing, so asking for an unknown key uses up no place in the table.
const ProxyCount* find_row(const char* key) {
  for (int i = 0; i < g_labelled.proxy_count; i++)
    if (key && strcmp(g_labelled.proxies[i].key, key) == 0) return &g_labelled.proxies[i];
  return nullptr;
}

// Writes one sample per row; field picks which of the row's counters is shown, so both families
// share this loop.
void put_proxy_counter(Out* o, const char* name, uint64_t ProxyCount::*field) {
  char line[128];
  for (int i = 0; i < g_labelled.proxy_count; i++) {
    snprintf(line, sizeof(line), "%s{proxy=\"", name);
    put(o, line);
    // The key goes straight to the output, since escaped it could be longer than line.
    put_label(o, g_labelled.proxies[i].key);
    snprintf(line, sizeof(line), "\"} %" PRIu64 "\n", g_labelled.proxies[i].*field);
    put(o, line);
  }
}

}  // namespace

void rtc_metrics_proxy_reconnect(const char* key) {
  if (!key) return;
  std::lock_guard<std::mutex> lock(g_labelled.mutex);
  if (ProxyCount* c = proxy_row(key)) c->reconnects++;
}

void rtc_metrics_proxy_reconnect_attempt(const char* key) {
  if (!key) return;
  std::lock_guard<std::mutex> lock(g_labelled.mutex);
  if (ProxyCount* c = proxy_row(key)) c->attempts++;
}

uint64_t rtc_metrics_proxy_reconnects(const char* key) {
  std::lock_guard<std::mutex> lock(g_labelled.mutex);
  const ProxyCount* c = find_row(key);
  return c ? c->reconnects : 0;
}

uint64_t rtc_metrics_proxy_reconnect_attempts(const char* key) {
  std::lock_guard<std::mutex> lock(g_labelled.mutex);
  const ProxyCount* c = find_row(key);
  return c ? c->attempts : 0;
}

void rtc_metrics_labelled_reset() {
  std::lock_guard<std::mutex> lock(g_labelled.mutex);
  // The old rows stay in memory but are out of reach: searches stop at proxy_count, and proxy_row
  // clears a row's counters when it hands it out again.
  g_labelled.proxy_count = 0;
  for (auto& r : g_labelled.refused) r = 0;
}

void rtc_metrics_connect_refused(int reason) {
  // reason indexes the array, so values outside the enum are ignored.
  if (reason >= 0 && reason < RTC_REFUSED_KINDS) g_labelled.refused[reason]++;
}

// Leaves a terminated text for any size from 1 up. The result is the length really written, which
// the caller can add to its own position.
int rtc_metrics_labelled_text(char* out, int size) {
  if (!out || size < 1) return 0;
  Out o = {out, size, 0};
  out[0] = 0;
  char line[128];
  put(&o, "# HELP velocast_proxy_reconnects_total Times a media proxy's network source delivered media again "
          "after a loss.\n# TYPE velocast_proxy_reconnects_total counter\n");
  {
    // Held for one family at a time, so a reconnect can be counted between the two; each family is
    // consistent in itself.
    std::lock_guard<std::mutex> lock(g_labelled.mutex);
    put_proxy_counter(&o, "velocast_proxy_reconnects_total", &ProxyCount::reconnects);
  }
  put(&o, "# HELP velocast_proxy_reconnect_attempts_total Times a media proxy started its source client again "
          "after a loss, whether it got through or not.\n# TYPE velocast_proxy_reconnect_attempts_total counter\n");
  {
    std::lock_guard<std::mutex> lock(g_labelled.mutex);
    put_proxy_counter(&o, "velocast_proxy_reconnect_attempts_total", &ProxyCount::attempts);
  }
  put(&o, "# HELP velocast_connects_refused_total Browser connects that made no session, by reason.\n"
          "# TYPE velocast_connects_refused_total counter\n");
  // Reasons with a count of zero are written too, so these series exist from the first reading.
  for (int k = 0; k < RTC_REFUSED_KINDS; k++) {
    snprintf(line, sizeof(line), "velocast_connects_refused_total{reason=\"%s\"} %" PRIu64 "\n", kRefusedNames[k],
             g_labelled.refused[k].load());
    put(&o, line);
  }
  put(&o, "# HELP velocast_build_info The running program's version.\n# TYPE velocast_build_info gauge\n");
  snprintf(line, sizeof(line), "velocast_build_info{version=\"%s\"} 1\n", VC_VERSION);
  put(&o, line);
  return o.pos;
}
