// Server-side check of a Digest response against the configured password.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "sources/http_client.h"
#include "sources/http_client_hash.h"

namespace {

// Case-insensitive comparison that looks at every character of equal-length
// texts, so the time taken does not reveal where they differ.
bool same_hex(const char* a, const char* b) {
  size_t la = strlen(a);
  if (la != strlen(b) || la == 0) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < la; i++) diff |= (unsigned)(tolower((unsigned char)a[i]) ^ tolower((unsigned char)b[i]));
  return diff == 0;
}

}  // namespace

int digest_verify(const DIGEST_INFO* req, const DIGEST_INFO* srv, const char* method, const char* password) {
  if (!req || !srv || !method || !password) return 0;
  int kind = digest_hash_kind(req->auth_algorithm);
  if (kind == DIGEST_HASH_NONE) return 0;
  // Only qop auth is offered; auth-int would need the body's hash.
  if (req->auth_qop[0] && strcmp(req->auth_qop, "auth") != 0) return 0;
  char text[1024];
  char ha1[65];
  char ha2[65];
  char expected[65];
  snprintf(text, sizeof(text), "%s:%s:%s", req->auth_name, srv->auth_realm, password);
  digest_hash_hex(kind, text, ha1);
  // Session variants hash the hex HA1, as clients compute it (RFC 7616).
  if (digest_is_sess(req->auth_algorithm)) {
    snprintf(text, sizeof(text), "%s:%s:%s", ha1, req->auth_nonce, req->auth_cnonce);
    digest_hash_hex(kind, text, ha1);
  }
  snprintf(text, sizeof(text), "%s:%s", method, req->auth_uri);
  digest_hash_hex(kind, text, ha2);
  if (req->auth_qop[0]) {
    snprintf(text, sizeof(text), "%s:%s:%s:%s:%s:%s", ha1, srv->auth_nonce, req->auth_ncstr, req->auth_cnonce,
             req->auth_qop, ha2);
  } else {
    snprintf(text, sizeof(text), "%s:%s:%s", ha1, srv->auth_nonce, ha2);
  }
  digest_hash_hex(kind, text, expected);
  return same_hex(expected, req->auth_response) ? 1 : 0;
}
