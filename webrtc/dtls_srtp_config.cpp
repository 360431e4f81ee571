/*
 * Builds the SSL_CTX shared by the handshakes and supplies the callbacks OpenSSL runs during them.
 * Each callback finds its DTLS_SRTP through the SSL object's app data, so that must be set before
 * the handshake is driven. The callbacks report by writing into that record: the cookie pair keeps
 * hello_verifies and hello_verified, the certificate check sets error, and the timer sets
 * retransmit_us. The handshake code reads these fields to filter datagrams, choose its result and
 * decide when to give up.
 */
#include "webrtc/dtls_srtp_config.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/dtls_srtp.h"

namespace {

// Offered in this order: GCM is several times cheaper per packet than
// AES-CM with HMAC-SHA1. The null-cipher profiles are not offered.
const char kSrtpProfiles[] = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32";
// The key is ECDSA: only ECDHE-ECDSA suites can be chosen.
const char kCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA";
const char kGroups[] = "X25519:P-256:P-384";
constexpr unsigned kCookieBytes = 32;

DTLS_SRTP* owner(SSL* ssl) { return static_cast<DTLS_SRTP*>(SSL_get_app_data(ssl)); }

// The cookie is an HMAC of the address under the context's secret, so it can be recomputed instead
// of stored. out must hold 32 bytes.
bool cookie_for(const DTLS_SRTP* d, const uint8_t* peer, unsigned char* out) {
  unsigned int n = 0;
  return HMAC(EVP_sha256(), d->cookie_secret, sizeof(d->cookie_secret), peer, DTLS_PEER_ID_SIZE, out, &n) &&
         n == kCookieBytes;
}

int generate_cookie(SSL* ssl, unsigned char* cookie, unsigned int* len) {
  DTLS_SRTP* d = owner(ssl);
  // Returning 0 makes OpenSSL fail the handshake: eight cookies are made, and the ninth request
  // ends it.
  if (!d || d->client_id_len != DTLS_PEER_ID_SIZE || d->hello_verifies >= DTLS_HELLO_VERIFY_MAX) return 0;
  if (!cookie_for(d, d->client_id, cookie)) return 0;
  *len = kCookieBytes;
  d->hello_verifies++;
  log_print(HT_LOG_DBG, "DTLS hello verification requested\r\n");
  return 1;
}

int verify_cookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
  DTLS_SRTP* d = owner(ssl);
  if (!d || len != kCookieBytes) return 0;
  unsigned char expect[kCookieBytes];
  for (int i = d->cookie_peer_count - 1; i >= 0; i--) {
    if (cookie_for(d, d->cookie_peers[i], expect) && CRYPTO_memcmp(expect, cookie, kCookieBytes) == 0) {
      // From here on encrypted records are let through and the ClientHello deadline no longer
      // applies.
      d->hello_verified = 1;
      return 1;
    }
  }
  log_print(HT_LOG_WARN, "%s, cookie of another address\r\n", __func__);
  return 0;
}

// The browser's certificate is self-signed: no chain is built; the
// fingerprint of the answer decides, before any key is exported.
int verify_peer(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  DTLS_SRTP* d = ssl ? owner(ssl) : nullptr;
  X509* peer = X509_STORE_CTX_get0_cert(store);
  uint8_t der[DTLS_CERT_DER_MAX];
  int len = dtls_cert_der(peer, der, sizeof(der));
  if (d && len > 0 && dtls_fingerprint_match(d->remote_fingerprint, der, size_t(len))) return 1;
  log_print(HT_LOG_ERR, "%s, client certificate does not match the remote fingerprint\r\n", __func__);
  // Set before OpenSSL reports the failure, so fail() keeps this code rather than the general
  // DTLS_ERR_HANDSHAKE.
  if (d) d->error = DTLS_ERR_PEER_CERT;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);  // answered with bad_certificate
  return 0;
}

unsigned int next_timeout(SSL* ssl, unsigned int current_us) {
  DTLS_SRTP* d = owner(ssl);
  const unsigned int min_us = DTLS_RETRANSMIT_MIN_MS * 1000u, max_us = DTLS_RETRANSMIT_MAX_MS * 1000u;
  // Gives 1, 2, 4, 8, 16 and 32 s, then 60 s, because 32 s is already past half the maximum.
  // Comparing with the half also keeps the doubling from overflowing.
  unsigned int next = current_us == 0 ? min_us : current_us >= max_us / 2 ? max_us : current_us * 2;
  if (d) d->retransmit_us = next;
  return next;
}

bool configure(SSL_CTX* c) {
  const long options = SSL_OP_COOKIE_EXCHANGE | SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION |
                       SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION;
  SSL_CTX_set_options(c, options);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION) != 1)
    return false;
  if (SSL_CTX_set_cipher_list(c, kCiphers) != 1 || SSL_CTX_set1_groups_list(c, kGroups) != 1) return false;
  if (SSL_CTX_set_tlsext_use_srtp(c, kSrtpProfiles) != 0) return false;  // 0 is success here
  // verify_peer runs only when a certificate arrives; the second flag fails a client that sends
  // none.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(c, verify_peer, nullptr);
  SSL_CTX_set_cookie_generate_cb(c, generate_cookie);
  SSL_CTX_set_cookie_verify_cb(c, verify_cookie);
  return true;
}

SSL_CTX* make_ctx() {
  SSL_CTX* c = SSL_CTX_new(DTLS_server_method());
  if (c && configure(c)) return c;
  char why[256] = "";
  ERR_error_string_n(ERR_get_error(), why, sizeof(why));
  log_print(HT_LOG_ERR, "%s, DTLS configuration failed: %s\r\n", __func__, why);
  SSL_CTX_free(c);
  return nullptr;
}

}  // namespace

SSL_CTX* dtls_srtp_shared_ctx() {
  // The initialiser runs once even with several threads, and a null from a failed attempt is kept
  // too: later calls do not try again.
  static SSL_CTX* ctx = make_ctx();  // kept for the process
  return ctx;
}

void dtls_srtp_install_timer(SSL* ssl) { DTLS_set_timer_cb(ssl, next_timeout); }
