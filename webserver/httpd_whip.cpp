// Routing of /whep and /whip: methods, content types, credentials, the
// hooks, and the answers with their CORS headers.
#include "webserver/httpd_whip.h"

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

namespace {

// Turns HTTP requests under /whep/ and /whip/ into calls of the program's hooks and their results
// into answers. The entry function copies the hooks under the mutex, cuts off the query and picks
// a handler by method: OPTIONS describes the service, POST creates a session from an SDP offer,
// and other methods act on a session named by its id below "resource/". The answers go through one
// sender that adds these CORS lines, so scripts from other origins can read errors as well. Each
// line ends in CR LF because the block is pasted into the head as it is.
const char kCors[] =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, PATCH, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Authorization, Content-Type, If-Match\r\n"
    "Access-Control-Expose-Headers: Location, ETag, Link, Accept-Patch, Retry-After, WWW-Authenticate\r\n";
const char kResource[] = "resource/";

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

// Status line, the CORS headers, extra (lines ending in CR LF, or null) and
// the body.
int send_answer(HTTPCLN* cln, int status, const char* type, const char* body, int len, const char* extra) {
  char date[64];
  httpd_http_date(date, sizeof(date));
  char length[48] = "";
  // A 204 answer must not carry Content-Length; the others state it even when it is 0, so the
  // client knows where the answer ends.
  if (status != 204) snprintf(length, sizeof(length), "Content-Length: %d\r\n", len);
  char head[4096];
  int hlen = snprintf(head, sizeof(head),
                      "HTTP/1.1 %d %s\r\nServer: %s\r\nDate: %s\r\n%s%s%s%sCache-Control: no-cache\r\n%s%s"
                      "Connection: %s\r\n\r\n",
                      status, reason_of(status), HTTPD_SERVER_NAME, date, type ? "Content-Type: " : "",
                      type ? type : "", type ? "\r\n" : "", length, kCors, extra ? extra : "",
                      httpd_connection_text(cln));
  // A cut head would lack the blank line that ends it, so nothing is sent.
  if (hlen < 0 || hlen >= int(sizeof(head))) return 0;
  if (!httpd_tx(cln, head, hlen)) return 0;
  return len <= 0 || httpd_tx(cln, body, len);
}

// For 200 and 204 the text is dropped and no body is sent. Callers may therefore pass their error
// wording along with whatever status a hook returned. A null text falls back to the reason phrase.
int send_text(HTTPCLN* cln, int status, const char* text, const char* extra = nullptr) {
  if (status == 204 || status == 200) return send_answer(cln, status, nullptr, nullptr, 0, extra);
  char body[256];
  int n = snprintf(body, sizeof(body), "%s\n", text ? text : reason_of(status));
  if (n < 0 || n >= int(sizeof(body))) n = int(strlen(body));
  return send_answer(cln, status, "text/plain", body, n, extra);
}

int not_allowed(HTTPCLN* cln, const char* allow) {
  char extra[96];
  snprintf(extra, sizeof(extra), "Allow: %s\r\n", allow);
  return send_text(cln, 405, "method not allowed", extra);
}

bool is(const HTTPD_REQ_LINE* req, const char* method) { return strcasecmp(req->method, method) == 0; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; false for a broken escape, a NUL or text that does not fit.
bool percent_decode(const char* in, char* out, size_t size) {
  size_t o = 0, len = strlen(in);
  for (size_t i = 0; i < len; i++) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" has length 3 and passes with i = 0, "%4" has
      // length 2 and is refused.
      if (i + 2 >= len) return false;
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      // %00 would end the C string early and hide what follows it from later checks.
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
      c = char(hi * 16 + lo);
      i += 2;
    }
    // One byte stays reserved for the end mark; text that is too long is refused rather than cut,
    // since a cut name could match another stream.
    if (o + 1 >= size) return false;
    out[o++] = c;
  }
  out[o] = '\0';
  return true;
}

const char* header(HTTPMSG* msg, const char* name) {
  HDRV* h = http_get_headline(msg, name);
  return h && h->value_string ? h->value_string : nullptr;
}

