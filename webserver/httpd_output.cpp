// Responses: error pages, the JSON endpoints and files.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/http_parse.h"
#include "http/http_srv.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webserver/httpd.h"
#include "webserver/httpd_internal.h"

// Link of the error pages: the server's own start page.
static const char* const kErrorLink = "/";

// The names come from fixed English tables because strftime would follow the locale. Time 0 has
// tm_wday 4, tm_mday 1, tm_mon 0 and tm_year 70, which gives "Thu, 01 Jan 1970 00:00:00 GMT".
void httpd_http_date(char* out, int size) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday % 7], t.tm_mday, months[t.tm_mon % 12],
           t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

const char* httpd_connection_text(HTTPCLN* cln) {
  // A null connection reads as "close".
  return cln && (__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_KEEPALIVE) ? "keep-alive" : "close";
}

// A partial send counts as a failure, so callers can stop after the head instead of sending a body
// behind a broken one.
int httpd_tx(HTTPCLN* cln, const char* data, int len) {
  return http_srv_cln_tx(cln, data, len) == len ? 1 : 0;
}

// Builds head and page in one buffer and sends them with a single call. extra must be null or
// complete header lines ending in CR LF, because the format adds only the blank line after it.
// reason and text go into the HTML unescaped, so callers pass plain wording.
int httpd_send_error(HTTPCLN* cln, int status, const char* reason, const char* extra, const char* text) {
  char body[2048];
  int blen = snprintf(body, sizeof(body),
                      "<HTML><HEAD><TITLE>%d %s</TITLE></HEAD>\n<BODY BGCOLOR=\"#cc9999\"><H4>%d %s</H4>\n%s\n"
                      "<HR>\n<ADDRESS><A HREF=\"%s\">%s</A></ADDRESS>\n</BODY></HTML>\n",
                      status, reason, status, reason, text, kErrorLink, HTTPD_SERVER_NAME);
  // snprintf returns the length it wanted, not what fitted. A page cut at 2047 characters is
  // measured again so that Content-Length matches the bytes sent.
  if (blen < 0 || blen >= static_cast<int>(sizeof(body))) blen = static_cast<int>(strlen(body));
  char date[64];
  httpd_http_date(date, sizeof(date));
  char buf[4096];
  int len = snprintf(buf, sizeof(buf),
                     "HTTP/1.1 %d %s\r\nServer: %s\r\nDate: %s\r\nContent-Length: %d\r\nContent-Type: text/html\r\n"
                     "Connection: %s\r\n%s\r\n%s",
                     status, reason, HTTPD_SERVER_NAME, date, blen, httpd_connection_text(cln), extra ? extra : "",
                     body);
  // A cut response would break its own Content-Length, so nothing is sent at all.
  if (len < 0 || len >= static_cast<int>(sizeof(buf))) {
    log_print(HT_LOG_ERR, "%s, response too long\r\n", "httpd_send_error");
    return 0;
  }
  log_print(HT_LOG_DBG, "%s, %s\r\n", "httpd_send_error", buf);
  return httpd_tx(cln, buf, len);
}

// Copies text into out with every double quote, backslash and control
// character escaped, so that it stays one JSON string.
static void json_escape(const char* text, char* out, size_t size) {
  size_t o = 0;
  // The longest escape takes six characters and the end mark one, hence 7. With size 512 the last
  // round starts at o = 504 at the latest and ends at 510, so long text is cut between characters
  // and never inside an escape.
  for (const char* p = text; *p && o + 7 < size; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out[o++] = '\\';
      out[o++] = static_cast<char>(c);
    } else if (c < 0x20) {
      o += snprintf(out + o, size - o, "\\u%04x", c);
    } else {
      out[o++] = static_cast<char>(c);
    }
  }
  out[o] = 0;
}

// Runs a text hook so that out is a terminated string in each case: empty when the hook is null or
// writes nothing, cut at size - 1 when it fills the buffer.
static void hook_text(httpd_text_cb cb, void* user, char* out, int size) {
  out[0] = 0;
  if (cb) cb(out, size, user);
  out[size - 1] = 0;
}

// The length is taken with strlen, so body must be terminated. The head goes first, and an empty
// body needs no second send.
static int send_json(HTTPCLN* cln, const char* body, const char* type = "text/json") {
  char date[64];
  httpd_http_date(date, sizeof(date));
  char head[512];
  int blen = static_cast<int>(strlen(body));
  int hlen = snprintf(head, sizeof(head),
                      "HTTP/1.1 200 OK\r\nServer: %s\r\nDate: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                      "Connection: %s\r\n\r\n",
                      HTTPD_SERVER_NAME, date, type, blen, httpd_connection_text(cln));
  if (!httpd_tx(cln, head, hlen)) return 0;
  return blen == 0 || httpd_tx(cln, body, blen);
}

