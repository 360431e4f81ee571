// Handshake, certificate check, SRTP sessions and application data.
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/dtls_srtp.h"

namespace {

void wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

int restart_session(DTLS_SRTP* d) {
  int ret = mbedtls_ssl_session_reset(&d->ssl);
  if (ret != 0) return ret;
  ret = mbedtls_ssl_set_client_transport_id(&d->ssl, d->client_id, d->client_id_len);
  if (ret != 0) return ret;
  mbedtls_ssl_set_mtu(&d->ssl, DTLS_SRTP_MTU);
  // mbed TLS 2.28 keeps the profile of an earlier handshake across resets; it
  // would announce use_srtp to a client that did not offer it.
  memset(&d->ssl.dtls_srtp_info, 0, sizeof(d->ssl.dtls_srtp_info));
  d->key_material_ready = 0;
  return 0;
}

// Runs mbed TLS's handshake, restarting after each HelloVerifyRequest.
int run_handshake(DTLS_SRTP* d) {
  for (int verify = 0;; verify++) {
    int ret = restart_session(d);
    if (ret != 0) return ret;
    uint64_t hello_deadline = sys_os_get_us() + uint64_t(DTLS_HELLO_WAIT_MS) * 1000;
    do {
      ret = mbedtls_ssl_handshake(&d->ssl);
      if (ret == MBEDTLS_ERR_SSL_WANT_READ && d->ssl.state <= MBEDTLS_SSL_CLIENT_HELLO &&
          sys_os_get_us() > hello_deadline)
        ret = MBEDTLS_ERR_SSL_TIMEOUT;
    } while (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE);
    if (ret == MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED) {
      log_print(HT_LOG_DBG, "DTLS hello verification requested\r\n");
      if (verify + 1 >= DTLS_HELLO_VERIFY_MAX) return ret;
      continue;
    }
    if (ret != 0) {
      log_print(HT_LOG_ERR, "failed! mbedtls_ssl_handshake returned -0x%.4x\r\n", unsigned(-ret));
      return ret;
    }
    log_print(HT_LOG_DBG, "DTLS server handshake done\r\n");
    return 0;
  }
}

int check_peer_certificate(DTLS_SRTP* d) {
  const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&d->ssl);
  if (!peer) {
    log_print(HT_LOG_ERR, "%s, no client certificate\r\n", __func__);
    return MBEDTLS_ERR_SSL_PEER_VERIFY_FAILED;
  }
  if (!dtls_fingerprint_match(d->remote_fingerprint, peer->raw.p, peer->raw.len)) {
    log_print(HT_LOG_ERR, "%s, client certificate does not match the remote fingerprint\r\n", __func__);
    return MBEDTLS_ERR_SSL_PEER_VERIFY_FAILED;
  }
  return 0;
}

int create_sessions(DTLS_SRTP* d) {
  mbedtls_dtls_srtp_info info;
  mbedtls_ssl_get_dtls_srtp_negotiation_result(&d->ssl, &info);
  if (info.chosen_dtls_srtp_profile == MBEDTLS_TLS_SRTP_UNSET || !d->key_material_ready) {
    log_print(HT_LOG_ERR, "%s, no SRTP profile or keys negotiated\r\n", __func__);
    return MBEDTLS_ERR_SSL_NO_USABLE_CIPHERSUITE;
  }
  d->srtp_profile = info.chosen_dtls_srtp_profile;
  srtp_keys_from_material(d->key_material, d->inbound_key, d->outbound_key);
  wipe(d->key_material, sizeof(d->key_material));
  d->key_material_ready = 0;

  if (srtp_session_create(&d->inbound_session, d->inbound_key, d->srtp_profile, 1) != 0) {
    log_print(HT_LOG_ERR, "Error creating inbound SRTP session for component\r\n");
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
  log_print(HT_LOG_INFO, "Created inbound SRTP session\r\n");
  if (srtp_session_create(&d->outbound_session, d->outbound_key, d->srtp_profile, 0) != 0) {
    log_print(HT_LOG_ERR, "Error creating outbound SRTP session\r\n");
    srtp_session_free(&d->inbound_session);
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
  log_print(HT_LOG_INFO, "Created outbound SRTP session\r\n");
  d->srtp_state = DtlsSrtpState::Ready;
  return 0;
}

}  // namespace

int dtls_srtp_handshake(DTLS_SRTP* d) {
  if (!d->initialized) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  if (d->client_id_len == 0) {
    log_print(HT_LOG_ERR, "%s, peer address not set\r\n", __func__);
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  }
  srtp_session_free(&d->inbound_session);
  srtp_session_free(&d->outbound_session);
  d->srtp_state = DtlsSrtpState::None;
  d->pending = nullptr;
  d->no_pull = 0;
  d->peer_closed = 0;

  int ret = run_handshake(d);
  if (ret == 0) ret = check_peer_certificate(d);
  if (ret == 0) ret = create_sessions(d);
  if (ret != 0) {
    if (ret == MBEDTLS_ERR_SSL_PEER_VERIFY_FAILED)
      mbedtls_ssl_send_alert_message(&d->ssl, MBEDTLS_SSL_ALERT_LEVEL_FATAL, MBEDTLS_SSL_ALERT_MSG_BAD_CERT);
    wipe(d->key_material, sizeof(d->key_material));
    d->key_material_ready = 0;
    mbedtls_ssl_session_reset(&d->ssl);
  }
  return ret;
}

int dtls_srtp_read(DTLS_SRTP* d, const uint8_t* datagram, int datagram_len, uint8_t* buf, int size) {
  if (!d->initialized || size <= 0) return 0;
  d->pending = datagram_len > 0 ? datagram : nullptr;
  d->pending_len = datagram_len;
  d->no_pull = 1;
  int ret;
  do {
    ret = mbedtls_ssl_read(&d->ssl, buf, size_t(size));
  } while ((ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) && d->pending);
  d->pending = nullptr;
  d->no_pull = 0;
  if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) d->peer_closed = 1;
  return ret > 0 ? ret : 0;
}

int dtls_srtp_write(DTLS_SRTP* d, const uint8_t* data, int len) {
  if (!d->initialized || len < 0) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  d->no_pull = 1;
  int ret;
  int tries = 0;
  do {
    ret = mbedtls_ssl_write(&d->ssl, data, size_t(len));
  } while ((ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) && ++tries < 100);
  d->no_pull = 0;
  return ret;
}