// The media type of Content-Type without its parameters, as sent.
bool content_type_is(HTTPMSG* msg, const char* type) {
  const char* v = header(msg, "Content-Type");
  if (!v) return false;
  while (*v == ' ') v++;
  size_t n = strlen(type);
  // The character after the type must end it: "application/sdp; charset=utf-8" matches
  // "application/sdp", "application/sdpx" does not.
  return strncasecmp(v, type, n) == 0 && (v[n] == '\0' || v[n] == ';' || v[n] == ' ');
}

// The token of "Authorization: Bearer <token>", or null.
const char* bearer_of(HTTPMSG* msg) {
  const char* v = header(msg, "Authorization");
  if (!v) return nullptr;
  while (*v == ' ') v++;
  if (strncasecmp(v, "Bearer ", 7) != 0) return nullptr;
  v += 7;
  while (*v == ' ') v++;
  // A scheme without a token counts as no credentials. The result points into the header's value
  // and is not a copy.
  return *v ? v : nullptr;
}

// rest points into the local path buffer of httpd_whip_request, so a Route must not outlive that
// call.
struct Route {
  int kind;
  const char* rest;  // after "/whep/" or "/whip/"
};

// WHEP takes any name that is not empty. WHIP needs exactly one slash with text on both sides:
// "live/cam1" passes, while "live", "/cam1", "live/" and "a/b/c" fail.
bool valid_target(int kind, const char* target) {
  if (!target[0]) return false;
  if (kind == HTTPD_WHEP) return true;
  const char* slash = strchr(target, '/');
  return slash && slash != target && slash[1] && !strchr(slash + 1, '/');
}

// WHEP takes Digest or a ticket, WHIP the application's token.
int unauthorized(HTTPD* httpd, HTTPCLN* cln, int kind, const char* reason) {
  char extra[1200] = "";
  // If no nonce can be issued, the buffer is emptied and the answer offers Bearer alone.
  if (kind == HTTPD_WHEP && !httpd_digest_challenge(httpd, 0, extra, sizeof(extra))) extra[0] = '\0';
  size_t n = strlen(extra);
  snprintf(extra + n, sizeof(extra) - n, "WWW-Authenticate: Bearer realm=\"%s\"\r\n", httpd->realm);
  return send_text(cln, 401, reason, extra);
}

