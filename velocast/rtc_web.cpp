// Wiring of the embedded web server: hooks into the configuration and the
// signaling client, and the listeners that carry it.
#include "velocast/rtc_web.h"

#include <cstdio>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_ticket.h"
#include "velocast/signal_device.h"

#ifdef VC_HAVE_WEBSERVER
#include "http/http_parse.h"
#include "webserver/httpd.h"

namespace {

void hook_user_lookup(const DIGEST_INFO* info, int* need_auth, int* found, char* password, int password_size,
                      void* user) {
  *found = rtc_user_lookup(info ? info->auth_name : nullptr, need_auth, password, password_size);
}

void hook_device_id(char* out, int size, void* user) { signal_get_device_id(out, size); }

void hook_ws_url(char* out, int size, void* user) { snprintf(out, (size_t)size, "%s", g_rtc_cfg.ws_signal_server); }

void hook_wss_url(char* out, int size, void* user) {
  snprintf(out, (size_t)size, "%s", g_rtc_cfg.wss_signal_server);
}

void hook_sessions(char* out, int size, void* user) { rtc_sua_status_json(out, size); }

// Tickets only when the pages are protected: without authentication the
// device id alone opens a stream, as it always did.
void hook_ticket(char* out, int size, void* user) {
  out[0] = 0;
  if (!(g_rtc_cfg.flags & RTC_CFG_NEED_AUTH)) return;
  char device_id[128];
  signal_get_device_id(device_id, sizeof(device_id));
  if (device_id[0]) rtc_ticket_make(device_id, out, size);
}

void install_handler(HTTPSRV* srv) {
  SysLock lock(srv->mutex);
  srv->msg_cb = httpd_request_cb;
  srv->msg_user = g_rtc_ctx.httpd;
}

}  // namespace

void rtc_web_init() {
  g_rtc_ctx.httpd = httpd_init();
  if (!g_rtc_ctx.httpd) return;
  HTTPD_HOOKS hooks = {};
  hooks.user_lookup = hook_user_lookup;
  hooks.get_device_id = hook_device_id;
  hooks.get_ws_url = hook_ws_url;
  hooks.get_wss_url = hook_wss_url;
  hooks.get_sessions = hook_sessions;
  hooks.get_ticket = hook_ticket;
  httpd_set_hooks(g_rtc_ctx.httpd, &hooks);
}

void rtc_web_deinit() {
  httpd_deinit(g_rtc_ctx.httpd);
  g_rtc_ctx.httpd = nullptr;
}

#else

void rtc_web_init() {}
void rtc_web_deinit() {}
namespace {
void install_handler(HTTPSRV* srv) {}
}  // namespace

#endif

int rtc_web_listen() {
  const RTC_CONFIG& cfg = g_rtc_cfg;
  int ipv6 = (cfg.flags & RTC_CFG_IPV6_ENABLE) ? 1 : 0;
  if (cfg.flags & RTC_CFG_HTTP_ENABLE) {
    if (!http_srv_init(&g_rtc_ctx.http_srv, cfg.http_server_ip, (uint16_t)cfg.http_port, cfg.http_max_user, 0, "", "",
                       ipv6)) {
      log_print(HT_LOG_ERR, "start http server failed\r\n");
      return 0;
    }
    g_rtc_ctx.http_started = 1;
    g_rtc_ctx.http_srv.max_cln_per_addr = (uint32_t)cfg.max_connections_per_address;
    install_handler(&g_rtc_ctx.http_srv);
  }
  if (cfg.flags & RTC_CFG_HTTPS_ENABLE) {
    if (!http_srv_init(&g_rtc_ctx.https_srv, cfg.https_server_ip, (uint16_t)cfg.https_port, cfg.http_max_user, 1,
                       cfg.cert_file, cfg.key_file, ipv6)) {
      log_print(HT_LOG_ERR, "start https server failed\r\n");
      return 0;
    }
    g_rtc_ctx.https_started = 1;
    g_rtc_ctx.https_srv.max_cln_per_addr = (uint32_t)cfg.max_connections_per_address;
    install_handler(&g_rtc_ctx.https_srv);
  }
  return 1;
}

void rtc_web_stop_listeners() {
  if (g_rtc_ctx.http_started) http_srv_deinit(&g_rtc_ctx.http_srv);
  if (g_rtc_ctx.https_started) http_srv_deinit(&g_rtc_ctx.https_srv);
  g_rtc_ctx.http_started = 0;
  g_rtc_ctx.https_started = 0;
}
