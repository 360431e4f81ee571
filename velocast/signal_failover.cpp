/*
 * Picks signaling URLs out of a blank-separated list and remembers, under g_lock, which index was
 * tried last and which one is connected. The first connection walks the list from the front, while
 * a reconnection makes one attempt at the index after the last one tried. Only indexes are kept,
 * so the same position can be looked up in a different list.
 */
#include "velocast/signal_failover.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/sys_log.h"

namespace {

std::mutex g_lock;
int g_tried = -1;      // index of the URL tried last
int g_connected = -1;  // index of the URL the link is up with; -1 none

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Start and length of the index-th URL.
bool url_span(const char* list, int index, const char** start, size_t* len) {
  if (list == nullptr || index < 0) return false;
  const char* p = list;
  for (int i = 0;; i++) {
    while (blank(*p)) p++;
    // Reached after skipping blanks, so trailing blanks do not count as another URL.
    if (*p == '\0') return false;
    const char* s = p;
    while (*p != '\0' && !blank(*p)) p++;
    if (i == index) {
      *start = s;
      *len = size_t(p - s);
      return true;
    }
  }
}

int try_one(SIGNAL_CLN* cln, const char* list, int index) {
  char url[256];
  if (!signal_url_at(list, index, url, sizeof(url))) return 0;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // Recorded before connecting, so that after a failed connect signal_connect_next moves on to
    // the following URL.
    g_tried = index;
    g_connected = -1;
  }
  // Runs without g_lock, since connecting can take seconds and signal_meetpoint_url needs that
  // lock.
  if (!signal_connect(cln, url)) return 0;
  std::lock_guard<std::mutex> lock(g_lock);
  g_connected = index;
  if (signal_url_count(list) > 1) log_print(HT_LOG_INFO, "%s, signaling through %s\r\n", "signal_connect", url);
  return 1;
}

}  // namespace

int signal_url_count(const char* list) {
  int n = 0;
  const char* s;
  size_t len;
  while (url_span(list, n, &s, &len)) n++;
  return n;
}

int signal_url_at(const char* list, int index, char* out, int size) {
  const char* s;
  size_t len;
  if (size <= 0) return 0;
  out[0] = '\0';
  // A URL that does not fit with its NUL is refused, not cut: size 256 takes at most 255
  // characters.
  if (!url_span(list, index, &s, &len) || len >= size_t(size)) return 0;
  memcpy(out, s, len);
  out[len] = '\0';
  return 1;
}

int signal_connect_first(SIGNAL_CLN* cln, const char* list) {
  int n = signal_url_count(list);
  for (int i = 0; i < n; i++) {
    if (try_one(cln, list, i)) return 1;
  }
  return 0;
}

int signal_connect_next(SIGNAL_CLN* cln, const char* list) {
  int n = signal_url_count(list);
  if (n == 0) return 0;
  int next;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // With three URLs, 2 wraps to 0; the initial -1 also gives 0.
    next = (g_tried + 1) % n;
  }
  return try_one(cln, list, next);
}

void signal_meetpoint_url(const char* list, char* out, int size) {
  int at;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    at = g_connected;
  }
  // Not registered: the device cannot be reached anyway; the first is named.
  if (at < 0 || at >= signal_url_count(list)) at = 0;
  if (!signal_url_at(list, at, out, size) && size > 0) out[0] = '\0';
}
