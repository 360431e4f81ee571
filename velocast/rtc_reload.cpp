// Reloading velocast.cfg on SIGHUP.
#include "velocast/rtc_reload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "runtime/xml_node_check.h"
#include "sources/url_mask.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_config_check.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_proxy.h"

namespace {

constexpr const char* FN = "rtc_reload";
// 16 shifted left by 20 is 16777216 bytes, the size limit for both the check and the reads.
constexpr long kMaxBytes = 16l << 20;

char g_path[256] = "velocast.cfg";

// Zero or less stands for the default, so a file that now spells out the default value is not
// reported as a change.
int max_user(int n) { return n > 0 ? n : RTC_DEFAULT_MAX_USER; }

// Settings that only a start applies: logged when they differ.
void log_restart_only(const RTC_CONFIG& cur, const RTC_CONFIG& next) {
  struct Text {
    const char* name;
    const char* a;
    const char* b;
  } texts[] = {
      {"http_server_ip", cur.http_server_ip, next.http_server_ip},
      {"https_server_ip", cur.https_server_ip, next.https_server_ip},
      {"cert_file", cur.cert_file, next.cert_file},
      {"key_file", cur.key_file, next.key_file},
      {"ws_signal_server", cur.ws_signal_server, next.ws_signal_server},
      {"wss_signal_server", cur.wss_signal_server, next.wss_signal_server},
      {"register_token", cur.register_token, next.register_token},
      {"html_dir", cur.html_dir, next.html_dir},
  };
  for (const Text& t : texts)
    if (strcmp(t.a, t.b) != 0) log_print(HT_LOG_WARN, "%s, %s changed: applied at the next start\r\n", FN, t.name);
  struct Number {
    const char* name;
    long a;
    long b;
  } numbers[] = {
      {"http_enable", (long)(cur.flags & RTC_CFG_HTTP_ENABLE), (long)(next.flags & RTC_CFG_HTTP_ENABLE)},
      {"https_enable", (long)(cur.flags & RTC_CFG_HTTPS_ENABLE), (long)(next.flags & RTC_CFG_HTTPS_ENABLE)},
      {"ipv6_enable", (long)(cur.flags & RTC_CFG_IPV6_ENABLE), (long)(next.flags & RTC_CFG_IPV6_ENABLE)},
      {"log_enable", (long)(cur.flags & RTC_CFG_LOG_ENABLE), (long)(next.flags & RTC_CFG_LOG_ENABLE)},
      {"http_port", cur.http_port, next.http_port},
      {"https_port", cur.https_port, next.https_port},
      {"http_max_user", max_user(cur.http_max_user), max_user(next.http_max_user)},
      {"max_sessions", cur.max_sessions, next.max_sessions},
      {"rtc_udp_port", cur.rtc_udp_port, next.rtc_udp_port},
  };
  for (const Number& n : numbers)
    if (n.a != n.b) log_print(HT_LOG_WARN, "%s, %s changed: applied at the next start\r\n", FN, n.name);
}

// The store is atomic because listener threads read the limit while it changes. Relaxed order is
// enough, as no other data depends on it. A server that was not started is left untouched.
void set_connection_limit(uint32_t limit) {
  // The listeners read it for every new connection.
  if (g_rtc_ctx.http_started) __atomic_store_n(&g_rtc_ctx.http_srv.max_cln_per_addr, limit, __ATOMIC_RELAXED);
  if (g_rtc_ctx.https_started) __atomic_store_n(&g_rtc_ctx.https_srv.max_cln_per_addr, limit, __ATOMIC_RELAXED);
}

int count_users(const RTC_CONFIG& c) {
  int n = 0;
  for (const RTC_USER& u : c.users) n += u.username[0] ? 1 : 0;
  return n;
}

// Applies what the running program can take; next keeps what it did not
// hand over. Returns the applications replaced (free them).
RTC_APP* apply_settings(RTC_CONFIG* next) {
  // Held over the whole update, so that others who take this lock see either the old settings or
  // the new ones, not a mixture.
  SysLock lock(rtc_config_lock());
  RTC_CONFIG& cur = g_rtc_cfg;
  // Must come before the assignments below, while cur still holds what the program was running
  // with.
  log_restart_only(cur, *next);
  if (memcmp(cur.users, next->users, sizeof(cur.users)) != 0) {
    log_print(HT_LOG_INFO, "%s, users changed: %d configured\r\n", FN, count_users(*next));
    memcpy(cur.users, next->users, sizeof(cur.users));
  }
  uint32_t auth = next->flags & RTC_CFG_NEED_AUTH;
  if ((cur.flags & RTC_CFG_NEED_AUTH) != auth) {
    log_print(HT_LOG_INFO, "%s, need_auth changed to %d\r\n", FN, auth ? 1 : 0);
    // Replaces just this one bit; the other flags belong to settings that wait for a restart.
    cur.flags = (cur.flags & ~RTC_CFG_NEED_AUTH) | auth;
  }
  if (cur.log_level != next->log_level) {
    log_print(HT_LOG_INFO, "%s, log_level changed to %d\r\n", FN, next->log_level);
    cur.log_level = next->log_level;
    // The level is stored in any case but handed to the logger only if logging is enabled or goes
    // to standard error.
    if ((cur.flags & RTC_CFG_LOG_ENABLE) || log_get_stderr()) log_set_level(cur.log_level);
  }
  if (cur.log_stderr != next->log_stderr) {
    log_print(HT_LOG_INFO, "%s, log_stderr changed to %d\r\n", FN, next->log_stderr);
    cur.log_stderr = next->log_stderr;
    if (cur.log_stderr) log_set_stderr(1);
  }
  if (cur.loop_nums != next->loop_nums) {
    log_print(HT_LOG_INFO, "%s, loop_nums changed to %d (new sessions)\r\n", FN, next->loop_nums);
    cur.loop_nums = next->loop_nums;
  }
  if (cur.gop_cache != next->gop_cache) {
    log_print(HT_LOG_INFO, "%s, gop_cache changed to %d (proxies made from now on)\r\n", FN, next->gop_cache);
    cur.gop_cache = next->gop_cache;
  }
  if (cur.max_connections_per_address != next->max_connections_per_address) {
    log_print(HT_LOG_INFO, "%s, max_connections_per_address changed to %d\r\n", FN,
              next->max_connections_per_address);
    cur.max_connections_per_address = next->max_connections_per_address;
    set_connection_limit((uint32_t)cur.max_connections_per_address);
  }
  // The two lists change owner: the running configuration gets the new one, next is emptied so
  // that it cannot be freed through it, and the old one goes to the caller to free after the lock
  // is released.
  RTC_APP* old = cur.apps;
  cur.apps = next->apps;
  next->apps = nullptr;
  return old;
}

// What rtc_proxy_change_source can swap on a running proxy. The fields here must stay the same as
// those it copies, or a change would go unnoticed or not be applied.
bool same_source(const RTC_PROXY& a, const RTC_PROXY& b) {
  return strcmp(a.url, b.url) == 0 && strcmp(a.user, b.user) == 0 && strcmp(a.pass, b.pass) == 0 &&
         a.transfer == b.transfer && a.tls_verify == b.tls_verify;
}

// A difference here makes apply_proxy remove the proxy and add it again, which ends its viewers'
// sessions. A new output setting must be compared here too, or a reload would ignore it.
bool same_output(const RTC_PROXY& a, const RTC_PROXY& b) {
  const RTC_VIDEO_PARAMS &va = a.video, &vb = b.video;
  const RTC_AUDIO_PARAMS &aa = a.audio, &ab = b.audio;
  return (a.flags & RTC_PROXY_HAS_OUTPUT) == (b.flags & RTC_PROXY_HAS_OUTPUT) && a.output_flags == b.output_flags &&
         a.gop_cache == b.gop_cache && va.codec == vb.codec && va.width == vb.width && va.height == vb.height &&
         va.framerate == vb.framerate && va.bitrate == vb.bitrate && aa.codec == ab.codec &&
         aa.samplerate == ab.samplerate && aa.channels == ab.channels && aa.bitrate == ab.bitrate;
}

// Copies the entries, because the calls that change the table take the lock themselves and may
// free the originals. The next pointers in the copies must not be followed. Proxies of the stream
// API are left out, so a reload does not remove them.
std::vector<RTC_PROXY> file_proxies() {
  std::vector<RTC_PROXY> list;
  SysLock lock(rtc_config_lock());
  for (const RTC_PROXY* p = g_rtc_proxy; p; p = p->next)
    if (!(p->flags & RTC_PROXY_FROM_API)) list.push_back(*p);
  return list;
}

// An empty list holds no key, so a file without proxies leads to the removal of all that came from
// the file before.
bool listed(const RTC_PROXY* list, const char* key) {
  for (const RTC_PROXY* p = list; p; p = p->next)
    if (strcmp(p->key, key) == 0) return true;
  return false;
}

void add_proxy(RTC_PROXY* p) {
  // rtc_proxy_add frees p when it refuses it, and after success another thread may remove it, so
  // the messages below need their own copy of the key.
  char key[256];
  snprintf(key, sizeof(key), "%s", p->key);
  int added = rtc_proxy_add(p);  // takes p over
  if (added == 1) {
    log_print(HT_LOG_INFO, "%s, proxy %s added\r\n", FN, key);
  } else if (added == 0) {
    log_print(HT_LOG_WARN, "%s, proxy %s not added: a proxy of the stream API has that name\r\n", FN, key);
  } else {
    log_print(HT_LOG_WARN, "%s, proxy %s not added: too many proxies\r\n", FN, key);
  }
}

// One proxy of the new file: added, or the listed one brought in line.
void apply_proxy(RTC_PROXY* next, const std::vector<RTC_PROXY>& current) {
  const RTC_PROXY* cur = nullptr;
  for (const RTC_PROXY& c : current)
    if (strcmp(c.key, next->key) == 0) cur = &c;
  if (!cur) {
    add_proxy(next);
    return;
  }
  // Starting again from next brings in its source and on-demand setting as well, so nothing is
  // left to compare afterwards.
  if (!same_output(*cur, *next)) {
    log_print(HT_LOG_INFO, "%s, proxy %s: its output changed, it starts again\r\n", FN, next->key);
    rtc_proxy_remove(next->key, 0);
    add_proxy(next);
    return;
  }
  if (!same_source(*cur, *next)) {
    log_print(HT_LOG_INFO, "%s, proxy %s: source now %s, its viewers stay\r\n", FN, next->key,
              MaskedUrl(next->url).c_str());
    // Comes before the on-demand switch: if that creates the proxy, its configuration is made from
    // an entry that already has the new source.
    rtc_proxy_change_source(next->key, next);
  }
  bool ondemand = (next->flags & RTC_PROXY_ONDEMAND) != 0;
  if (ondemand != ((cur->flags & RTC_PROXY_ONDEMAND) != 0)) {
    log_print(HT_LOG_INFO, "%s, proxy %s: ondemand now %d\r\n", FN, next->key, ondemand ? 1 : 0);
    rtc_proxy_set_ondemand(next->key, ondemand);
  }
  free(next);
}

void apply_proxies(RTC_PROXY* next) {
  std::vector<RTC_PROXY> current = file_proxies();
  // Removals come first, so their places count as free when new proxies are held against
  // RTC_MAX_PROXIES. With A and B running and B and C in the file, A is removed, B is compared and
  // C is added.
  for (const RTC_PROXY& c : current) {
    if (listed(next, c.key)) continue;
    if (rtc_proxy_remove(c.key, 0)) log_print(HT_LOG_INFO, "%s, proxy %s removed\r\n", FN, c.key);
  }
  while (next) {
    RTC_PROXY* p = next;
    // The following entry is read first, since apply_proxy may free p or put it into the running
    // list, where next gets another meaning.
    next = p->next;
    p->next = nullptr;
    apply_proxy(p, current);
  }
}

// The findings of a refused file, in the log too.
void log_findings(const char* path) {
  int len = 0;
  char* text = xml_check_read_file(path, kMaxBytes, &len);
  if (!text) return;
  rtc_config_log_findings(path, text, len);
  free(text);
}

}  // namespace

