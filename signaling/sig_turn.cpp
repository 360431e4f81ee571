/*
 * Copies a server list and fills short-lived TURN logins into it: the grant function picks the
 * entries, and the credential function writes the user name first and then signs exactly those
 * bytes.
 */
#include "signaling/sig_turn.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime/text_util.h"

namespace {

bool is_turn(const char* url) { return strncasecmp(url, "turn:", 5) == 0 || strncasecmp(url, "turns:", 6) == 0; }

}  // namespace

int sig_turn_credential(const char* secret, uint64_t expiry, const char* conn_id, char* username, int username_size,
                        char* credential, int credential_size) {
  if (!secret || !conn_id || !username || !credential || username_size <= 0 || credential_size <= 0) return 0;
  username[0] = credential[0] = '\0';
  int n = snprintf(username, size_t(username_size), "%" PRIu64 ":%s", expiry, conn_id);
  // snprintf returns the length the whole text needs, so a result of username_size or more means
  // the name was cut. The texts are emptied on failure so that no half-made login remains.
  if (n < 0 || n >= username_size) {
    username[0] = '\0';
    return 0;
  }
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), secret, int(strlen(secret)), reinterpret_cast<const uint8_t*>(username), size_t(n), mac,
            &mac_len)) {
    username[0] = '\0';
    return 0;
  }
  // An SHA-1 MAC has 20 bytes, which base64 turns into 28 characters.
  if (base64_encode(mac, int(mac_len), credential, credential_size) <= 0) {
    username[0] = credential[0] = '\0';
    return 0;
  }
  return 1;
}

int sig_turn_grant(const ICE_SERVER* servers, int count, const char* secret, uint32_t ttl, uint64_t now,
                   const char* conn_id, ICE_SERVER* out) {
  for (int i = 0; i < count; i++) {
    out[i] = servers[i];
    if (!secret || !secret[0] || !is_turn(out[i].url) || out[i].username[0]) continue;
    // With now 1000, ttl 600 and connection "ab" the name becomes "1600:ab".
    sig_turn_credential(secret, now + ttl, conn_id ? conn_id : "", out[i].username, sizeof(out[i].username),
                        out[i].credential, sizeof(out[i].credential));
  }
  return count;
}
