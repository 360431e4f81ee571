/*
 * Computes Digest responses and compares them with what a client sent. Verification picks the hash
 * from the algorithm text, builds HA1 from user, realm and password and HA2 from method and uri,
 * then hashes both together with the nonce values. A small wrapper hides the choice between MD5
 * and SHA-256 and places the colons. No state is kept between calls, so checking that a nonce is
 * current is up to the caller.
 */
#include "http/http_digest.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "runtime/digest.h"

namespace {

// One hash of either kind over colon-joined parts.
class DigestHash {
 public:
  explicit DigestHash(int kind) : sha256_(kind == HTTP_DIGEST_SHA256) {
    if (sha256_) sha256_init(&sha_);
    else md5_init(&md5_);
  }
  // The colon depends on the position, not on the content, so an empty part still counts: "a", ""
  // and "b" hash as "a::b".
  DigestHash& add(const char* text) {
    if (!first_) update(":", 1);
    first_ = false;
    update(text, strlen(text));
    return *this;
  }
  // Finalizes the context, so each object yields one digest. out needs 33 bytes for MD5 and 65 for
  // SHA-256.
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

unsigned char lower(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

}  // namespace

int http_digest_hash_kind(const char* algorithm) {
  // Only the prefix is compared, so the "-sess" variants map to their base hash;
  // http_digest_is_sess tells them apart.
  if (!algorithm || algorithm[0] == '\0' || strncasecmp(algorithm, "MD5", 3) == 0) return HTTP_DIGEST_MD5;
  if (strncasecmp(algorithm, "SHA-256", 7) == 0) return HTTP_DIGEST_SHA256;
  return HTTP_DIGEST_NONE;
}

int http_digest_is_sess(const char* algorithm) {
  return algorithm && (strcasecmp(algorithm, "MD5-sess") == 0 || strcasecmp(algorithm, "SHA-256-sess") == 0);
}

int http_digest_response(const DIGEST_INFO* d, const char* realm, const char* nonce, const char* method,
                         const char* password, char* out, int out_size) {
  int kind = http_digest_hash_kind(d->auth_algorithm);
  if (kind == HTTP_DIGEST_NONE || out_size < 65 || !realm || !nonce || !method || !password) return 0;
  char ha1[65], ha2[65];
  DigestHash(kind).add(d->auth_name).add(realm).add(password).hex(ha1);
  // ha1 can be both input and output: add has consumed it before hex overwrites it.
  if (http_digest_is_sess(d->auth_algorithm)) DigestHash(kind).add(ha1).add(nonce).add(d->auth_cnonce).hex(ha1);
  DigestHash(kind).add(method).add(d->auth_uri).hex(ha2);
  DigestHash h(kind);
  h.add(ha1).add(nonce);
  // With qop the hashed text is HA1:nonce:nc:cnonce:qop:HA2, without it HA1:nonce:HA2.
  if (d->auth_qop[0]) h.add(d->auth_ncstr).add(d->auth_cnonce).add(d->auth_qop);
  h.add(ha2).hex(out);
  return 1;
}

int http_digest_equal(const char* a, const char* b) {
  size_t n = strlen(a);
  // An empty text never matches, so a blank response is refused.
  if (n == 0 || n != strlen(b)) return 0;
  // Differences are collected over the full length instead of stopping at the first one, which
  // keeps the time independent of its position.
  unsigned diff = 0;
  for (size_t i = 0; i < n; i++) {
    diff |= unsigned(lower(a[i]) ^ lower(b[i]));
  }
  return diff == 0 ? 1 : 0;
}

int http_digest_verify(const DIGEST_INFO* req, const char* realm, const char* nonce, const char* method,
                       const char* password) {
  if (!req) return 0;
  // Only qop auth is offered; auth-int would need the body's hash.
  if (req->auth_qop[0] && strcmp(req->auth_qop, "auth") != 0) return 0;
  char expected[65];
  if (!http_digest_response(req, realm, nonce, method, password, expected, sizeof(expected))) return 0;
  return http_digest_equal(expected, req->auth_response);
}
