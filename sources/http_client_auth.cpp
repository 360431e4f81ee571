// Credentials of an HTTP client connection after a 401 answer.
#include <cstdio>
#include <cstring>

#include "runtime/text_util.h"
#include "sources/http_client.h"

// The challenge is read from cln->rx_msg, so this must run while the 401 response is still held,
// before http_cln_free. Without a response digest_find_challenge returns 0 and the mode becomes
// Basic.
int http_cln_set_auth(HTTP_CLIENT* cln, const char* user, const char* pass) {
  if (!cln) return 0;
  DIGEST_INFO* info = &cln->auth_info;
  snprintf(info->auth_name, sizeof(info->auth_name), "%s", user ? user : "");
  snprintf(info->auth_pwd, sizeof(info->auth_pwd), "%s", pass ? pass : "");
  if (digest_find_challenge(cln->rx_msg, info)) {
    cln->auth_mode = 1;
    // The response hash covers the request target, and the same text is sent as uri in the header
    // line.
    snprintf(info->auth_uri, sizeof(info->auth_uri), "%s", cln->url);
  } else {
    cln->auth_mode = 0;
  }
  cln->flags |= HTTP_CLIENT_F_AUTH;
  return cln->auth_mode;
}

namespace {

// snprintf returns the length it wanted, not what it wrote, so pos is clamped to size - 1. With
// size 100, pos 90 and n 20 the result is 99, which keeps buf + pos inside the buffer and leaves
// one byte for the terminator.
int append(char* buf, int size, int pos, int n) {
  if (n < 0) return pos;
  return pos + n >= size ? size - 1 : pos + n;
}

int digest_line(HTTP_CLIENT* cln, const char* method, char* buf, int size) {
  DIGEST_INFO* d = &cln->auth_info;
  // Must run before the formatting: it fills the response, cnonce and count printed below. Each
  // line built therefore uses up one nonce count.
  if (!digest_make_response(d, method)) return 0;
  int pos = 0;
  pos = append(buf, size, pos,
               snprintf(buf, (size_t)size,
                        "Authorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
                        d->auth_name, d->auth_realm, d->auth_nonce, d->auth_uri, d->auth_response));
  // The flag, not the text, decides, so an opaque that was sent empty is still echoed.
  if (d->auth_opaque_flag)
    pos = append(buf, size, pos, snprintf(buf + pos, (size_t)(size - pos), ", opaque=\"%s\"", d->auth_opaque));
  if (d->auth_qop[0])
    pos = append(buf, size, pos,
                 snprintf(buf + pos, (size_t)(size - pos), ", qop=\"%s\", cnonce=\"%s\", nc=%s", d->auth_qop,
                          d->auth_cnonce, d->auth_ncstr));
  if (d->auth_algorithm[0])
    pos = append(buf, size, pos, snprintf(buf + pos, (size_t)(size - pos), ", algorithm=%s", d->auth_algorithm));
  pos = append(buf, size, pos, snprintf(buf + pos, (size_t)(size - pos), "\r\n"));
  return pos;
}

int basic_line(HTTP_CLIENT* cln, char* buf, int size) {
  char plain[127];
  int n = snprintf(plain, sizeof(plain), "%s:%s", cln->auth_info.auth_name, cln->auth_info.auth_pwd);
  if (n < 0) return 0;
  // On truncation n is the wanted length, so it is cut to the 126 characters really in plain.
  // These become at most 168 Base64 characters, which fit encoded.
  if (n >= (int)sizeof(plain)) n = (int)sizeof(plain) - 1;
  char encoded[256];
  if (base64_encode((const uint8_t*)plain, n, encoded, sizeof(encoded)) <= 0) encoded[0] = '\0';
  int w = snprintf(buf, (size_t)size, "Authorization: Basic %s\r\n", encoded);
  return append(buf, size, 0, w);
}

}  // namespace

int http_cln_auth_line(HTTP_CLIENT* cln, const char* method, char* buf, int size) {
  if (!cln || !method || !buf || size <= 0) return 0;
  buf[0] = '\0';
  if (!(cln->flags & HTTP_CLIENT_F_AUTH)) return 0;
  return cln->auth_mode ? digest_line(cln, method, buf, size) : basic_line(cln, buf, size);
}
