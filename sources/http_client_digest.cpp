// Digest challenge parsing and response computation (RFC 2617 / RFC 7616:
// MD5, SHA-256, their session variants, qop auth).
#include <strings.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_digest.h"
#include "runtime/sys_log.h"
#include "runtime/text_util.h"
#include "sources/http_client.h"

namespace {

// Clears out first, so an absent parameter reads as empty instead of keeping the value of an
// earlier challenge.
bool read_param(const char* text, int len, const char* name, char* out, int size) {
  out[0] = '\0';
  return get_param_value(text, len, name, out, size) == 1;
}

// True when list contains the word "auth" delimited by start, end, blanks
// or commas (so "auth-int" alone does not count).
bool qop_offers_auth(const char* list) {
  // In "auth-int,auth" the hit at 0 is followed by '-' and skipped, while the one at 9 follows a
  // comma and ends the text, so the result is true. p[-1] is read only when p is past the start of
  // the list.
  for (const char* p = list; (p = strstr(p, "auth")) != nullptr; p += 4) {
    bool start = p == list || p[-1] == ' ' || p[-1] == '\t' || p[-1] == ',';
    char e = p[4];
    bool end = e == '\0' || e == ' ' || e == '\t' || e == ',';
    if (start && end) return true;
  }
  return false;
}

uint32_t random_u32() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof(v), 0) != (ssize_t)sizeof(v)) v = (uint32_t)rand();
  return v;
}

}  // namespace

int digest_parse_challenge(const char* text, int len, DIGEST_INFO* info) {
  if (!text || !info || len < 0) return 0;
  char old_nonce[sizeof(info->auth_nonce)];
  // The nonce is saved before the parameters overwrite info in place, so that the comparison at
  // the end can tell a new nonce from a repeated one. A return of 0 can leave info partly
  // overwritten.
  memcpy(old_nonce, info->auth_nonce, sizeof(old_nonce));
  read_param(text, len, "algorithm", info->auth_algorithm, sizeof(info->auth_algorithm));
  if (!read_param(text, len, "realm", info->auth_realm, sizeof(info->auth_realm))) return 0;
  if (!read_param(text, len, "nonce", info->auth_nonce, sizeof(info->auth_nonce))) return 0;
  char qop[sizeof(info->auth_qop)];
  // Only "auth" is ever stored, even from a list such as "auth,auth-int". An empty qop means that
  // http_cln_auth_line leaves out cnonce and nc.
  info->auth_qop[0] = '\0';
  if (read_param(text, len, "qop", qop, sizeof(qop)) && qop_offers_auth(qop)) {
    snprintf(info->auth_qop, sizeof(info->auth_qop), "%s", "auth");
  }
  info->auth_opaque_flag = read_param(text, len, "opaque", info->auth_opaque, sizeof(info->auth_opaque)) ? 1 : 0;
  // A fresh nonce starts its own count.
  if (strcmp(old_nonce, info->auth_nonce) != 0) info->auth_nc = 0;
  return 1;
}

int digest_accept_challenge(const char* value, DIGEST_INFO* info) {
  if (!value || !info) return 0;
  int len = (int)strlen(value);
  int pos = 0;
  char scheme[128];
  // get_word moves pos past the scheme, so what follows it is the parameter list.
  if (!get_word(value, len, &pos, scheme, sizeof(scheme))) return 0;
  if (strcasecmp(scheme, "digest") != 0) return 0;
  info->auth_response[0] = '\0';
  if (!digest_parse_challenge(value + pos, len - pos, info)) return 0;
  // The algorithm is checked after parsing, so info is already filled when an unsupported one
  // returns 0. The caller then goes on to the next header, which overwrites it.
  return http_digest_hash_kind(info->auth_algorithm) != HTTP_DIGEST_NONE;
}

int digest_find_challenge(HTTPMSG* msg, DIGEST_INFO* info) {
  if (!msg || !info) return 0;
  // The server's order decides: the first header that passes wins, and later ones are not compared
  // with it.
  for (HDRV* line = http_get_headline(msg, "WWW-Authenticate"); line; line = http_get_next_auth_headline(msg, line)) {
    if (line->value_string && digest_accept_challenge(line->value_string, info)) return 1;
  }
  return 0;
}

int digest_make_response(DIGEST_INFO* info, const char* method) {
  if (!info || !method) return 0;
  // Counted before formatting, so the first request with a new nonce sends 00000001 and the next
  // 00000002. A server may refuse a count it has already seen for that nonce.
  info->auth_nc++;
  snprintf(info->auth_ncstr, sizeof(info->auth_ncstr), "%08X", info->auth_nc);
  uint32_t first = random_u32();
  uint32_t second = random_u32();
  snprintf(info->auth_cnonce, sizeof(info->auth_cnonce), "%08X%08X", second, first);

  return http_digest_response(info, info->auth_realm, info->auth_nonce, method, info->auth_pwd,
                              info->auth_response, sizeof(info->auth_response));
}
