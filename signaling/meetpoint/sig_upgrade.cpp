// The WebSocket upgrade: turns an accepted HTTP connection into a SIG_RUA.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_parse.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "signaling/meetpoint/sig_clock.h"
#include "signaling/meetpoint/sig_metrics.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_srv.h"
#include "signaling/meetpoint/sig_task.h"
#include "signaling/sig_handshake.h"
#include "signaling/sig_msg.h"

static const char* WS_MSG = "ws_msg_process";

static const char* ws_header(HTTPMSG* msg, const char* name) {
  HDRV* h = http_get_headline(msg, name);
  return (h != nullptr && h->value_string != nullptr) ? h->value_string : nullptr;
}

// Splits "target version" (format "%[^ ] %[^ ]"); 1 when both are there.
static int ws_split_request_line(const char* rest, char* version, size_t size) {
  if (rest == nullptr || rest[0] == '\0' || rest[0] == ' ') return 0;
  const char* p = strchr(rest, ' ');
  if (p == nullptr) return 0;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  size_t n = strcspn(p, " ");
  if (n == 0) return 0;
  snprintf(version, size, "%.*s", static_cast<int>(n), p);
  return 1;
}

static void ws_send_426(HTTPCLN* cln) {
  char out[128];
  int n = sig_make_refusal(out, sizeof(out), SIG_UPGRADE_REQUIRED_CODE, SIG_UPGRADE_REQUIRED_TEXT);
  if (n > 0 && g_sig_srv.ops.tx) g_sig_srv.ops.tx(cln, out, n);
  if (g_sig_srv.ops.close) g_sig_srv.ops.close(cln);  // the answer is read, not reset
}

// Checks the request; on success fills key and protocol (null when absent).
static int ws_check_request(HTTPCLN* cln, HTTPMSG* msg, const char** key, const char** protocol) {
  if (strcasecmp(msg->first_line, "GET") != 0) {
    log_print(HT_LOG_ERR, "%s, The request method (%s) is invalid.\r\n", WS_MSG, msg->first_line);
    return 0;
  }
  char version[32];
  if (!ws_split_request_line(msg->value_string, version, sizeof(version))) {
    log_print(HT_LOG_ERR, "%s, Can't parse request %s\r\n", WS_MSG, msg->value_string ? msg->value_string : "");
    return 0;
  }
  if (strcasecmp(version, "HTTP/1.1") != 0) {
    log_print(HT_LOG_ERR, "%s, The http version (%s) is invalid.\r\n", WS_MSG, version);
    return 0;
  }
  const char* upgrade = ws_header(msg, "Upgrade");
  if (upgrade == nullptr || strncasecmp(upgrade, "websocket", 9) != 0) {
    log_print(HT_LOG_ERR, "%s, Unknown upgrade value, %s\r\n", WS_MSG, upgrade ? upgrade : "");
    return 0;
  }
  const char* connection = ws_header(msg, "Connection");
  if (connection == nullptr || strcasecmp(connection, "Upgrade") != 0) {
    log_print(HT_LOG_ERR, "%s, Unknown connection value, %s\r\n", WS_MSG, connection ? connection : "");
    return 0;
  }
  *protocol = ws_header(msg, "Sec-WebSocket-Protocol");
  if (*protocol != nullptr && (*protocol)[0] == '\0') *protocol = nullptr;
  const char* ver = ws_header(msg, "Sec-WebSocket-Version");
  if (ver == nullptr || ver[0] == '\0') {
    log_print(HT_LOG_ERR, "%s, without version\r\n", WS_MSG);
    return 0;
  }
  int v = atoi(ver);
  if (v != SIG_WS_VERSION) {
    sig_metrics_refused(SIG_REFUSED_WS_VERSION);
    ws_send_426(cln);
    log_print(HT_LOG_ERR, "%s, version %d mismatch\r\n", WS_MSG, v);
    return 0;
  }
  *key = ws_header(msg, "Sec-WebSocket-Key");
  if (*key == nullptr || (*key)[0] == '\0') {
    log_print(HT_LOG_ERR, "%s, without key\r\n", WS_MSG);
    return 0;
  }
  return 1;
}

