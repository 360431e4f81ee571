// Minimal HTTP/HTTPS server over the http library for load measurements:
// answers every request with a 2-byte body and keeps the connection unless
// the client asks to close it.
//   http_server_main <port> [capacity] [https_port cert key]
#include <strings.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_msg.h"
#include "http/http_parse.h"
#include "http/http_srv.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_os.h"

namespace {

// Runs one or two loopback listeners that share the same message callback. main prepares the
// buffer pools, starts the listeners, sleeps in 100 ms steps until a signal sets this flag, then
// shuts down in reverse order. The callback frees each message and releases the client when the
// connection is not to be kept.
volatile sig_atomic_t g_stop = 0;
HTTPSRV g_http;
HTTPSRV g_https;

void on_signal(int) { g_stop = 1; }

bool keep_connection(HTTPMSG* msg) {
  // An explicit "close" wins over everything else; otherwise HTTP/1.1 connections persist by
  // default.
  HDRV* conn = http_get_headline(msg, "Connection");
  if (conn && strcasecmp(conn->value_string, "close") == 0) return false;
  return msg->keep_alive || strstr(msg->value_string, "HTTP/1.1") != nullptr;
}

int on_message(HTTPCLN* cln, HTTPMSG* msg, void* user) {
  auto* srv = static_cast<HTTPSRV*>(user);
  // A call without a message has nothing to answer and only releases the client.
  if (!msg) {
    http_free_used_cln(srv, cln);
    return 1;
  }
  static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
  // Must be decided before the message is freed, because it reads the headers.
  bool keep = keep_connection(msg);
  http_free_msg(msg);
  if (http_srv_cln_tx(cln, kAnswer, int(sizeof(kAnswer) - 1)) < 0) keep = false;
  if (!keep) http_free_used_cln(srv, cln);
  return 1;
}

bool start(HTTPSRV* srv, int port, int capacity, int https, const char* cert, const char* key) {
  if (!http_srv_init(srv, "127.0.0.1", uint16_t(port), capacity, https, cert, key, 0)) return false;
  SysLock lock(srv->mutex);
  srv->msg_cb = on_message;
  // on_message gets its own listener back this way and releases the client to the right one.
  srv->msg_user = srv;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <port> [capacity] [https_port cert key]\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  int capacity = argc > 2 ? atoi(argv[2]) : 100;
  sys_buf_init(capacity, 0);
  http_msg_buf_init(uint32_t(32 + 2 * capacity));
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  if (!start(&g_http, port, capacity, 0, nullptr, nullptr)) {
    fprintf(stderr, "http listener failed\n");
    return 1;
  }
  // HTTPS needs all five arguments, so capacity must be given too; with fewer, only HTTP starts.
  bool tls = argc > 5;
  if (tls && !start(&g_https, atoi(argv[3]), capacity, 1, argv[4], argv[5])) {
    fprintf(stderr, "https listener failed\n");
    return 1;
  }
  printf("listening http %u%s\n", http_srv_port(&g_http), tls ? " https" : "");
  // stdout is fully buffered when piped, so a waiting script would not see the line without this.
  fflush(stdout);
  while (!g_stop) sys_os_sleep_ms(100);
  if (tls) http_srv_deinit(&g_https);
  http_srv_deinit(&g_http);
  http_msg_buf_deinit();
  sys_buf_deinit();
  return 0;
}
