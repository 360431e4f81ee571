// Telling the peer the association ends: a close_notify alert.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "webrtc/dtls_srtp.h"

void dtls_srtp_close_notify(DTLS_SRTP* d) {
  if (!d || !d->initialized || !d->ssl || d->handshake != DtlsHandshake::Done) return;
  ERR_clear_error();
  SSL_shutdown(d->ssl);  // the alert waits in the queue for dtls_srtp_take_datagram
  ERR_clear_error();
}
