// Telling the peer the association ends: a close_notify alert.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "webrtc/dtls_srtp.h"
#include "webrtc/dtls_srtp_io.h"

void dtls_srtp_close_notify(DTLS_SRTP* d) {
  if (!d || !d->initialized || !d->ssl || d->handshake != DtlsHandshake::Done) return;
  ERR_clear_error();
  SSL_shutdown(d->ssl);
  ERR_clear_error();
  dtls_srtp_flush(d);
}
