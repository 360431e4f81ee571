// Digest challenge parsing and response computation (RFC 2617 / RFC 7616:
// MD5, SHA-256, their session variants, qop auth).
#include <strings.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/digest.h"
#include "runtime/sys_log.h"
#include "runtime/text_util.h"
#include "sources/http_client.h"
#include "sources/http_client_hash.h"

int digest_hash_kind(const char* algorithm) {
  if (!algorithm || algorithm[0] == '\0' || !strncasecmp(algorithm, "MD5", 3)) return DIGEST_HASH_MD5;
  if (!strncasecmp(algorithm, "SHA-256", 7)) return DIGEST_HASH_SHA256;
  return DIGEST_HASH_NONE;
}

int digest_is_sess(const char* algorithm) {
  return algorithm && (!strcasecmp(algorithm, "MD5-sess") || !strcasecmp(algorithm, "SHA-256-sess"));
}

void digest_hash_raw(int kind, const char* text, size_t len, uint8_t* out) {
  if (kind == DIGEST_HASH_SHA256) {
    SHA256_CTX_H ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, text, len);
    sha256_final(&ctx, out);
  } else {
    MD5_CTX_H ctx;
    md5_init(&ctx);
    md5_update(&ctx, text, len);
    md5_final(&ctx, out);
  }
}

void digest_hash_hex(int kind, const char* text, char* out) {
  uint8_t raw[32];
  digest_hash_raw(kind, text, strlen(text), raw);
  digest_to_hex(raw, kind == DIGEST_HASH_SHA256 ? 32 : 16, out);
}

namespace {

bool read_param(const char* text, int len, const char* name, char* out, int size) {
  out[0] = '\0';
  return get_param_value(text, len, name, out, size) == 1;
}

// True when list contains the word "auth" delimited by start, end, blanks
// or commas (so "auth-int" alone does not count).
bool qop_offers_auth(const char* list) {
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
  memcpy(old_nonce, info->auth_nonce, sizeof(old_nonce));
  read_param(text, len, "algorithm", info->auth_algorithm, sizeof(info->auth_algorithm));
  if (!read_param(text, len, "realm", info->auth_realm, sizeof(info->auth_realm))) return 0;
  if (!read_param(text, len, "nonce", info->auth_nonce, sizeof(info->auth_nonce))) return 0;
  char qop[sizeof(info->auth_qop)];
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
  if (!get_word(value, len, &pos, scheme, sizeof(scheme))) return 0;
  if (strcasecmp(scheme, "digest") != 0) return 0;
  info->auth_response[0] = '\0';
  if (!digest_parse_challenge(value + pos, len - pos, info)) return 0;
  return digest_hash_kind(info->auth_algorithm) != DIGEST_HASH_NONE;
}

int digest_find_challenge(HTTPMSG* msg, DIGEST_INFO* info) {
  if (!msg || !info) return 0;
  for (HDRV* line = http_get_headline(msg, "WWW-Authenticate"); line; line = http_get_next_auth_headline(msg, line)) {
    if (line->value_string && digest_accept_challenge(line->value_string, info)) return 1;
  }
  return 0;
}

int digest_make_response(DIGEST_INFO* info, const char* method) {
  if (!info || !method) return 0;
  info->auth_nc++;
  snprintf(info->auth_ncstr, sizeof(info->auth_ncstr), "%08X", info->auth_nc);
  uint32_t first = random_u32();
  uint32_t second = random_u32();
  snprintf(info->auth_cnonce, sizeof(info->auth_cnonce), "%08X%08X", second, first);

  int kind = digest_hash_kind(info->auth_algorithm);
  if (kind == DIGEST_HASH_NONE) return 0;
  char text[1024];
  char ha1[65];
  char ha2[65];
  snprintf(text, sizeof(text), "%s:%s:%s", info->auth_name, info->auth_realm, info->auth_pwd);
  digest_hash_hex(kind, text, ha1);
  if (digest_is_sess(info->auth_algorithm)) {
    snprintf(text, sizeof(text), "%s:%s:%s", ha1, info->auth_nonce, info->auth_cnonce);
    digest_hash_hex(kind, text, ha1);
  }
  snprintf(text, sizeof(text), "%s:%s", method, info->auth_uri);
  digest_hash_hex(kind, text, ha2);
  if (info->auth_qop[0]) {
    snprintf(text, sizeof(text), "%s:%s:%s:%s:%s:%s", ha1, info->auth_nonce, info->auth_ncstr, info->auth_cnonce,
             info->auth_qop, ha2);
  } else {
    snprintf(text, sizeof(text), "%s:%s:%s", ha1, info->auth_nonce, ha2);
  }
  digest_hash_hex(kind, text, info->auth_response);
  return 1;
}