// Checks run in order of target, credentials, content type and size, and the first failure decides
// the answer. Only then does the hook see the offer; its status selects one of the answers below.
// The target is decoded before its slashes are counted, so "live%2Fcam1" is the same as
// "live/cam1".
int create(HTTPD* httpd, const HTTPD_WHIP_HOOKS& hooks, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req,
           const Route& route) {
  char target[256];
  if (!percent_decode(route.rest, target, sizeof(target)) || !valid_target(route.kind, target))
    return send_text(cln, 404, route.kind == HTTPD_WHEP ? "no such stream" : "publish at /whip/<application>/<name>");
  // A player's streamid parameters may come as the query ("?ae=OPUS&w=640").
  const char* query = strchr(req->path, '?');
  if (route.kind == HTTPD_WHEP && query && query[1]) {
    size_t n = strlen(target);
    char params[256];
    // The query is decoded with its "?", so "cam1" and "?w=640" join to "cam1?w=640". Name and
    // parameters together must stay below 256 characters to leave room for the end mark that
    // memcpy copies along.
    if (!percent_decode(query, params, sizeof(params)) || n + strlen(params) >= sizeof(target))
      return send_text(cln, 404, "no such stream");
    memcpy(target + n, params, strlen(params) + 1);
  }
  // The offer only points at the local target, the header and the message body, so its pointers
  // hold no longer than this call.
  HTTPD_WHIP_OFFER offer = {};
  offer.kind = route.kind;
  offer.target = target;
  offer.bearer = bearer_of(msg);
  // Call this once per request: a successful Digest check uses up the request count, and a second
  // check of the same header would be refused. A failure is not final here, as a bearer token may
  // still be judged by the hook.
  offer.digest_ok = httpd ? httpd_check_auth(httpd, msg, req) : 1;
  // Before the body: a Digest client's first try carries none.
  if (!offer.digest_ok && !offer.bearer) return unauthorized(httpd, cln, route.kind, "authorization required");
  if (!content_type_is(msg, "application/sdp")) return send_text(cln, 415, "the offer must be application/sdp");
  if (msg->ctt_len > uint32_t(HTTPD_WHIP_BODY_MAX)) return send_text(cln, 413, "offer too large");
  const char* body = http_get_ctt(msg);
  if (!body || msg->ctt_len == 0) return send_text(cln, 400, "empty offer");
  offer.sdp = body;
  offer.sdp_len = int(msg->ctt_len);
  http_cln_client_ip(cln, offer.client_ip);
  char* answer = static_cast<char*>(malloc(HTTPD_WHIP_ANSWER_MAX));
  if (!answer) return send_text(cln, 500, "no memory");
  answer[0] = '\0';
  HTTPD_WHIP_RESULT res = {};
  hooks.create(&offer, answer, HTTPD_WHIP_ANSWER_MAX, &res, hooks.user);
  // The hook's texts are terminated here before strlen and the formats read them.
  answer[HTTPD_WHIP_ANSWER_MAX - 1] = '\0';
  res.reason[sizeof(res.reason) - 1] = '\0';
  int sent;
  if (res.status == 201) {
    char extra[HTTPD_WHIP_LINKS_MAX + 512];
    // The Location built here is the path that later PATCH, GET and DELETE requests name.
    int n = snprintf(extra, sizeof(extra), "Location: /%s/resource/%s\r\nETag: %s\r\n"
                     "Accept-Patch: application/trickle-ice-sdpfrag\r\n",
                     route.kind == HTTPD_WHEP ? "whep" : "whip", res.id, res.etag);
    // The hook appends header lines behind the n characters already written and gets only the room
    // that is left. It is called with 1 because the offer has just been accepted.
    if (n > 0 && n < int(sizeof(extra)) && hooks.ice_links)
      hooks.ice_links(1, extra + n, int(sizeof(extra)) - n, hooks.user);
    sent = send_answer(cln, 201, "application/sdp", answer, int(strlen(answer)), extra);
  } else if (res.status == 401) {
    const char* why = res.reason[0] ? res.reason : nullptr;
    // The challenge needs the server's realm and nonces, so without a server the 401 goes out
    // bare.
    sent = httpd ? unauthorized(httpd, cln, route.kind, why) : send_text(cln, 401, nullptr);
  } else if (res.status == 503) {
    char extra[48];
    // A hook that gives no positive delay gets 5 seconds.
    snprintf(extra, sizeof(extra), "Retry-After: %d\r\n", res.retry_after > 0 ? res.retry_after : 5);
    sent = send_text(cln, 503, res.reason[0] ? res.reason : "busy", extra);
  } else {
    // Status 0 means the hook set none, and that is answered as 500.
    sent = send_text(cln, res.status ? res.status : 500, res.reason[0] ? res.reason : nullptr);
  }
  free(answer);
  return sent;
}

// Handles one existing session, whose id the caller has checked with id_ok. The hooks decide
// whether the session exists, and the status they return becomes the answer.
int on_resource(const HTTPD_WHIP_HOOKS& hooks, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req,
                const Route& route, const char* id) {
  if (is(req, "DELETE")) return send_text(cln, hooks.remove(route.kind, id, hooks.user), "no such session");
  if (is(req, "GET") && hooks.state) {
    char body[256] = "";
    if (hooks.state(route.kind, id, body, sizeof(body), hooks.user) != 200)
      return send_text(cln, 404, "no such session");
    body[sizeof(body) - 1] = '\0';
    return send_answer(cln, 200, "application/json", body, int(strlen(body)), nullptr);
  }
  if (!is(req, "PATCH")) return not_allowed(cln, "GET, PATCH, DELETE, OPTIONS");
  if (!content_type_is(msg, "application/trickle-ice-sdpfrag"))
    return send_text(cln, 415, "candidates must be application/trickle-ice-sdpfrag");
  if (msg->ctt_len > uint32_t(HTTPD_WHIP_BODY_MAX)) return send_text(cln, 413, "fragment too large");
  const char* body = http_get_ctt(msg);
  int len = body ? int(msg->ctt_len) : 0;
  // The hook gets an empty string with length 0 instead of a null body, but a null If-Match when
  // the header is absent.
  int status = hooks.patch(route.kind, id, header(msg, "If-Match"), body ? body : "", len, hooks.user);
  const char* text = status == 404 ? "no such session"
                     : status == 412 ? "another ETag"
                     : status == 501 ? "ICE restart is not supported" : "bad fragment";
  return send_text(cln, status, text);
}

