// Routing of the /api paths: method, Digest access, the hooks, and the
// answers (JSON as application/json, snapshots as image/jpeg).
#include "webserver/httpd_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "http/http_parse.h"
#include "http/http_srv.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webserver/httpd.h"
#include "webserver/httpd_internal.h"
#include "webserver/httpd_whip.h"

namespace {

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    default:
      return "Internal Server Error";
  }
}

// One answer: status line, headers (extra: lines ending in CR LF, or null)
// and body.
int send_answer(HTTPCLN* cln, int status, const char* type, const char* body, int len, const char* extra = nullptr) {
  char date[64];
  httpd_http_date(date, sizeof(date));
  char length[48] = "";
  // A 204 carries no body and no length.
  if (status != 204) snprintf(length, sizeof(length), "Content-Length: %d\r\n", len);
  char head[768];
  int hlen = snprintf(head, sizeof(head),
                      "HTTP/1.1 %d %s\r\nServer: %s\r\nDate: %s\r\n%s%s%s%sCache-Control: no-cache\r\n%s"
                      "Connection: %s\r\n\r\n",
                      status, reason_of(status), HTTPD_SERVER_NAME, date, type ? "Content-Type: " : "",
                      type ? type : "", type ? "\r\n" : "", length, extra ? extra : "", httpd_connection_text(cln));
  if (hlen < 0 || hlen >= (int)sizeof(head)) return 0;
  if (!httpd_tx(cln, head, hlen)) return 0;
  return len <= 0 || httpd_tx(cln, body, len);
}

int send_json(HTTPCLN* cln, int status, const char* body, const char* extra = nullptr) {
  int len = body ? (int)strlen(body) : 0;
  if (status == 204) return send_answer(cln, status, nullptr, nullptr, 0, extra);
  return send_answer(cln, status, "application/json", body, len, extra);
}

int send_error(HTTPCLN* cln, int status, const char* text, const char* extra = nullptr) {
  char body[256];
  snprintf(body, sizeof(body), "{\"error\":\"%s\"}", text);
  return send_json(cln, status, body, extra);
}

int not_allowed(HTTPCLN* cln, const char* allow) {
  char extra[64];
  snprintf(extra, sizeof(extra), "Allow: %s\r\n", allow);
  return send_error(cln, 405, "method not allowed", extra);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded ('+' stays: it joins the parts of a device stream); false for
// a broken escape, a NUL or text that does not fit.
bool percent_decode(const char* in, size_t len, char* out, size_t size) {
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    char c = in[i];
    if (c == '%') {
      int hi = i + 2 < len ? hex_value(in[i + 1]) : -1;
      int lo = i + 2 < len ? hex_value(in[i + 2]) : -1;
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
      c = (char)(hi * 16 + lo);
      i += 2;
    }
    if (o + 1 >= size) return false;
    out[o++] = c;
  }
  out[o] = '\0';
  return true;
}

bool is(const HTTPD_REQ_LINE* req, const char* method) { return strcasecmp(req->method, method) == 0; }

int list_streams(const HTTPD_API_HOOKS& api, HTTPCLN* cln) {
  char* body = static_cast<char*>(malloc(HTTPD_API_LIST_MAX));
  if (!body) return send_error(cln, 500, "no memory");
  body[0] = '\0';
  api.list_streams(body, HTTPD_API_LIST_MAX, api.user);
  body[HTTPD_API_LIST_MAX - 1] = '\0';
  int sent = send_json(cln, 200, body[0] ? body : "[]");
  free(body);
  return sent;
}

int add_proxy(const HTTPD_API_HOOKS& api, HTTPCLN* cln, HTTPMSG* msg) {
  if (msg->ctt_len > (uint32_t)HTTPD_API_BODY_MAX) return send_error(cln, 413, "body too large");
  const char* body = http_get_ctt(msg);
  int len = body ? (int)msg->ctt_len : 0;
  char answer[1024];
  answer[0] = '\0';
  int status = api.add_proxy(body, len, answer, sizeof(answer), api.user);
  answer[sizeof(answer) - 1] = '\0';
  return send_json(cln, status, answer[0] ? answer : "{}");
}

