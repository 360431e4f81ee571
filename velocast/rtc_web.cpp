// Wiring of the embedded web server: hooks into the configuration and the
// signaling client, and the listeners that carry it.
#include "velocast/rtc_web.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"
#include "velocast/rtc_ticket.h"
#include "velocast/signal_device.h"
#include "velocast/signal_failover.h"

namespace {

bool is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// <folder of the program>/../share/velocast/html
bool beside_program(char* out, int size) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  // readlink adds no NUL, hence the byte kept free above and the terminator set by hand.
  if (n <= 0) return false;
  exe[n] = '\0';
  char* slash = strrchr(exe, '/');
  if (!slash) return false;
  *slash = '\0';
  char joined[PATH_MAX + 32];
  snprintf(joined, sizeof(joined), "%s/../share/velocast/html", exe);
  char real[PATH_MAX];
  // realpath fails on a path that does not exist and resolves the "..": a program at
  // /opt/vc/bin/velocast gives /opt/vc/share/velocast/html.
  if (!realpath(joined, real) || !is_dir(real)) return false;
  int len = snprintf(out, (size_t)size, "%s", real);
  // A path that does not fit counts as not found, so rtc_html_dir goes on to its next choice and
  // overwrites the cut text.
  return len > 0 && len < size;
}

}  // namespace

void rtc_html_dir(char* out, int size) {
  if (!out || size <= 0) return;
  // A configured folder is taken as it is, without a test that it exists; only the choices below
  // are probed.
  if (g_rtc_cfg.html_dir[0]) {
    snprintf(out, (size_t)size, "%s", g_rtc_cfg.html_dir);
    return;
  }
  if (is_dir("html")) {
    snprintf(out, (size_t)size, "%s", "html");
    return;
  }
  if (beside_program(out, size)) return;
#ifdef VC_HTML_INSTALL_DIR
  if (is_dir(VC_HTML_INSTALL_DIR)) {
    snprintf(out, (size_t)size, "%s", VC_HTML_INSTALL_DIR);
    return;
  }
#endif
  // Nothing was found: the relative name is still handed out, so the caller gets a path in every
  // case.
  snprintf(out, (size_t)size, "%s", "html");
}

#ifdef VC_HAVE_WEBSERVER
#include "http/http_parse.h"
#include "velocast/rtc_api.h"
#include "velocast/rtc_snapshot.h"
#include "velocast/rtc_whip.h"
#include "webserver/httpd.h"
#include "webserver/httpd_api.h"

namespace {

int api_list(char* out, int size, void* user) { return rtc_api_streams_json(out, size); }

int api_add(const char* body, int len, char* out, int size, void* user) {
  return rtc_api_add_proxy(body, len, out, size);
}

int api_remove(const char* app, const char* suffix, char* out, int size, void* user) {
  return rtc_api_remove_proxy(app, suffix, out, size);
}

int api_snapshot(const char* streamid, uint8_t** jpeg, int* len, void* user) {
  return rtc_snapshot_jpeg(streamid, RTC_SNAPSHOT_MAX_WIDTH, jpeg, len, nullptr, nullptr);
}

// Filled by position, so the entries have to keep the order of the fields in HTTPD_API_HOOKS. The
// table is static because rtc_web_init hands on its address.
const HTTPD_API_HOOKS kApiHooks = {api_list, api_add, api_remove, api_snapshot, nullptr};

// Without digest info the lookup still runs, with a null name, and need_auth is passed through so
// that rtc_user_lookup can set it for such a request too.
void hook_user_lookup(const DIGEST_INFO* info, int* need_auth, int* found, char* password, int password_size,
                      void* user) {
  *found = rtc_user_lookup(info ? info->auth_name : nullptr, need_auth, password, password_size);
}

void hook_device_id(char* out, int size, void* user) { signal_get_device_id(out, size); }

// The signaling server velocast is registered with now, of each list.
void hook_ws_url(char* out, int size, void* user) { signal_meetpoint_url(g_rtc_cfg.ws_signal_server, out, size); }

void hook_wss_url(char* out, int size, void* user) { signal_meetpoint_url(g_rtc_cfg.wss_signal_server, out, size); }

void hook_meetpoint(int tls, const char* host, char* out, int size, void* user) {
  rtc_meetpoint_for_request(tls, host, out, size);
}

void hook_sessions(char* out, int size, void* user) { rtc_sua_status_json(out, size); }

void hook_metrics(char* out, int size, void* user) { rtc_metrics_text(out, size); }

// Tickets only when the pages are protected: without authentication the
// device id alone opens a stream, as it always did.
void hook_ticket(char* out, int size, void* user) {
  // An empty text stands for "no ticket"; it stays so when authentication is off or there is no
  // device id to bind a ticket to.
  out[0] = 0;
  if (!rtc_config_need_auth()) return;
  char device_id[128];
  signal_get_device_id(device_id, sizeof(device_id));
  if (device_id[0]) rtc_ticket_make(device_id, out, size);
}

// Sets the callback and its argument together under the server's mutex, as the listener is already
// started by then. The argument is the web server table as it stands at this call, so rtc_web_init
// has to run before rtc_web_listen.
void install_handler(HTTPSRV* srv) {
  SysLock lock(srv->mutex);
  srv->msg_cb = httpd_request_cb;
  srv->msg_user = g_rtc_ctx.httpd;
}

}  // namespace