SIG_RUA* sig_rua_attach(HTTPSRV* srv, HTTPCLN* cln) {
  // The connection keeps its lock until it is torn down, whatever happens here.
  if (cln->userdata_mutex == nullptr) cln->userdata_mutex = sys_os_create_mutex();
  // Connection lock before the core lock, the order the data path uses.
  SysLock user(cln->userdata_mutex);
  SIG_RUA* rua;
  {
    SysLock core(g_sig_srv.core_mutex);
    if (!(g_sig_srv.flags & SIG_SRV_ACCEPT) || g_sig_srv.rua_fl == nullptr) return nullptr;
    rua = sig_rua_get_idle_rua();
  }
  if (rua == nullptr) {
    log_print(HT_LOG_ERR, "%s, sig_rua_get_idle_rua failed\r\n", WS_MSG);
    return nullptr;
  }
  // The receive buffer comes with the first bytes and grows as frames need.
  rua->p_cln = cln;
  rua->p_srv = srv;
  rua->fd = cln->cfd;
  // Signaling messages are small and each one is due at once: no Nagle
  // delay behind an unacknowledged earlier frame.
  int one = 1;
  if (rua->fd > 0) setsockopt(rua->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  rua->last_time = sig_clock_now();
  // The upgrade request is in: behind a trusted proxy this is the client's.
  http_cln_client_ip(cln, rua->addr);
  http_cln_add_ref(cln);
  cln->p_userdata = rua;
  __atomic_or_fetch(&cln->flags, HTTP_CLN_RAW, __ATOMIC_RELAXED);
  signal_keepalive_schedule(rua);
  sig_metrics_upgraded();
  return rua;
}

// A draining meetpoint takes no new connection: the client tries another.
static int ws_refuse_draining(HTTPCLN* cln) {
  static const char k503[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 5\r\n\r\n";
  log_print(HT_LOG_INFO, "%s, draining: upgrade refused\r\n", WS_MSG);
  if (g_sig_srv.ops.tx) g_sig_srv.ops.tx(cln, k503, static_cast<int>(sizeof(k503) - 1));
  if (g_sig_srv.ops.close) g_sig_srv.ops.close(cln);
  return 0;
}

int ws_msg_process(HTTPCLN* cln, HTTPMSG* msg) {
  const char* key = nullptr;
  const char* protocol = nullptr;
  if (!ws_check_request(cln, msg, &key, &protocol)) return 0;
  if (__atomic_load_n(&g_sig_srv.flags, __ATOMIC_ACQUIRE) & SIG_SRV_DRAINING) return ws_refuse_draining(cln);

  char accept[64];
  if (sig_ws_accept_key(key, accept, sizeof(accept)) <= 0) return 0;
  // A long subprotocol value makes the answer outgrow the usual buffer.
  char small[1024];
  char* answer = small;
  int n = sig_ws_build_upgrade_answer(small, sizeof(small), accept, protocol);
  if (n >= static_cast<int>(sizeof(small))) {
    answer = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (answer != nullptr) n = sig_ws_build_upgrade_answer(answer, static_cast<size_t>(n) + 1, accept, protocol);
  }
  if (answer == nullptr || n < 0) {
    log_print(HT_LOG_ERR, "%s, message send failed. %d\r\n", WS_MSG, 0);
    return 0;
  }
  log_print(HT_LOG_DBG, "TX >> %s\r\n\r\n", answer);
  int slen = g_sig_srv.ops.tx ? g_sig_srv.ops.tx(cln, answer, n) : -1;
  if (answer != small) free(answer);
  if (slen != n) {
    log_print(HT_LOG_ERR, "%s, message send failed. %d\r\n", WS_MSG, slen);
    return 0;
  }
  return sig_rua_attach(cln->p_srv, cln) != nullptr ? 1 : 0;
}
