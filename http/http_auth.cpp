// Header lookups and the Digest credentials of an "Authorization" header.
#include <strings.h>

#include <cstring>

#include "http/http_parse.h"
#include "runtime/text_util.h"

namespace {

// Clearing out first means an absent parameter leaves an empty string rather than what an earlier
// request put there.
bool read_param(const char* text, int len, const char* name, char* out, int out_size) {
  out[0] = '\0';
  return get_param_value(text, len, name, out, out_size) == 1;
}

// Whole text hexadecimal (at least one digit, fits 32 bits).
bool parse_hex_u32(const char* s, uint32_t* value) {
  // The 64-bit accumulator lets the range check run after each digit: v is at most 0xFFFFFFFF
  // before a step, so v * 16 + 15 cannot overflow. "1FFFFFFFF" fails at its ninth digit, while
  // extra leading zeros are accepted.
  uint64_t v = 0;
  if (!*s) return false;
  for (const char* p = s; *p; p++) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
    else return false;
    v = v * 16 + uint64_t(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = uint32_t(v);
  return true;
}

}  // namespace

// Returns the first match, ignoring case. The record still belongs to the message and must not be
// used after http_free_msg.
HDRV* http_get_headline(HTTPMSG* msg, const char* name) {
  if (!msg || !name) return nullptr;
  HDRV* found = nullptr;
  for (auto* line = static_cast<HDRV*>(pps_lookup_start(&msg->hdr_ctx)); line;
       line = static_cast<HDRV*>(pps_lookup_next(&msg->hdr_ctx, line))) {
    if (strcasecmp(line->header, name) == 0) {
      found = line;
      break;
    }
  }
  // Reached after a match too, because every pps_lookup_start needs its matching end.
  pps_lookup_end(&msg->hdr_ctx);
  return found;
}

// The search begins behind line, so passing in each result steps through the remaining challenges;
// line itself is not tested.
HDRV* http_get_next_auth_headline(HTTPMSG* msg, HDRV* line) {
  if (!msg || !line) return nullptr;
  HDRV* found = nullptr;
  pps_wait_mutex(&msg->hdr_ctx);
  for (auto* next = static_cast<HDRV*>(pps_lookup_next(&msg->hdr_ctx, line)); next;
       next = static_cast<HDRV*>(pps_lookup_next(&msg->hdr_ctx, next))) {
    if (strcasecmp(next->header, "WWW-Authenticate") == 0) {
      found = next;
      break;
    }
  }
  pps_post_mutex(&msg->hdr_ctx);
  return found;
}

// A return of 0 can leave info partly filled, so callers must not use it then.
int http_get_digest_info(HTTPMSG* msg, DIGEST_INFO* info) {
  if (!msg || !info) return 0;
  HDRV* line = http_get_headline(msg, "Authorization");
  if (!line || !line->value_string) return 0;
  const char* value = line->value_string;
  int len = int(strlen(value));
  char scheme[32];
  int pos = 0;
  // get_word moves pos past the scheme, and the parameters are read from there on.
  if (!get_word(value, len, &pos, scheme, sizeof(scheme)) || strcasecmp(scheme, "digest") != 0) return 0;

  const char* rest = value + pos;
  int rest_len = len - pos;
  if (!read_param(rest, rest_len, "username", info->auth_name, sizeof(info->auth_name))) return 0;
  if (!read_param(rest, rest_len, "realm", info->auth_realm, sizeof(info->auth_realm))) return 0;
  if (!read_param(rest, rest_len, "nonce", info->auth_nonce, sizeof(info->auth_nonce))) return 0;
  if (!read_param(rest, rest_len, "uri", info->auth_uri, sizeof(info->auth_uri))) return 0;
  if (!read_param(rest, rest_len, "response", info->auth_response, sizeof(info->auth_response))) return 0;
  // Optional: when missing it stays empty, which http_digest_hash_kind treats as MD5.
  read_param(rest, rest_len, "algorithm", info->auth_algorithm, sizeof(info->auth_algorithm));

  info->auth_nc = 0;
  // Without qop there is no nonce count, so cnonce and nc are emptied and the credentials still
  // count as complete.
  if (!read_param(rest, rest_len, "qop", info->auth_qop, sizeof(info->auth_qop))) {
    info->auth_qop[0] = '\0';
    info->auth_cnonce[0] = '\0';
    info->auth_ncstr[0] = '\0';
    return 1;
  }
  read_param(rest, rest_len, "cnonce", info->auth_cnonce, sizeof(info->auth_cnonce));
  read_param(rest, rest_len, "nc", info->auth_ncstr, sizeof(info->auth_ncstr));
  // With qop, nc must be hexadecimal: "00000001" gives 1, and a missing one fails the whole
  // header. The text is kept as well, because the response hash covers it exactly as sent.
  return parse_hex_u32(info->auth_ncstr, &info->auth_nc) ? 1 : 0;
}
