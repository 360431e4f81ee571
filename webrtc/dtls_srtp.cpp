// Life of a DTLS_SRTP context: key and certificate, addresses, reset, free.
#include "webrtc/dtls_srtp.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/dtls_cert_stock.h"
#include "webrtc/dtls_srtp_config.h"

namespace {

// OPENSSL_cleanse is used because a compiler may remove a plain memset of memory that is not read
// again.
void wipe_keys(DTLS_SRTP* d) {
  OPENSSL_cleanse(d->inbound_key, sizeof(d->inbound_key));
  OPENSSL_cleanse(d->outbound_key, sizeof(d->outbound_key));
}

// Keeps cookie_peers ordered from oldest to newest without duplicates. With A, B, C stored, seeing
// B again gives A, C, B.
void remember_peer(DTLS_SRTP* d) {
  for (int i = 0; i < d->cookie_peer_count; i++) {
    if (memcmp(d->cookie_peers[i], d->client_id, DTLS_PEER_ID_SIZE) != 0) continue;
    // Known already: it becomes the newest.
    memmove(d->cookie_peers[i], d->cookie_peers[i + 1], size_t(d->cookie_peer_count - i - 1) * DTLS_PEER_ID_SIZE);
    d->cookie_peer_count--;
    break;
  }
  // Still full here means the id is new, as a known one was just taken out; the oldest entry makes
  // room.
  if (d->cookie_peer_count == DTLS_COOKIE_PEERS) {
    memmove(d->cookie_peers[0], d->cookie_peers[1], size_t(DTLS_COOKIE_PEERS - 1) * DTLS_PEER_ID_SIZE);
    d->cookie_peer_count--;
  }
  memcpy(d->cookie_peers[d->cookie_peer_count++], d->client_id, DTLS_PEER_ID_SIZE);
}

}  // namespace

int dtls_srtp_init(DTLS_SRTP* d) {
  // Overwrites every pointer without freeing it, so a context already in use must go through
  // dtls_srtp_free first.
  memset(d, 0, sizeof(*d));
  d->role = DTLS_SRTP_ROLE_SERVER;
  srtp_lib_init();
  int ret = dtls_srtp_shared_ctx() && RAND_bytes(d->cookie_secret, sizeof(d->cookie_secret)) == 1
                ? 0
                : DTLS_ERR_INTERNAL;
  // A ready pair from the stock is preferred; a new one is made on this thread only when none is
  // available.
  if (ret == 0 && !dtls_cert_stock_take(&d->key, &d->cert) && dtls_cert_create(&d->key, &d->cert) != 0)
    ret = DTLS_ERR_INTERNAL;
  if (ret == 0 && dtls_cert_fingerprint(d->cert, d->fingerprint) != 0) ret = DTLS_ERR_INTERNAL;
  if (ret != 0) {
    log_print(HT_LOG_ERR, "%s, failed\r\n", __func__);
    // dtls_srtp_free releases the key and certificate only when this is set, so it is raised even
    // on the failure path.
    d->initialized = 1;
    dtls_srtp_free(d);
    return ret;
  }
  d->initialized = 1;
  return 0;
}

void dtls_srtp_set_peer_address(DTLS_SRTP* d, uint32_t ipv4, uint16_t port) {
  memcpy(d->client_id, &ipv4, 4);  // already in network order
  // The port comes in host order and is stored high byte first: 5000 (0x1388) becomes 0x13, 0x88.
  d->client_id[4] = uint8_t(port >> 8);
  d->client_id[5] = uint8_t(port);
  d->client_id_len = DTLS_PEER_ID_SIZE;
  remember_peer(d);
}

void dtls_srtp_set_profiles(DTLS_SRTP* d, const char* profiles) {
  snprintf(d->profiles, sizeof(d->profiles), "%s", profiles ? profiles : "");
}

void dtls_srtp_set_remote_fingerprint(DTLS_SRTP* d, const char* text) {
  snprintf(d->remote_fingerprint, sizeof(d->remote_fingerprint), "%s", text ? text : "");
}

// The atomic load pairs with the atomic store in dtls_srtp_reset, so another thread reads a whole
// value, though it gains no ordering with other fields.
uint16_t dtls_srtp_profile(const DTLS_SRTP* d) { return d ? __atomic_load_n(&d->srtp_profile, __ATOMIC_RELAXED) : 0; }

// Prepares the context for another handshake. The key, certificate, own fingerprint, cookie secret
// and profile list stay, so the fingerprint remains the same. The peer address and remote
// fingerprint are cleared and have to be set again.
void dtls_srtp_reset(DTLS_SRTP* d) {
  srtp_session_free(&d->inbound_session);
  srtp_session_free(&d->outbound_session);
  d->srtp_state = DtlsSrtpState::None;
  d->handshake = DtlsHandshake::Idle;
  d->peer_closed = 0;
  wipe_keys(d);
  __atomic_store_n(&d->srtp_profile, uint16_t(0), __ATOMIC_RELAXED);
  d->remote_fingerprint[0] = '\0';
  d->client_id_len = 0;
  d->cookie_peer_count = 0;
  SSL_free(d->ssl);
  d->ssl = nullptr;
}

void dtls_srtp_free(DTLS_SRTP* d) {
  srtp_session_free(&d->inbound_session);
  srtp_session_free(&d->outbound_session);
  d->srtp_state = DtlsSrtpState::None;
  d->handshake = DtlsHandshake::Idle;
  // The flag is cleared along with the pointers, so a second call does not free the OpenSSL
  // objects again.
  if (d->initialized) {
    SSL_free(d->ssl);
    EVP_PKEY_free(d->key);
    X509_free(d->cert);
    d->ssl = nullptr;
    d->key = nullptr;
    d->cert = nullptr;
    d->initialized = 0;
  }
  wipe_keys(d);
  OPENSSL_cleanse(d->cookie_secret, sizeof(d->cookie_secret));
}
