/*
 * Opens a TLS connection and hands the caller an ordinary stream socket in its place.
 * sig_redis_tls_init must have built the shared context first, or sig_redis_tls_open returns -1.
 * An open connects, does the handshake under a time-out, makes a socket pair and returns one end.
 * From then on a pump_thread started for that connection owns the TLS session, the TCP socket and
 * the other end, and releases them when either side ends.
 */
#include "signaling/meetpoint/sig_redis_tls.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

SSL_CTX* g_ctx = nullptr;

// Allocated by sig_redis_tls_open and deleted by pump_thread, which also frees ssl and closes both
// sockets.
struct Pump {
  SSL* ssl;
  int tcp;
  int local;  // our end of the pair
};

// Moves bytes both ways until either side ends.
void* pump_thread(void* arg) {
  Pump* p = static_cast<Pump*>(arg);
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{p->tcp, POLLIN, 0}, {p->local, POLLIN, 0}};
    // Bytes OpenSSL has already decrypted no longer show on the TCP socket, so poll could sleep on
    // them for ever. When some are pending poll is skipped; fds is built anew in each pass, so
    // revents is then 0 and the read below goes by SSL_pending.
    if (SSL_pending(p->ssl) <= 0 && poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (SSL_pending(p->ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      int n = SSL_read(p->ssl, buf, sizeof(buf));
      if (n <= 0) break;
      if (send(p->local, buf, size_t(n), MSG_NOSIGNAL) != n) break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(p->local, buf, sizeof(buf), 0);
      if (n <= 0 || SSL_write(p->ssl, buf, int(n)) != n) break;
    }
  }
  SSL_shutdown(p->ssl);
  // SSL_set_fd leaves the descriptor to its owner, so tcp needs its own close. Closing local gives
  // the caller's end an end of file.
  SSL_free(p->ssl);
  close(p->tcp);
  close(p->local);
  delete p;
  return nullptr;
}

int connect_tcp(const char* host, int port, int timeout_ms) {
  HT_ADDR addr;
  memset(&addr, 0, sizeof(addr));
  if (!get_address_by_name(host, 0, &addr)) return -1;
  sockaddr_storage sa{};
  if (addr.ipv4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&sa);
    *a = addr.addr4;
    // The port goes in after the copy, which overwrites the whole address; the name was looked up
    // with port 0.
    a->sin_port = htons(uint16_t(port));
  } else if (addr.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
    *a = addr.addr6;
    a->sin6_port = htons(uint16_t(port));
  } else {
    return -1;
  }
  int fd = tcp_connect_timeout(reinterpret_cast<sockaddr*>(&sa), timeout_ms);
  return fd > 0 ? fd : -1;
}

}  // namespace

int sig_redis_tls_init() {
  if (g_ctx != nullptr) return 1;
  g_ctx = SSL_CTX_new(TLS_client_method());
  if (g_ctx == nullptr) return 0;
  SSL_CTX_set_min_proto_version(g_ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(g_ctx);
  SSL_CTX_set_verify(g_ctx, SSL_VERIFY_PEER, nullptr);
  return 1;
}

void sig_redis_tls_deinit() {
  // SSL_CTX_free accepts null, and a session still being pumped holds its own reference to the
  // context.
  SSL_CTX_free(g_ctx);
  g_ctx = nullptr;
}

int sig_redis_tls_open(const char* host, int port, int timeout_ms) {
  if (g_ctx == nullptr) return -1;
  int tcp = connect_tcp(host, port, timeout_ms);
  if (tcp < 0) return -1;
  // The handshake blocks within the time-out.
  int fl = fcntl(tcp, F_GETFL, 0);
  fcntl(tcp, F_SETFL, fl & ~O_NONBLOCK);
  // Splits milliseconds for the socket options: 2500 becomes 2 s and 500000 us.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(tcp, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  SSL* ssl = SSL_new(g_ctx);
  if (ssl == nullptr) {
    close(tcp);
    return -1;
  }
  SSL_set_fd(ssl, tcp);
  SSL_set_tlsext_host_name(ssl, host);
  // SSL_VERIFY_PEER checks the certificate's chain; this adds the check that it was issued for
  // host.
  SSL_set1_host(ssl, host);
  if (SSL_connect(ssl) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
    log_print(HT_LOG_ERR, "%s, TLS to %s:%d failed: %s\r\n", __func__, host, port, reason);
    ERR_clear_error();
    SSL_free(ssl);
    close(tcp);
    return -1;
  }
  // A zero timeval turns the time-outs off, so the pump may wait on a slow peer without an error.
  timeval none{0, 0};
  setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  setsockopt(tcp, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    SSL_free(ssl);
    close(tcp);
    return -1;
  }
  auto* p = new (std::nothrow) Pump{ssl, tcp, pair[1]};
  // The thread takes over ssl, tcp and pair[1] once it runs; until then a failure has to release
  // them here, with pair[0].
  if (p == nullptr || !sys_os_create_thread(pump_thread, p)) {
    delete p;
    SSL_free(ssl);
    close(tcp);
    close(pair[0]);
    close(pair[1]);
    return -1;
  }
  return pair[0];
}
