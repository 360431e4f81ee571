// Digest access control: nonces, the challenge and the check of a request's
// Authorization header (MD5, SHA-256 and their session variants).
//
// Every challenge hands out a nonce of its own (httpd.h: where unanswered
// and answered ones are kept). A nonce lives five minutes;
// after that the challenge says stale=true, so browsers retry at once with
// the new nonce and ask nobody for the password again. With qop the request
// count nc must grow from request to request of one nonce; without qop a
// nonce serves one request. A captured header therefore cannot be replayed.
#include <sys/random.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_digest.h"
#include "http/http_parse.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webserver/httpd.h"
#include "webserver/httpd_internal.h"

namespace {

std::atomic<httpd_clock_fn> g_clock{nullptr};

uint64_t now_us() {
  httpd_clock_fn fn = g_clock.load();
  return fn ? fn() : sys_os_get_us();
}

bool expired(const HTTPD_NONCE& n, uint64_t now) {
  return now - n.issued_us > (uint64_t)HTTPD_NONCE_LIFE_SEC * 1000000u;
}

constexpr uint64_t kSlotMask = HTTPD_PENDING_SLOTS - 1;

// A fresh nonce in the slot of the oldest unanswered one. Under the mutex.
bool issue_nonce(HTTPD* httpd, char* out, size_t size) {
  if (!httpd->pending) {
    httpd->pending = static_cast<HTTPD_PENDING*>(calloc(HTTPD_PENDING_SLOTS, sizeof(HTTPD_PENDING)));
    if (!httpd->pending) {
      log_print(HT_LOG_ERR, "%s, malloc failed\r\n", __func__);
      return false;
    }
  }
  uint64_t r = 0;
  if (getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) {
    log_print(HT_LOG_ERR, "%s, getrandom failed\r\n", __func__);
    return false;
  }
  uint32_t slot = httpd->pending_next++ & kSlotMask;
  uint64_t value = (r & ~kSlotMask) | slot;
  if (value == 0) value = ~kSlotMask;  // 0 marks a free slot
  httpd->pending[slot].value = value;
  httpd->pending[slot].issued_us = now_us();
  snprintf(out, size, "%016llX", static_cast<unsigned long long>(value));
  return true;
}

// The 64 bits of a nonce as handed out (16 hex digits), or 0.
uint64_t nonce_bits(const char* text) {
  if (!text || strlen(text) != 16) return 0;
  uint64_t v = 0;
  for (const char* p = text; *p; p++) {
    int d = (*p >= '0' && *p <= '9') ? *p - '0' : (*p >= 'A' && *p <= 'F') ? *p - 'A' + 10 : -1;
    if (d < 0) return 0;
    v = v << 4 | uint64_t(d);
  }
  return v;
}

// Room in the answered table: a free slot or the oldest one.
HTTPD_NONCE* answered_slot(HTTPD* httpd) {
  HTTPD_NONCE* slot = &httpd->nonces[0];
  for (HTTPD_NONCE& n : httpd->nonces) {
    if (!n.value[0]) return &n;
    if (n.issued_us < slot->issued_us) slot = &n;
  }
  return slot;
}

// The record of a nonce a verified request names: in the answered table,
// or moved there from the ring on its first answer. Under the mutex.
HTTPD_NONCE* take_nonce(HTTPD* httpd, const char* value) {
  if (!value || !value[0]) return nullptr;
  for (HTTPD_NONCE& n : httpd->nonces)
    if (n.value[0] && strcmp(n.value, value) == 0) return &n;
  uint64_t bits = nonce_bits(value);
  if (bits == 0 || !httpd->pending) return nullptr;
  HTTPD_PENDING& p = httpd->pending[bits & kSlotMask];
  if (p.value != bits) return nullptr;
  HTTPD_NONCE* n = answered_slot(httpd);
  memset(n, 0, sizeof(*n));
  snprintf(n->value, sizeof(n->value), "%s", value);
  n->issued_us = p.issued_us;
  p.value = 0;
  return n;
}

// Takes the request count of a verified request: it must be new for the
// nonce. Under the mutex.
bool take_count(HTTPD_NONCE* n, const DIGEST_INFO& info) {
  if (info.auth_qop[0] == 0) {
    if (n->used) return false;
    n->used = 1;
    return true;
  }
  if (info.auth_nc <= n->last_nc) return false;
  n->last_nc = info.auth_nc;
  return true;
}

}  // namespace

void httpd_set_clock(httpd_clock_fn fn) { g_clock.store(fn); }

int httpd_check_auth(HTTPD* httpd, HTTPMSG* msg, const HTTPD_REQ_LINE* req, int* stale) {
  if (stale) *stale = 0;
  DIGEST_INFO info;
  memset(&info, 0, sizeof(info));
  int have_digest = http_get_digest_info(msg, &info);
  if (!have_digest) memset(&info, 0, sizeof(info));

  HTTPD_HOOKS hooks;
  {
    SysLock lock(httpd->mutex);
    hooks = httpd->hooks;
  }
  if (!hooks.user_lookup) return 1;
  int need_auth = 0, found = 0;
  char password[128] = "";
  hooks.user_lookup(&info, &need_auth, &found, password, sizeof(password), hooks.user);
  if (!need_auth) return 1;
  if (!found || !have_digest) return 0;
  // The credentials must be for this very request target.
  if (strcmp(info.auth_uri, req->path) != 0) return 0;

  // The response first: only a request with the right password learns
  // that its nonce is stale (and retries without asking the user).
  if (!http_digest_verify(&info, httpd->realm, info.auth_nonce, req->method, password)) return 0;
  SysLock lock(httpd->mutex);
  HTTPD_NONCE* n = take_nonce(httpd, info.auth_nonce);
  if (!n || expired(*n, now_us())) {
    if (stale) *stale = 1;
    return 0;
  }
  if (!take_count(n, info)) {
    log_print(HT_LOG_WARN, "%s, request count %u of a nonce used again, refused\r\n", __func__, info.auth_nc);
    return 0;
  }
  return 1;
}

int httpd_digest_challenge(HTTPD* httpd, int stale, char* out, int size) {
  char nonce[sizeof(HTTPD_NONCE::value)] = "";
  {
    SysLock lock(httpd->mutex);
    if (!issue_nonce(httpd, nonce, sizeof(nonce))) return 0;
  }
  const char* stale_text = stale ? ", stale=true" : "";
  int n = snprintf(out, size_t(size),
                   "WWW-Authenticate: Digest realm=\"%s\", qop=\"%s\", nonce=\"%s\"%s\r\n"
                   "WWW-Authenticate: Digest realm=\"%s\", qop=\"%s\", nonce=\"%s\", algorithm=SHA-256%s\r\n",
                   httpd->realm, httpd->qop, nonce, stale_text, httpd->realm, httpd->qop, nonce, stale_text);
  return n > 0 && n < size;
}

int httpd_send_unauthorized(HTTPD* httpd, HTTPCLN* cln, int stale) {
  char extra[999];
  if (!httpd_digest_challenge(httpd, stale, extra, sizeof(extra))) {
    return httpd_send_error(cln, 500, "Internal error", nullptr, "Internal error");
  }
  return httpd_send_error(cln, 401, "Unauthorized", extra, "Authorization required.");
}

int httpd_require_auth(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, int* sent) {
  int stale = 0;
  if (httpd_check_auth(httpd, msg, req, &stale)) return 1;
  *sent = httpd_send_unauthorized(httpd, cln, stale);
  return 0;
}
