// Proxies added, removed and changed while the program runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/url_mask.h"
#include "velocast/rtc_proxy.h"
#include "velocast/rtc_sua.h"

namespace {

// The caller holds the configuration lock. The entry returned may be freed by rtc_proxy_remove
// once that lock is released.
RTC_PROXY* find_entry(const char* key) {
  for (RTC_PROXY* p = g_rtc_proxy; p; p = p->next)
    if (strcmp(p->key, key) == 0) return p;
  return nullptr;
}

int count_entries() {
  int n = 0;
  for (RTC_PROXY* p = g_rtc_proxy; p; p = p->next) n++;
  return n;
}

// Creates the media proxy of an entry that is not on demand and keeps the
// start's hold in it (under the configuration lock: creation only starts
// the proxy's thread).
void take_start_hold(RTC_PROXY* p) {
  // An entry that already has a proxy is left alone, so switching it off demand twice takes no
  // second hold that nothing would give back.
  if ((p->flags & RTC_PROXY_ONDEMAND) || p->proxy) return;
  ProxyConfig cfg;
  rtc_proxy_make_config(p, &cfg);
  p->proxy = CMediaProxy::getInstance(p->key, &cfg);
  if (!p->proxy) log_print(HT_LOG_ERR, "%s, new proxy failed, key = %s\r\n", "rtc_proxy_add", p->key);
}

}  // namespace

// Takes over entry: on 1 it is in the list, on 0 (the key is taken) or -1 (the table is full) it
// has been freed. The caller must not use it afterwards in either case.
int rtc_proxy_add(RTC_PROXY* entry) {
  if (!entry) return 0;
  entry->next = nullptr;
  entry->proxy = nullptr;
  // A media proxy of the key that outlived its entry (sessions still hold
  // it) takes the new entry's source.
  CMediaProxy* outlived = nullptr;
  // Another thread may remove and free the entry as soon as the lock is released, so the work
  // after that reads this copy.
  RTC_PROXY copy;
  {
    SysLock lock(rtc_config_lock());
    if (find_entry(entry->key)) {
      free(entry);
      return 0;
    }
    if (count_entries() >= RTC_MAX_PROXIES) {
      free(entry);
      return -1;
    }
    RTC_PROXY** tail = &g_rtc_proxy;
    while (*tail) tail = &(*tail)->next;
    // Looked up before take_start_hold, which may create an instance of the key and make a new
    // proxy look like one that outlived its entry.
    outlived = CMediaProxy::findInstance(entry->key);
    *tail = entry;
    take_start_hold(entry);
    copy = *entry;
    log_print(HT_LOG_INFO, "%s, key = %s, url = %s%s\r\n", "rtc_proxy_add", entry->key, MaskedUrl(entry->url).c_str(),
              (entry->flags & RTC_PROXY_ONDEMAND) ? ", on demand" : "");
  }
  if (outlived) {
    ProxyConfig cfg;
    rtc_proxy_make_config(&copy, &cfg);
    outlived->changeSource(&cfg);
    CMediaProxy::freeInstance(copy.key);
  }
  return 1;
}

// Key and origin must both match, so a reload cannot drop a proxy of the stream API that has the
// same name. Once unlinked, the entry belongs to this call alone, and the slow steps can run
// without the lock.
int rtc_proxy_remove(const char* key, int from_api) {
  if (!key) return 0;
  RTC_PROXY* gone = nullptr;
  {
    SysLock lock(rtc_config_lock());
    for (RTC_PROXY** link = &g_rtc_proxy; *link; link = &(*link)->next) {
      RTC_PROXY* p = *link;
      bool api = (p->flags & RTC_PROXY_FROM_API) != 0;
      if (strcmp(p->key, key) != 0 || api != (from_api != 0)) continue;
      *link = p->next;
      gone = p;
      break;
    }
  }
  if (!gone) return 0;
  int ended = rtc_sua_end_proxy_sessions(gone->key, SuaEnd::SourceEnded);
  // The last hold tears the proxy down (its threads): outside the lock.
  if (gone->proxy) CMediaProxy::freeInstance(gone->key);
  log_print(HT_LOG_INFO, "%s, key = %s, %d viewers told the stream ended\r\n", "rtc_proxy_remove", gone->key, ended);
  free(gone);
  return 1;
}

// Only the source fields are taken from the second argument. Output settings, flags and the
// start's hold stay, and a key with no running proxy just has its entry updated.
int rtc_proxy_change_source(const char* key, const RTC_PROXY* from) {
  if (!key || !from) return 0;
  RTC_PROXY copy;
  {
    SysLock lock(rtc_config_lock());
    RTC_PROXY* p = find_entry(key);
    if (!p) return 0;
    memcpy(p->url, from->url, sizeof(p->url));
    memcpy(p->user, from->user, sizeof(p->user));
    memcpy(p->pass, from->pass, sizeof(p->pass));
    p->transfer = from->transfer;
    p->tls_verify = from->tls_verify;
    copy = *p;
  }
  log_print(HT_LOG_INFO, "%s, key = %s, url = %s\r\n", "rtc_proxy_change_source", key, MaskedUrl(copy.url).c_str());
  // Outside the lock: the old client's teardown waits for its threads.
  CMediaProxy* running = CMediaProxy::findInstance(key);
  if (running) {
    ProxyConfig cfg;
    rtc_proxy_make_config(&copy, &cfg);
    running->changeSource(&cfg);
    CMediaProxy::freeInstance(key);
  }
  return 1;
}

int rtc_proxy_set_ondemand(const char* key, bool ondemand) {
  bool drop = false;
  {
    SysLock lock(rtc_config_lock());
    RTC_PROXY* p = key ? find_entry(key) : nullptr;
    if (!p) return 0;
    if (ondemand) {
      p->flags |= RTC_PROXY_ONDEMAND;
      // The hold passes from the entry to this call under the lock, so a remove at the same moment
      // finds no proxy and does not release it a second time.
      drop = p->proxy != nullptr;
      p->proxy = nullptr;
    } else {
      p->flags &= ~RTC_PROXY_ONDEMAND;
      take_start_hold(p);
    }
  }
  if (drop) CMediaProxy::freeInstance(key);
  return 1;
}

// A null out only asks whether the key exists. The copy's next is cleared because the list may
// change once the lock is gone.
int rtc_proxy_find(const char* key, RTC_PROXY* out) {
  SysLock lock(rtc_config_lock());
  RTC_PROXY* p = key ? find_entry(key) : nullptr;
  if (!p || !out) return p ? 1 : 0;
  *out = *p;
  out->next = nullptr;
  return 1;
}

int rtc_proxy_count() {
  SysLock lock(rtc_config_lock());
  return count_entries();
}

const char* rtc_proxy_state(const char* key) {
  CMediaProxy* p = CMediaProxy::findInstance(key);
  if (!p) return "idle";
  // Without media, a client started at most once counts as connecting; from the second start on it
  // is retrying.
  const char* state = p->mediaSince() ? "live" : p->clientStarts() <= 1 ? "connecting" : "retrying";
  CMediaProxy::freeInstance(key);
  return state;
}