void rtc_web_init() {
  g_rtc_ctx.httpd = httpd_init();
  if (!g_rtc_ctx.httpd) return;
  // Zeroed first, so a hook that is not assigned below stays null.
  HTTPD_HOOKS hooks = {};
  hooks.user_lookup = hook_user_lookup;
  hooks.get_device_id = hook_device_id;
  hooks.get_ws_url = hook_ws_url;
  hooks.get_wss_url = hook_wss_url;
  hooks.get_meetpoint = hook_meetpoint;
  hooks.get_sessions = hook_sessions;
  hooks.get_ticket = hook_ticket;
  hooks.get_metrics = hook_metrics;
  hooks.api = &kApiHooks;
  hooks.whip = rtc_whip_hooks();
  httpd_set_hooks(g_rtc_ctx.httpd, &hooks);
  char dir[256];
  rtc_html_dir(dir, sizeof(dir));
  // A folder the server does not take is only logged; the table stays in place and the start goes
  // on.
  if (!httpd_set_root(g_rtc_ctx.httpd, dir)) log_print(HT_LOG_ERR, "%s, html_dir %s is too long\r\n", __func__, dir);
  log_print(HT_LOG_INFO, "%s, pages from %s\r\n", __func__, dir);
}

// The listeners hold this table as their callback argument, so rtc_web_stop_listeners has to come
// before this call.
void rtc_web_deinit() {
  httpd_deinit(g_rtc_ctx.httpd);
  g_rtc_ctx.httpd = nullptr;
}

#else

// Built without the web server, the listeners can still be started by rtc_web_listen, but they get
// no request handler and no page table.
void rtc_web_init() {}
void rtc_web_deinit() {}
namespace {
void install_handler(HTTPSRV* srv) {}
}  // namespace

#endif

namespace {

// Limits of a listener of the web server: connections per client address
// (the client a trusted proxy names, behind one) and request bodies.
void set_limits(HTTPSRV* srv) {
  const RTC_CONFIG& cfg = g_rtc_cfg;
  srv->max_cln_per_addr = (uint32_t)cfg.max_connections_per_address;
  // Only the stream API's POST takes a body; a larger one is answered 413
  // before it is read.
#ifdef VC_HAVE_WEBSERVER
  srv->max_body_len = HTTPD_OTHER_BODY_MAX;
  srv->body_limit = httpd_body_limit;
#else
  srv->max_body_len = 8 * 1024;
#endif
  char bad[64];
  // One bad entry does not stop the listener. The parser puts the entry it rejected into bad,
  // which serves only the log line.
  if (http_trusted_parse(cfg.trusted_proxies, &srv->trusted, bad, sizeof(bad)) < 0) {
    log_print(HT_LOG_ERR, "%s, trusted_proxies entry %s is not an address, no proxy is trusted\r\n", "rtc_web_listen",
              bad);
  }
}

}  // namespace

int rtc_web_connection_table() {
  // Every viewer's page keeps its connections open (keep-alive) while it
  // plays: room for those of max_sessions viewers beside http_max_user.
  int users = g_rtc_cfg.http_max_user > 0 ? g_rtc_cfg.http_max_user : RTC_DEFAULT_MAX_USER;
  return users + RTC_HTTP_CONN_PER_SESSION * (int)rtc_sua_configured_capacity();
}

// Starts HTTP, then HTTPS, each with a connection table of the full size. When HTTPS fails after
// HTTP has started, 0 is returned with the first listener still running; its http_started flag
// lets rtc_web_stop_listeners take it down.
int rtc_web_listen() {
  const RTC_CONFIG& cfg = g_rtc_cfg;
  int table = rtc_web_connection_table();
  int ipv6 = (cfg.flags & RTC_CFG_IPV6_ENABLE) ? 1 : 0;
  if (cfg.flags & RTC_CFG_HTTP_ENABLE) {
    // The plain listener passes 0 for TLS and empty certificate and key names; the HTTPS one below
    // passes 1 and the configured files.
    if (!http_srv_init(&g_rtc_ctx.http_srv, cfg.http_server_ip, (uint16_t)cfg.http_port, table, 0, "", "",
                       ipv6)) {
      log_print(HT_LOG_ERR, "start http server failed\r\n");
      return 0;
    }
    g_rtc_ctx.http_started = 1;
    set_limits(&g_rtc_ctx.http_srv);
    install_handler(&g_rtc_ctx.http_srv);
  }
  if (cfg.flags & RTC_CFG_HTTPS_ENABLE) {
    if (!http_srv_init(&g_rtc_ctx.https_srv, cfg.https_server_ip, (uint16_t)cfg.https_port, table, 1,
                       cfg.cert_file, cfg.key_file, ipv6)) {
      log_print(HT_LOG_ERR, "start https server failed\r\n");
      return 0;
    }
    g_rtc_ctx.https_started = 1;
    set_limits(&g_rtc_ctx.https_srv);
    install_handler(&g_rtc_ctx.https_srv);
  }
  return 1;
}

// The started flags limit this to listeners that really came up, so it suits a start that failed
// half way, and a second call does nothing.
void rtc_web_stop_listeners() {
  if (g_rtc_ctx.http_started) http_srv_deinit(&g_rtc_ctx.http_srv);
  if (g_rtc_ctx.https_started) http_srv_deinit(&g_rtc_ctx.https_srv);
  g_rtc_ctx.http_started = 0;
  g_rtc_ctx.https_started = 0;
}
