// TLS client handshake of an HTTP client connection (OpenSSL).
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/http_client.h"

namespace {

// inet_pton returns 1 only for a well-formed address. The buffer has the 16 bytes IPv6 needs, and
// its content is not used.
bool is_ip_literal(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// The certificate must name the host we connected to: a DNS name, or an IP
// address entry for a literal.
bool set_expected_name(SSL* ssl, const char* host) {
  // OpenSSL does no name check when the expected name is empty, so an empty host has to fail here.
  if (host[0] == '\0') return false;
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    return X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
  }
  // Sends the name in the handshake (SNI) so that a server with several hosts can pick the
  // matching certificate. SNI carries DNS names only, which is why the literal branch leaves it
  // out.
  SSL_set_tlsext_host_name(ssl, host);
  return SSL_set1_host(ssl, host) == 1;
}

void set_timeouts(int fd, int timeout_ms) {
  timeval tv;
  // 2500 ms becomes 2 s and 500000 us. The limits apply to each socket call, not to the whole
  // handshake, and stay set on the socket afterwards.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

int http_cln_ssl_conn(HTTP_CLIENT* cln, int timeout_ms) {
  if (!cln || cln->cfd <= 0) return 0;
  OPENSSL_init_ssl(0, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    log_print(HT_LOG_ERR, "%s, SSL_CTX_new failed!\r\n", "http_cln_ssl_conn");
    return 0;
  }
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  set_timeouts(cln->cfd, timeout_ms);
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the TLS object keeps its own reference
  if (!ssl) {
    log_print(HT_LOG_ERR, "%s, SSL_new failed!\r\n", "http_cln_ssl_conn");
    return 0;
  }
  SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
  // The expected name must be set before SSL_connect, because the certificate is verified during
  // the handshake.
  if (!SSL_set_fd(ssl, cln->cfd) || !set_expected_name(ssl, cln->host)) {
    log_print(HT_LOG_ERR, "%s, SSL_new failed!\r\n", "http_cln_ssl_conn");
    SSL_free(ssl);
    return 0;
  }
  int ret = SSL_connect(ssl);
  if (ret != 1) {
    unsigned long err = ERR_peek_last_error();
    char reason[256];
    ERR_error_string_n(err, reason, sizeof(reason));
    log_print(HT_LOG_ERR, "%s, SSL_connect failed!\r\n", "http_cln_ssl_conn");
    log_print(HT_LOG_ERR, "%s, %s, verify=%ld\r\n", "http_cln_ssl_conn", reason, SSL_get_verify_result(ssl));
    // OpenSSL keeps its error queue per thread, so entries left here could be mistaken for the
    // result of a later TLS call.
    ERR_clear_error();
    SSL_free(ssl);
    return 0;
  }
  // The connection is changed only after a complete handshake. On failure ssl and the TLS flag
  // stay as they were, and the socket is left open for the caller.
  cln->ssl = ssl;
  cln->ssl_mutex = sys_os_create_mutex();
  cln->flags |= HTTP_CLIENT_F_TLS;
  return 1;
}
