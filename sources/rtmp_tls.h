// TLS for rtmps. librtmp (built on GnuTLS here) would accept any server
// certificate; this process-wide context, put in place of librtmp's own
// before the first RTMP handle is initialised, trusts the system's CAs and
// checks the chain and the host name during the handshake, so that an rtmps
// server whose certificate does not verify is refused at connect.
#pragma once

// Installs the context once per process; 1 when it is in place, 0 when TLS
// is not available (rtmps connections then fail).
int rtmp_tls_init();

// Adds the CA certificates of a PEM file to the trusted ones (for servers
// with a private CA). Returns the number of certificates added, -1 on error.
int rtmp_tls_add_trust_file(const char* pem_path);

// Host name that the next TLS handshake on the calling thread must match.
void rtmp_tls_set_host(const char* host);

// Decrypted bytes the TLS session of librtmp holds but has not handed out.
int rtmp_tls_pending(void* session);