// Answers a preflight or a client looking for ICE servers. digest_ok is handed to the hook, so a
// request without valid credentials is still answered, and the hook can choose its lines
// accordingly.
int options(const HTTPD_WHIP_HOOKS& hooks, HTTPCLN* cln, int digest_ok) {
  char extra[HTTPD_WHIP_LINKS_MAX + 256];
  int n = snprintf(extra, sizeof(extra),
                   "Allow: POST, PATCH, DELETE, OPTIONS\r\nAccept-Post: application/sdp\r\n"
                   "Accept-Patch: application/trickle-ice-sdpfrag\r\nAccess-Control-Max-Age: 600\r\n");
  // TURN credentials only to a request that may use them.
  if (n > 0 && n < int(sizeof(extra)) && hooks.ice_links)
    hooks.ice_links(digest_ok, extra + n, int(sizeof(extra)) - n, hooks.user);
  return send_answer(cln, 204, nullptr, nullptr, 0, extra);
}

bool id_ok(const char* id) {
  size_t n = strlen(id);
  // Only lowercase hex digits pass, and the length stays below the id size to leave room for the
  // end mark. The id is not percent-decoded, so an escape or a further slash is refused.
  return n > 0 && n < size_t(HTTPD_WHIP_ID_SIZE) && strspn(id, "0123456789abcdef") == n;
}

}  // namespace

int httpd_is_whip_target(const char* target) {
  // The closing slash is part of the match: "/whep" alone belongs to the other handlers.
  return target && (strncmp(target, "/whep/", 6) == 0 || strncmp(target, "/whip/", 6) == 0);
}

int httpd_whip_request(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, int* sent) {
  if (!req || !httpd_is_whip_target(req->path)) return 0;
  char path[512];
  // The copy drops the query so that it cannot end up in an id or a name; create reads it from
  // req->path again. Both buffers hold 512 bytes, so nothing is cut.
  snprintf(path, sizeof(path), "%.*s", int(strcspn(req->path, "?")), req->path);
  HTTPD_HOOKS hooks = {};
  if (httpd) {
    SysLock lock(httpd->mutex);
    hooks = httpd->hooks;
  }
  // The three hooks called without a further check must all be there; state and ice_links are
  // optional and tested where they are used.
  if (!hooks.whip || !hooks.whip->create || !hooks.whip->patch || !hooks.whip->remove) {
    *sent = send_text(cln, 404, "WebRTC over HTTP is off");
    return 1;
  }
  // The prefix is already known to be one of two, so index 3 tells them apart: 'e' in "/whep/",
  // 'i' in "/whip/". Both are six characters long, so path + 6 is the rest.
  Route route = {path[3] == 'e' ? HTTPD_WHEP : HTTPD_WHIP, path + 6};
  log_print(HT_LOG_DBG, "%s, %s %s\r\n", "httpd_whip_request", req->method, path);
  // Handled before the path below the prefix is looked at, so a preflight gets the same answer for
  // a stream and for a session.
  if (is(req, "OPTIONS")) {
    *sent = options(*hooks.whip, cln, httpd ? httpd_check_auth(httpd, msg, req) : 1);
    return 1;
  }
  bool resource = strncmp(route.rest, kResource, sizeof(kResource) - 1) == 0;
  if (is(req, "POST")) {
    *sent = create(httpd, *hooks.whip, cln, msg, req, route);
  } else if (!resource) {
    *sent = not_allowed(cln, "POST, OPTIONS");
  } else {
    const char* id = route.rest + sizeof(kResource) - 1;
    *sent = id_ok(id) ? on_resource(*hooks.whip, cln, msg, req, route, id) : send_text(cln, 404, "no such session");
  }
  return 1;
}
