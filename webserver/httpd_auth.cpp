// Digest access control: the server nonce, the challenge and the check of a
// request's Authorization header (MD5, SHA-256 and their session variants).
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/random.h>

#include "http/http_parse.h"
#include "runtime/digest.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webserver/httpd.h"
#include "webserver/httpd_internal.h"

namespace {

// One hash of either algorithm over colon-joined parts.
class DigestHash {
 public:
  explicit DigestHash(bool sha256) : sha256_(sha256) {
    if (sha256_) sha256_init(&sha_);
    else md5_init(&md5_);
  }
  DigestHash& add(const char* text) {
    if (!first_) update(":", 1);
    first_ = false;
    update(text, strlen(text));
    return *this;
  }
  // Lower-case hex of the digest into out (65 characters at least).
  void hex(char* out) {
    uint8_t raw[32];
    if (sha256_) {
      sha256_final(&sha_, raw);
      digest_to_hex(raw, 32, out);
    } else {
      md5_final(&md5_, raw);
      digest_to_hex(raw, 16, out);
    }
  }

 private:
  void update(const void* data, size_t len) {
    if (sha256_) sha256_update(&sha_, data, len);
    else md5_update(&md5_, data, len);
  }
  bool sha256_;
  bool first_ = true;
  MD5_CTX_H md5_;
  SHA256_CTX_H sha_;
};

// Hash choice by the client's algorithm: 0 MD5, 1 SHA-256, -1 unknown.
int digest_algorithm(const char* algorithm) {
  if (algorithm[0] == 0 || strncasecmp(algorithm, "MD5", 3) == 0) return 0;
  if (strncasecmp(algorithm, "SHA-256", 7) == 0) return 1;
  return -1;
}

bool is_session_algorithm(const char* algorithm) {
  return strcasecmp(algorithm, "md5-sess") == 0 || strcasecmp(algorithm, "sha-256-sess") == 0;
}

// Case-insensitive comparison of two hex texts that takes the same time
// wherever they differ.
bool hex_equal(const char* a, const char* b) {
  size_t n = strlen(a);
  if (n != strlen(b)) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned x = static_cast<unsigned char>(a[i]) | 0x20u;
    unsigned y = static_cast<unsigned char>(b[i]) | 0x20u;
    diff |= x ^ y;
  }
  return diff == 0;
}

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

int httpd_digest_response(const DIGEST_INFO* req, const char* realm, const char* nonce, const char* method,
                          const char* password, char* out, int size) {
  int alg = digest_algorithm(req->auth_algorithm);
  if (alg < 0 || size < 65) return 0;
  bool sha = alg == 1;
  char ha1[65], ha2[65];
  DigestHash(sha).add(req->auth_name).add(realm).add(password).hex(ha1);
  // Session variants hash the hex HA1 text further, as clients do.
  if (is_session_algorithm(req->auth_algorithm)) {
    DigestHash(sha).add(ha1).add(req->auth_nonce).add(req->auth_cnonce).hex(ha1);
  }
  DigestHash(sha).add(method).add(req->auth_uri).hex(ha2);
  DigestHash h(sha);
  h.add(ha1).add(nonce);
  if (req->auth_qop[0]) h.add(req->auth_ncstr).add(req->auth_cnonce).add(req->auth_qop);
  h.add(ha2).hex(out);
  return 1;
}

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
  char expected[65];
  if (!httpd_digest_response(&info, httpd->realm, nonce, req->method, password, expected, sizeof(expected))) return 0;
  return hex_equal(expected, info.auth_response) ? 1 : 0;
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
