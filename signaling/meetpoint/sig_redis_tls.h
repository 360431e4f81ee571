// rediss://: hiredis 0.14 speaks plain TCP only, so a TLS connection
// (OpenSSL) is carried for it over one end of a socket pair, a thread
// moving the bytes between the pair and the TLS session.
#pragma once

// The process-wide client context (system trust store, or the CA file
// named by the environment's SSL_CERT_FILE, as OpenSSL reads it).
int sig_redis_tls_init();
void sig_redis_tls_deinit();
// Connects and completes the TLS handshake; returns the socket hiredis is
// given (its peer end is served by a thread until either side closes), or -1.
int sig_redis_tls_open(const char* host, int port, int timeout_ms);
