// Application data after the handshake (the data channel's SCTP packets)
// and the peer's close_notify.
#include <openssl/err.h>

#include "runtime/sys_log.h"
#include "webrtc/dtls_record.h"
#include "webrtc/dtls_srtp.h"
#include "webrtc/dtls_srtp_io.h"

int dtls_srtp_read(DTLS_SRTP* d, const uint8_t* datagram, int datagram_len, uint8_t* buf, int size) {
  if (!d->initialized || !d->ssl || d->handshake != DtlsHandshake::Done || size <= 0) return 0;
  // OpenSSL takes a ClientHello on an established association as the start
  // of a new one and drops the old; a replayed or spoofed hello would end
  // the connection. The browser never starts over on the same context.
  DTLS_RECORD_SCAN scan;
  dtls_record_scan(datagram, datagram_len, &scan);
  if (scan.client_hello) {
    log_print(HT_LOG_DBG, "%s, ClientHello after the handshake dropped\r\n", __func__);
    return 0;
  }
  d->in = datagram_len > 0 ? datagram : nullptr;
  d->in_len = datagram_len > 0 ? datagram_len : 0;
  ERR_clear_error();
  int n = SSL_read(d->ssl, buf, size);
  int e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(d->ssl, n);
  d->in = nullptr;
  d->in_len = 0;
  if (e == SSL_ERROR_ZERO_RETURN) d->peer_closed = 1;
  if (e == SSL_ERROR_SSL) {
    char why[256] = "";
    ERR_error_string_n(ERR_peek_last_error(), why, sizeof(why));
    log_print(HT_LOG_WARN, "%s, %s\r\n", __func__, why);
  }
  ERR_clear_error();
  return n > 0 ? n : 0;
}

int dtls_srtp_write(DTLS_SRTP* d, const uint8_t* data, int len) {
  if (!d->initialized || !d->ssl || d->handshake != DtlsHandshake::Done || len < 0) return DTLS_ERR_BAD_INPUT;
  if (len == 0) return 0;
  ERR_clear_error();
  int n = SSL_write(d->ssl, data, len);
  ERR_clear_error();
  return n > 0 ? n : DTLS_ERR_INTERNAL;
}
