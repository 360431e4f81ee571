// TLS for the server: context, certificates and the non-blocking handshake.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

#include "http/http_srv_internal.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

// Describes the newest queued OpenSSL error, or errno when the queue is empty, so errno must still
// be that of the failed call. Emptying the queue keeps this error from being blamed on a later
// call.
const char* tls_reason(char* buf, size_t size) {
  unsigned long err = ERR_peek_last_error();
  if (err == 0) {
    snprintf(buf, size, "%s", errno ? strerror(errno) : "no TLS error");
  } else {
    ERR_error_string_n(err, buf, size);
  }
  ERR_clear_error();
  return buf;
}

}  // namespace

SSL_CTX* http_init_ssl_ctx() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    log_print(HT_LOG_ERR, "%s, SSL_CTX_new failed\r\n", "http_init_ssl_ctx");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Sends never wait: a write may take part of the bytes, and a retry after
  // a would-block comes from the queue, whose copy may sit elsewhere.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  return ctx;
}

// A failure is only logged, and the first one ends the loading. The certificate goes in first
// because the key is then checked against it.
void http_load_certificates(SSL_CTX* ctx, const char* cert_file, const char* key_file) {
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) <= 0) {
    log_print(HT_LOG_ERR, "%s, SSL_CTX_use_certificate_file failed\r\n", "http_load_certificates");
    ERR_clear_error();
    return;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) <= 0) {
    log_print(HT_LOG_ERR, "%s, SSL_CTX_use_PrivateKey_file failed\r\n", "http_load_certificates");
    ERR_clear_error();
    return;
  }
  if (!SSL_CTX_check_private_key(ctx)) {
    log_print(HT_LOG_ERR, "%s, Private key does not match the public certificate\r\n", "http_load_certificates");
    ERR_clear_error();
  }
}

SSL* http_tls_new(SSL_CTX* ctx, int fd) {
  char reason[256];
  ERR_clear_error();
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) {
    log_print(HT_LOG_ERR, "%s, SSL_new failed, %s\r\n", "http_listen_rx", tls_reason(reason, sizeof(reason)));
    return nullptr;
  }
  SSL_set_fd(ssl, fd);
  SSL_set_accept_state(ssl);
  return ssl;
}

// The handshake runs on the receive thread as the socket becomes ready, so a
// peer that stalls it delays nobody; the idle check ends it after
// HTTP_TLS_HANDSHAKE_MS.
int http_tls_handshake_step(HTTPCLN* cln, int fd) {
  char reason[256];
  uint32_t events;
  {
    SysLock lock(cln->ssl_mutex);
    if (!cln->ssl) return -1;
    errno = 0;
    ERR_clear_error();
    int ret = SSL_accept(cln->ssl);
    if (ret == 1) return 1;
    int err = SSL_get_error(cln->ssl, ret);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      log_print(HT_LOG_ERR, "%s, SSL_accept failed, %s\r\n", "http_listen_rx", tls_reason(reason, sizeof(reason)));
      return -1;
    }
    events = err == SSL_ERROR_WANT_WRITE ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
  }
  SysLock lock(cln->tx_mutex);
  http_rx_set_events(cln, fd, events);
  return 0;
}

SSL* http_tls_take(HTTPCLN* cln) {
  if (!cln->ssl) return nullptr;
  SysLock lock(cln->ssl_mutex);
  SSL* ssl = cln->ssl;
  cln->ssl = nullptr;
  return ssl;
}

void http_tls_free(HTTPCLN* cln) {
  if (cln->ssl) {
    // Waits for a tls_tx in progress. The lock ends with this block because the mutex itself is
    // destroyed next.
    SysLock lock(cln->ssl_mutex);
    if (http_cln_socket(cln) > 0) SSL_shutdown(cln->ssl);  // close_notify, never waits
    SSL_free(cln->ssl);
    cln->ssl = nullptr;
  }
  sys_os_destroy_mutex(cln->ssl_mutex);
  cln->ssl_mutex = nullptr;
}