int remove_proxy(const HTTPD_API_HOOKS& api, HTTPCLN* cln, const char* rest) {
  const char* slash = strchr(rest, '/');
  char app[64], suffix[256];
  if (!slash || slash == rest || !slash[1] || strchr(slash + 1, '/') ||
      !percent_decode(rest, (size_t)(slash - rest), app, sizeof(app)) ||
      !percent_decode(slash + 1, strlen(slash + 1), suffix, sizeof(suffix)))
    return send_error(cln, 404, "no such proxy");
  char answer[1024];
  answer[0] = '\0';
  int status = api.remove_proxy(app, suffix, answer, sizeof(answer), api.user);
  answer[sizeof(answer) - 1] = '\0';
  return send_json(cln, status, answer[0] ? answer : "{}");
}

int snapshot(const HTTPD_API_HOOKS& api, HTTPCLN* cln, const char* streamid, size_t len) {
  char decoded[512];
  if (len == 0 || !percent_decode(streamid, len, decoded, sizeof(decoded)))
    return send_error(cln, 404, "no picture of this stream yet");
  uint8_t* jpeg = nullptr;
  int jlen = 0;
  if (!api.snapshot(decoded, &jpeg, &jlen, api.user) || !jpeg || jlen <= 0) {
    free(jpeg);
    return send_error(cln, 404, "no picture of this stream yet");
  }
  int sent = send_answer(cln, 200, "image/jpeg", reinterpret_cast<const char*>(jpeg), jlen);
  free(jpeg);
  return sent;
}

int route(const HTTPD_API_HOOKS& api, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, const char* path) {
  static const char kStreams[] = "/api/streams";
  static const char kProxies[] = "/api/proxies";
  static const char kSnapshot[] = "/snapshot.jpg";
  if (strcmp(path, kStreams) == 0) return is(req, "GET") ? list_streams(api, cln) : not_allowed(cln, "GET");
  if (strcmp(path, kProxies) == 0) return is(req, "POST") ? add_proxy(api, cln, msg) : not_allowed(cln, "POST");
  size_t plen = strlen(path);
  if (strncmp(path, kProxies, sizeof(kProxies) - 1) == 0 && path[sizeof(kProxies) - 1] == '/')
    return is(req, "DELETE") ? remove_proxy(api, cln, path + sizeof(kProxies)) : not_allowed(cln, "DELETE");
  size_t head = sizeof(kStreams), tail = sizeof(kSnapshot) - 1;
  if (strncmp(path, kStreams, head - 1) == 0 && path[head - 1] == '/' && plen > head + tail &&
      strcmp(path + plen - tail, kSnapshot) == 0) {
    if (!is(req, "GET")) return not_allowed(cln, "GET");
    return snapshot(api, cln, path + head, plen - head - tail);
  }
  return send_error(cln, 404, "no such API");
}

}  // namespace

int httpd_api_request(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, int* sent) {
  if (!req || strncmp(req->path, "/api/", 5) != 0) return 0;
  char path[512];
  snprintf(path, sizeof(path), "%.*s", (int)strcspn(req->path, "?"), req->path);
  HTTPD_HOOKS hooks = {};
  if (httpd) {
    SysLock lock(httpd->mutex);
    hooks = httpd->hooks;
  }
  if (!hooks.api) {
    *sent = send_error(cln, 404, "no such API");
    return 1;
  }
  if (httpd_is_illegal_path(path)) {
    *sent = send_error(cln, 400, "illegal path");
    return 1;
  }
  if (!httpd_require_auth(httpd, cln, msg, req, sent)) return 1;
  log_print(HT_LOG_DBG, "%s, %s %s\r\n", "httpd_api_request", req->method, path);
  *sent = route(*hooks.api, cln, msg, req, path);
  return 1;
}

uint32_t httpd_body_limit(const HTTPMSG* msg) {
  static const char kProxies[] = "/api/proxies";
  const char* target = msg ? msg->value_string : nullptr;
  // Offers of browsers with many codecs and candidates, and trickled ones.
  bool offer = target && (msg->msg_sub_type == HTTP_MT_POST || msg->msg_sub_type == HTTP_MT_PATCH) &&
               httpd_is_whip_target(target);
  if (offer) return (uint32_t)HTTPD_WHIP_BODY_MAX;
  bool api_post = target && msg->msg_sub_type == HTTP_MT_POST && strncmp(target, kProxies, sizeof(kProxies) - 1) == 0 &&
                  (target[sizeof(kProxies) - 1] == ' ' || target[sizeof(kProxies) - 1] == '?');
  return api_post ? (uint32_t)HTTPD_API_BODY_MAX : (uint32_t)HTTPD_OTHER_BODY_MAX;
}