// A null path selects the default name. A path longer than 255 characters is cut to fit.
void rtc_reload_set_path(const char* path) { snprintf(g_path, sizeof(g_path), "%s", path ? path : "velocast.cfg"); }

int rtc_reload() {
  log_print(HT_LOG_INFO, "%s, SIGHUP: reading %s\r\n", FN, g_path);
  // Nothing running has been touched up to here, so a refused file needs no undoing.
  if (xml_check_file("velocast", g_path, kMaxBytes, rtc_config_check, stderr) != 0) {
    fflush(stderr);
    log_findings(g_path);
    log_print(HT_LOG_ERR, "%s, %s refused: the running configuration stays\r\n", FN, g_path);
    return 0;
  }
  int len = 0;
  char* text = xml_check_read_file(g_path, kMaxBytes, &len);
  RTC_CONFIG next;
  // Zeroed so that next.apps is null if reading fails before it is set; the failure path hands it
  // to the free function.
  memset(&next, 0, sizeof(next));
  RTC_PROXY* proxies = nullptr;
  // The file is read anew after the check and may have changed or vanished, so this can still
  // fail. Whatever was built up to then is freed.
  if (!text || !rtc_read_config_into(text, len, &next, &proxies)) {
    free(text);
    rtc_config_free_apps(next.apps);
    rtc_config_free_proxies(proxies);
    log_print(HT_LOG_ERR, "%s, %s cannot be read: the running configuration stays\r\n", FN, g_path);
    return 0;
  }
  rtc_config_log_findings(g_path, text, len);
  free(text);
  // Settings go before the proxies because a changed gop_cache counts for proxies made from now
  // on, including those this reload adds.
  rtc_config_free_apps(apply_settings(&next));
  apply_proxies(proxies);
  log_print(HT_LOG_INFO, "%s, %s applied\r\n", FN, g_path);
  return 1;
}