// Serves two names, compared without regard to case. "getdeviceid" passes httpd_require_auth
// first, and a refusal returns 1 because the 401 has already been sent. "getmeetpoint" asks for no
// credentials and takes its text from get_meetpoint, or else from one of the two URL hooks.
int httpd_json_endpoint(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, const char* name,
                        int* sent) {
  bool device = strcasecmp(name, "getdeviceid") == 0;
  if (!device && strcasecmp(name, "getmeetpoint") != 0) return 0;
  // The device id opens a stream: it is protected like the pages.
  if (device && httpd && msg && req && !httpd_require_auth(httpd, cln, msg, req, sent)) return 1;
  HTTPD_HOOKS hooks = {};
  if (httpd) {
    // The hooks are copied so that they run after the mutex is released; a slow hook then does not
    // hold up others who need the lock.
    SysLock lock(httpd->mutex);
    hooks = httpd->hooks;
  }
  char text[256];
  char ticket[256] = "";
  if (device) {
    hook_text(hooks.get_device_id, hooks.user, text, sizeof(text));
    if (hooks.get_ticket) hook_text(hooks.get_ticket, hooks.user, ticket, sizeof(ticket));
  } else if (hooks.get_meetpoint) {
    bool tls = cln && (__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_TLS);
    HDRV* host = msg ? http_get_headline(msg, "Host") : nullptr;
    text[0] = 0;
    // The hook learns whether this connection uses TLS and which Host the client named, null when
    // the header is absent.
    hooks.get_meetpoint(tls ? 1 : 0, host ? host->value_string : nullptr, text, sizeof(text), hooks.user);
    text[sizeof(text) - 1] = 0;
  } else {
    char ws[256], wss[256];
    hook_text(hooks.get_ws_url, hooks.user, ws, sizeof(ws));
    hook_text(hooks.get_wss_url, hooks.user, wss, sizeof(wss));
    bool tls = cln && (__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_TLS);
    // A TLS connection gets the wss URL even if it is empty. A plain one gets ws, unless ws is
    // empty and wss is not.
    const char* url = tls || (ws[0] == 0 && wss[0] != 0) ? wss : ws;
    snprintf(text, sizeof(text), "%s", url);
  }
  char escaped[512];
  json_escape(text, escaped, sizeof(escaped));
  char body[1024];
  if (!device) {
    snprintf(body, sizeof(body), "{\"meetpoint\":\"%s\"}", escaped);
  } else if (ticket[0]) {
    char escaped_ticket[400];
    json_escape(ticket, escaped_ticket, sizeof(escaped_ticket));
    // The escaped texts reach at most 510 and 398 characters; with the 27 fixed ones that makes
    // 935, which fits into body.
    snprintf(body, sizeof(body), "{\"deviceid\":\"%s\",\"ticket\":\"%s\"}", escaped, escaped_ticket);
  } else {
    snprintf(body, sizeof(body), "{\"deviceid\":\"%s\"}", escaped);
  }
  *sent = send_json(cln, body);
  return 1;
}

// The credentials are checked before the hooks are copied and the buffer is allocated, so a
// refused request costs neither. httpd_require_auth locks the same mutex itself and is therefore
// called outside the lock scope.
int httpd_status_endpoint(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, const char* name,
                          int* sent) {
  if (strcasecmp(name, "getsessions") != 0) return 0;
  if (!httpd) {
    *sent = httpd_send_error(cln, 500, "Internal error", nullptr, "Internal error");
    return 1;
  }
  if (!httpd_require_auth(httpd, cln, msg, req, sent)) return 1;
  HTTPD_HOOKS hooks = {};
  {
    SysLock lock(httpd->mutex);
    hooks = httpd->hooks;
  }
  static_assert(HTTPD_STATUS_MAX > 2, "room for an empty array");
  char* body = static_cast<char*>(malloc(HTTPD_STATUS_MAX));
  if (!body) {
    *sent = httpd_send_error(cln, 500, "Internal error", nullptr, "Internal error");
    return 1;
  }
  hook_text(hooks.get_sessions, hooks.user, body, HTTPD_STATUS_MAX);
  // A missing or silent hook still yields valid JSON, an empty array.
  if (!body[0]) snprintf(body, HTTPD_STATUS_MAX, "[]");
  *sent = send_json(cln, body, "application/json");
  free(body);
  return 1;
}

// Opens a regular file for reading; -1 (logged) otherwise. Non-blocking so
// that a FIFO cannot hold the receive thread.
static int open_regular_file(const char* full_name, int64_t* length) {
  int fd = open(full_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A name that is not there (favicon.ico) is the browser's guess, not a fault.
  bool absent = fd < 0 && errno == ENOENT;
  struct stat st;
  // The check runs on the open descriptor, not on the name, so type and length belong to the very
  // file that will be read. A folder can be opened read-only too and is turned away here.
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    log_print(absent ? HT_LOG_DBG : HT_LOG_ERR, "%s, open file (%s) failed\r\n", "httpd_do_file", full_name);
    return -1;
  }
  *length = st.st_size;
  return fd;
}

// Sends the file body in chunks; 0 when the response could not be completed.
int httpd_do_file_output(HTTPCLN* cln, const char* full_name, const HTTPD_FILE_TYPE* row) {
  log_print(HT_LOG_DBG, "%s, filename = %s\r\n", "httpd_do_file_output", full_name);
  int64_t length = 0;
  int fd = open_regular_file(full_name, &length);
  // Every failure to open, be it a missing name, a folder or a lack of rights, looks the same to
  // the client; only the log level tells a missing name apart.
  if (fd < 0) return httpd_send_error(cln, 404, "Not Found", nullptr, "File not found.");
  char date[64];
  httpd_http_date(date, sizeof(date));
  char head[1024];
  int hlen = snprintf(head, sizeof(head),
                      "HTTP/1.1 200 OK\r\nServer: %s\r\nDate: %s\r\nContent-Type: %s\r\nContent-Length: %" PRId64
                      "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nConnection: %s\r\n\r\n",
                      HTTPD_SERVER_NAME, date, row->content_type, length, httpd_connection_text(cln));
  // The descriptor has not been passed on yet, so it is closed here when the head cannot be sent.
  if (!httpd_tx(cln, head, hlen)) {
    close(fd);
    return 0;
  }
  // The body is read piece by piece as the connection's queue drains, so a
  // slow reader holds neither the server nor the whole file in memory.
  return http_srv_cln_tx_file(cln, fd, 0, length);
}
