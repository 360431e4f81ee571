#include "webrtc/dtls_srtp_io.h"

#include <mbedtls/net_sockets.h>

#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/dtls_srtp.h"

namespace {

const char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

// Before the ClientHello has been read, mbed TLS aborts the handshake on any
// other datagram; such datagrams are dropped here instead.
bool waiting_for_hello(const DTLS_SRTP* d) { return d->ssl.state <= MBEDTLS_SSL_CLIENT_HELLO; }

// After the handshake, mbed TLS takes an unencrypted ClientHello with a valid
// cookie as a reconnect and drops the session: a replayed hello would end the
// connection. The peer never reconnects on the same context; drop them.
bool is_hello_after_handshake(const DTLS_SRTP* d, const uint8_t* data, int len) {
  return d->ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER && len > DTLS_RECORD_HEADER_SIZE && data[0] == 22 &&
         data[3] == 0 && data[4] == 0 && data[DTLS_RECORD_HEADER_SIZE] == 1;
}

// Next datagram for the TLS layer: the handed-in one (once), else one pulled
// through the owner's recv. >0 length, 0 nothing within the time, <0 error.
int next_datagram(DTLS_SRTP* d, uint64_t deadline_ms) {
  if (d->pending) {
    int n = d->pending_len;
    if (n > int(sizeof(d->datagram))) n = int(sizeof(d->datagram));
    if (n > 0) memcpy(d->datagram, d->pending, n);
    d->pending = nullptr;
    d->pending_len = 0;
    return n > 0 ? n : 0;
  }
  if (d->no_pull || !d->recv) return 0;
  uint64_t now = sys_os_get_us() / 1000;
  if (now >= deadline_ms) return 0;
  return d->recv(d->user, d->datagram, int(sizeof(d->datagram)), uint32_t(deadline_ms - now));
}

}  // namespace

int dtls_srtp_bio_send(void* ctx, const unsigned char* buf, size_t len) {
  DTLS_SRTP* d = static_cast<DTLS_SRTP*>(ctx);
  if (!d->send) return MBEDTLS_ERR_NET_SEND_FAILED;
  int n = d->send(d->user, buf, int(len));
  if (n < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
  if (n == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return n;
}

int dtls_srtp_bio_recv(void* ctx, unsigned char* buf, size_t len, uint32_t timeout_ms) {
  DTLS_SRTP* d = static_cast<DTLS_SRTP*>(ctx);
  if (timeout_ms == 0) timeout_ms = DTLS_READ_TIMEOUT_MS;
  uint64_t deadline = sys_os_get_us() / 1000 + timeout_ms;
  int room = len > size_t(1 << 30) ? 1 << 30 : int(len);
  for (;;) {
    bool pulled = !d->pending;
    int n = next_datagram(d, deadline);
    if (n < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
    if (n == 0) {
      if (d->no_pull || !pulled) return MBEDTLS_ERR_SSL_WANT_READ;
      if (sys_os_get_us() / 1000 < deadline) continue;
      // A time-out makes mbed TLS retransmit its last flight; before the
      // ClientHello there is none (2.28 crashes on it), so keep waiting.
      return waiting_for_hello(d) ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_SSL_TIMEOUT;
    }
    int out = dtls_reasm_datagram(&d->reasm, d->datagram, n, buf, room);
    if (out < 0) {
      log_print(HT_LOG_WARN, "%s, datagram of %d bytes too large, dropped\r\n", __func__, n);
      continue;
    }
    if (out == 0) continue;  // a ClientHello fragment: wait for the rest
    if (waiting_for_hello(d) && !dtls_reasm_is_whole_hello(buf, out)) {
      log_print(HT_LOG_DBG, "%s, datagram before ClientHello dropped\r\n", __func__);
      continue;
    }
    if (is_hello_after_handshake(d, buf, out)) {
      log_print(HT_LOG_DBG, "%s, ClientHello after the handshake dropped\r\n", __func__);
      continue;
    }
    return out;
  }
}

int dtls_srtp_export_keys(void* ctx, const unsigned char* ms, const unsigned char* kb, size_t maclen, size_t keylen,
                          size_t ivlen, const unsigned char client_random[32], const unsigned char server_random[32],
                          mbedtls_tls_prf_types prf_type) {
  DTLS_SRTP* d = static_cast<DTLS_SRTP*>(ctx);
  unsigned char randoms[64];
  memcpy(randoms, client_random, 32);
  memcpy(randoms + 32, server_random, 32);
  d->key_material_ready = 0;
  int ret = mbedtls_ssl_tls_prf(prf_type, ms, 48, kExporterLabel, randoms, sizeof(randoms), d->key_material,
                                sizeof(d->key_material));
  if (ret != 0) {
    log_print(HT_LOG_ERR, "mbedtls_ssl_tls_prf failed(%d)\r\n", ret);
    return 0;
  }
  d->key_material_ready = 1;
  return 0;
}
