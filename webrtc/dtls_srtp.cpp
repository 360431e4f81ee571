#include "webrtc/dtls_srtp.h"

#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/dtls_cert_stock.h"
#include "webrtc/dtls_srtp_io.h"

namespace {

const char kPersonalization[] = "dtls_srtp";

// Offered in this order; the list must outlive every configuration.
const mbedtls_ssl_srtp_profile kSrtpProfiles[] = {
    MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80, MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_32,
    MBEDTLS_TLS_SRTP_NULL_HMAC_SHA1_80,      MBEDTLS_TLS_SRTP_NULL_HMAC_SHA1_32,
    MBEDTLS_TLS_SRTP_UNSET,
};

void init_contexts(DTLS_SRTP* d) {
  mbedtls_ssl_init(&d->ssl);
  mbedtls_ssl_config_init(&d->conf);
  mbedtls_x509_crt_init(&d->cert);
  mbedtls_pk_init(&d->pkey);
  mbedtls_entropy_init(&d->entropy);
  mbedtls_ctr_drbg_init(&d->ctr_drbg);
  mbedtls_ssl_cookie_init(&d->cookie_ctx);
  d->initialized = 1;
}

int configure(DTLS_SRTP* d) {
  mbedtls_ssl_config* conf = &d->conf;
  int ret = mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret != 0) return ret;
  mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, &d->ctr_drbg);
  mbedtls_ssl_conf_read_timeout(conf, DTLS_READ_TIMEOUT_MS);
  mbedtls_ssl_conf_ca_chain(conf, &d->cert, nullptr);
  ret = mbedtls_ssl_conf_own_cert(conf, &d->cert, &d->pkey);
  if (ret != 0) return ret;
  ret = mbedtls_ssl_cookie_setup(&d->cookie_ctx, mbedtls_ctr_drbg_random, &d->ctr_drbg);
  if (ret != 0) return ret;
  mbedtls_ssl_conf_dtls_cookies(conf, mbedtls_ssl_cookie_write, mbedtls_ssl_cookie_check, &d->cookie_ctx);
  // The client certificate is self-signed: it is requested, and the
  // fingerprint of the answer decides after the handshake.
  mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
  ret = mbedtls_ssl_conf_dtls_srtp_protection_profiles(conf, kSrtpProfiles);
  if (ret != 0) return ret;
  mbedtls_ssl_conf_srtp_mki_value_supported(conf, MBEDTLS_SSL_DTLS_SRTP_MKI_UNSUPPORTED);
  mbedtls_ssl_conf_export_keys_ext_cb(conf, dtls_srtp_export_keys, d);
  return 0;
}

int setup_session(DTLS_SRTP* d) {
  int ret = mbedtls_ssl_setup(&d->ssl, &d->conf);
  if (ret != 0) return ret;
  mbedtls_ssl_set_timer_cb(&d->ssl, &d->timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
  mbedtls_ssl_set_bio(&d->ssl, d, dtls_srtp_bio_send, nullptr, dtls_srtp_bio_recv);
  mbedtls_ssl_set_mtu(&d->ssl, DTLS_SRTP_MTU);
  return 0;
}

void wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

}  // namespace

int dtls_srtp_init(DTLS_SRTP* d, void* user) {
  memset(d, 0, sizeof(*d));
  d->role = DTLS_SRTP_ROLE_SERVER;
  d->user = user;
  init_contexts(d);
  srtp_lib_init();

  int ret = mbedtls_ctr_drbg_seed(&d->ctr_drbg, mbedtls_entropy_func, &d->entropy,
                                  reinterpret_cast<const unsigned char*>(kPersonalization), strlen(kPersonalization));
  if (ret == 0 && !dtls_cert_stock_take(&d->pkey, &d->cert)) ret = dtls_cert_create(&d->ctr_drbg, &d->pkey, &d->cert);
  if (ret == 0) ret = configure(d);
  if (ret == 0) {
    dtls_fingerprint_text(d->cert.raw.p, d->cert.raw.len, d->fingerprint);
    ret = setup_session(d);
  }
  if (ret != 0) {
    log_print(HT_LOG_ERR, "%s, failed -0x%.4x\r\n", __func__, unsigned(-ret));
    dtls_srtp_free(d);
    return ret;
  }
  dtls_reasm_reset(&d->reasm);
  return 0;
}

void dtls_srtp_set_io(DTLS_SRTP* d, dtls_srtp_send_fn send, dtls_srtp_recv_fn recv, void* user) {
  d->send = send;
  d->recv = recv;
  d->user = user;
}

void dtls_srtp_set_peer_address(DTLS_SRTP* d, uint32_t ipv4, uint16_t port) {
  memcpy(d->client_id, &ipv4, 4);  // already in network order
  d->client_id[4] = uint8_t(port >> 8);
  d->client_id[5] = uint8_t(port);
  d->client_id_len = 6;
}

void dtls_srtp_set_remote_fingerprint(DTLS_SRTP* d, const char* text) {
  snprintf(d->remote_fingerprint, sizeof(d->remote_fingerprint), "%s", text ? text : "");
}

void dtls_srtp_reset(DTLS_SRTP* d) {
  srtp_session_free(&d->inbound_session);
  srtp_session_free(&d->outbound_session);
  d->srtp_state = DtlsSrtpState::None;
  d->peer_closed = 0;
  wipe(d->inbound_key, sizeof(d->inbound_key));
  wipe(d->outbound_key, sizeof(d->outbound_key));
  wipe(d->key_material, sizeof(d->key_material));
  d->key_material_ready = 0;
  d->srtp_profile = 0;
  d->remote_fingerprint[0] = '\0';
  d->client_id_len = 0;
  dtls_reasm_reset(&d->reasm);
  if (d->initialized) mbedtls_ssl_session_reset(&d->ssl);
}

void dtls_srtp_free(DTLS_SRTP* d) {
  srtp_session_free(&d->inbound_session);
  srtp_session_free(&d->outbound_session);
  d->srtp_state = DtlsSrtpState::None;
  if (d->initialized) {
    mbedtls_ssl_free(&d->ssl);
    mbedtls_ssl_config_free(&d->conf);
    mbedtls_x509_crt_free(&d->cert);
    mbedtls_pk_free(&d->pkey);
    mbedtls_ctr_drbg_free(&d->ctr_drbg);
    mbedtls_entropy_free(&d->entropy);
    mbedtls_ssl_cookie_free(&d->cookie_ctx);
    d->initialized = 0;
  }
  wipe(d->inbound_key, sizeof(d->inbound_key));
  wipe(d->outbound_key, sizeof(d->outbound_key));
  wipe(d->key_material, sizeof(d->key_material));
}
