// The "metrics" endpoint: the program's figures in the Prometheus text
// exposition format, behind the same Digest access as the session status.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_srv.h"
#include "runtime/sys_os.h"
#include "webserver/httpd.h"
#include "webserver/httpd_internal.h"

namespace {

// Answers the "metrics" name with plain text that a program hook writes. The endpoint copies the
// hooks under the mutex, checks credentials, lets the hook fill a heap buffer and sends head and
// body separately. Its return value says whether the request was answered here, while *sent
// carries the result of the send.
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

int send_text(HTTPCLN* cln, const char* body) {
  char date[64];
  httpd_http_date(date, sizeof(date));
  int blen = static_cast<int>(strlen(body));
  char head[512];
  int hlen = snprintf(head, sizeof(head),
                      "HTTP/1.1 200 OK\r\nServer: %s\r\nDate: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                      "Cache-Control: no-cache\r\nConnection: %s\r\n\r\n",
                      HTTPD_SERVER_NAME, date, kMetricsType, blen, httpd_connection_text(cln));
  if (!httpd_tx(cln, head, hlen)) return 0;
  return blen == 0 || httpd_tx(cln, body, blen);
}

}  // namespace

int httpd_metrics_endpoint(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, const char* name,
                           int* sent) {
  if (strcasecmp(name, "metrics") != 0 || !httpd) return 0;
  HTTPD_HOOKS hooks = {};
  {
    SysLock lock(httpd->mutex);
    hooks = httpd->hooks;
  }
  // Without the hook the name counts as not handled, and no credentials are asked for.
  if (!hooks.get_metrics) return 0;
  if (!httpd_require_auth(httpd, cln, msg, req, sent)) return 1;
  char* body = static_cast<char*>(malloc(HTTPD_METRICS_MAX));
  if (!body) {
    *sent = httpd_send_error(cln, 500, "Internal error", nullptr, "Internal error");
    return 1;
  }
  body[0] = 0;
  hooks.get_metrics(body, HTTPD_METRICS_MAX, hooks.user);
  // The first and last bytes are set around the hook, so strlen in send_text stays inside the
  // buffer even when the hook writes nothing or fills it.
  body[HTTPD_METRICS_MAX - 1] = 0;
  *sent = send_text(cln, body);
  free(body);
  return 1;
}
