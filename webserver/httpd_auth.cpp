// Digest access control: the server nonce, the challenge and the check of a
// request's Authorization header (MD5, SHA-256 and their session variants).
#include <cstdio>
#include <cstring>
#include <sys/random.h>

#include "http/http_digest.h"
#include "http/http_parse.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webserver/httpd.h"
#include "webserver/httpd_internal.h"

namespace {

// Makes the server nonce once: 64 bits from the system's random source.
void make_nonce(HTTPD* httpd) {
  SysLock lock(httpd->mutex);
  if (httpd->nonce[0]) return;
  uint32_t r[2] = {0, 0};
  if (getrandom(r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) {
    log_print(HT_LOG_ERR, "%s, getrandom failed\r\n", "httpd_send_unauthorized");
    return;
  }
  snprintf(httpd->nonce, sizeof(httpd->nonce), "%08X%08X", r[1], r[0]);
}

}  // namespace

int httpd_check_auth(HTTPD* httpd, HTTPMSG* msg, const HTTPD_REQ_LINE* req) {
  DIGEST_INFO info;
  memset(&info, 0, sizeof(info));
  int have_digest = http_get_digest_info(msg, &info);
  if (!have_digest) memset(&info, 0, sizeof(info));

  HTTPD_HOOKS hooks;
  char nonce[sizeof(httpd->nonce)];
  {
    SysLock lock(httpd->mutex);
    hooks = httpd->hooks;
    memcpy(nonce, httpd->nonce, sizeof(nonce));
  }
  if (!hooks.user_lookup) return 1;
  int need_auth = 0, found = 0;
  char password[128] = "";
  hooks.user_lookup(&info, &need_auth, &found, password, sizeof(password), hooks.user);
  if (!need_auth) return 1;
  if (!found || !have_digest || nonce[0] == 0) return 0;
  // The credentials must be for this very request target.
  if (strcmp(info.auth_uri, req->path) != 0) return 0;
  return http_digest_verify(&info, httpd->realm, nonce, req->method, password);
}

int httpd_send_unauthorized(HTTPD* httpd, HTTPCLN* cln) {
  make_nonce(httpd);
  char nonce[sizeof(httpd->nonce)];
  {
    SysLock lock(httpd->mutex);
    memcpy(nonce, httpd->nonce, sizeof(nonce));
  }
  char extra[999];
  snprintf(extra, sizeof(extra),
           "WWW-Authenticate: Digest realm=\"%s\", qop=\"%s\", nonce=\"%s\"\r\n"
           "WWW-Authenticate: Digest realm=\"%s\", qop=\"%s\", nonce=\"%s\", algorithm=SHA-256\r\n",
           httpd->realm, httpd->qop, nonce, httpd->realm, httpd->qop, nonce);
  return httpd_send_error(cln, 401, "Unauthorized", extra, "Authorization required.");
}
