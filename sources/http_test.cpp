// http_test: one GET to an http(s) source (again with credentials after a
// 401) to learn whether it is an RTSP tunnel or something else.
#include "sources/http_test.h"

#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "sources/mjpeg_url.h"
#include "sources/url_mask.h"

namespace {

constexpr int kTimeoutMs = 5000;
// The buffer in ask has one byte more than this for the terminator, so a request of exactly 1023
// characters still fits and one of 1024 is refused.
constexpr int kRequestMax = 1023;

// One exchange on a fresh connection: the answer, or null.
HTTPMSG* ask(HTTP_CLIENT* cln, const MJPEG_URL& u, int tls_verify) {
  if (!http_tunnel_connect(cln, kTimeoutMs, u.tls, tls_verify, 0)) return nullptr;
  char cookie[32];
  http_tunnel_cookie(cookie, sizeof(cookie));
  char auth[1024];
  int auth_len = http_cln_auth_line(cln, "GET", auth, sizeof(auth));
  // A colon can't occur in a host name or an IPv4 address, so it marks an IPv6 literal, which
  // needs brackets in the Host line to keep its colons apart from the port's.
  bool v6 = strchr(u.host, ':') != nullptr;
  char req[kRequestMax + 1];
  int n = snprintf(req, sizeof(req),
                   v6 ? "GET %s HTTP/1.1\r\nHost: [%s]:%u\r\nAccept: */*\r\nx-sessioncookie: %s\r\nUser-Agent: quillmark\r\n%s\r\n"
                      : "GET %s HTTP/1.1\r\nHost: %s:%u\r\nAccept: */*\r\nx-sessioncookie: %s\r\nUser-Agent: quillmark\r\n%s\r\n",
                   u.path, u.host, (unsigned)u.port, cookie, auth_len > 0 ? auth : "");
  // The authorization line now also sits in req, which is wiped further down once it is sent or
  // refused.
  memset(auth, 0, sizeof(auth));
  HTTPMSG* msg = nullptr;
  // snprintf returns the length the full text would have had, so n above kRequestMax means req was
  // cut short and must not go out.
  if (n > 0 && n <= kRequestMax) {
    char shown[kRequestMax + 1];
    http_tunnel_masked_request(req, shown, sizeof(shown));
    log_print(HT_LOG_DBG, "TX >> %s\r\n", shown);
    if (http_cln_tx(cln, req, n) == n) {
      char buf[HTTP_TUNNEL_HEADER_MAX];
      int got = 0;
      // The header length isn't needed: on failure msg stays null, and that is what the caller
      // tests.
      http_tunnel_recv_response(cln, kTimeoutMs, buf, sizeof(buf), &got, &msg);
    }
  } else {
    log_print(HT_LOG_ERR, "%s, request too long\r\n", "http_test");
  }
  memset(req, 0, sizeof(req));
  http_cln_free(cln);
  return msg;
}

}  // namespace

int http_test(const char* url, const char* user, const char* pass, int tls_verify, HTTP_TEST_RESULT* out) {
  HTTP_TEST_RESULT r = {0, 0, 0};
  MJPEG_URL u;
  if (!url || !mjpeg_parse_url(url, &u)) {
    log_print(HT_LOG_ERR, "%s, invalid url %s\r\n", "http_test", MaskedUrl(url ? url : "").c_str());
    if (out) *out = r;
    return 0;
  }
  HTTP_CLIENT cln;
  memset(&cln, 0, sizeof(cln));
  snprintf(cln.host, sizeof(cln.host), "%s", u.host);
  snprintf(cln.url, sizeof(cln.url), "%s", u.path);
  cln.port = (uint32_t)u.port;
  // Name and password come from the same source. A URL with a user but no password gives an empty
  // password, even when pass is set.
  const char* name = u.user[0] ? u.user : (user ? user : "");
  const char* pw = u.user[0] ? u.pass : (pass ? pass : "");
  for (int attempt = 0; attempt < 2; attempt++) {
    HTTPMSG* msg = ask(&cln, u, tls_verify);
    if (!msg) break;
    r.status = (int)msg->msg_sub_type;
    r.ctt_type = msg->ctt_type;
    // A second round needs a 401, a client that did not already carry credentials, and a user name
    // to send. If that round gets no answer, r keeps the 401 of the first.
    bool retry = r.status == 401 && !(cln.flags & HTTP_CLIENT_F_AUTH) && name[0];
    if (retry) {
      // The answer is lent to the client just for this call. Clearing rx_msg again leaves a single
      // owner, and http_free_msg below releases it.
      cln.rx_msg = msg;
      http_cln_set_auth(&cln, name, pw);
      cln.rx_msg = nullptr;
    }
    http_free_msg(msg);
    if (!retry) break;
  }
  memset(&cln.auth_info, 0, sizeof(cln.auth_info));
  r.found = r.status == 200;
  log_print(HT_LOG_INFO, "%s, %s: status %d, content type %u\r\n", "http_test", MaskedUrl(url).c_str(), r.status,
            r.found ? r.ctt_type : 0u);
  if (out) *out = r;
  return r.found;
}
