// The process-wide OpenSSL configuration of every DTLS-SRTP server context
// (made once: creating one costs some 400 us) and the callbacks it installs,
// which find their DTLS_SRTP through the SSL object's app data.
#pragma once
#include <openssl/ssl.h>

// The shared configuration, or null when OpenSSL could not make it.
SSL_CTX* dtls_srtp_shared_ctx();
// Installs the retransmission time-outs (DTLS_RETRANSMIT_MIN_MS doubling
// up to DTLS_RETRANSMIT_MAX_MS) on one handshake's SSL object.
void dtls_srtp_install_timer(SSL* ssl);
