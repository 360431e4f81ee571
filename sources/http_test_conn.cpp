// Connections of the http_test probe and the RTSP tunnel and WebSocket
// carriers: connect (TLS with or without certificate checks), read one
// response header, the session cookie and the request text for the log.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/random.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/http_test.h"

namespace {

// The 16 bytes hold the larger of the two results, an IPv6 address. Here just the return value
// counts.
bool is_ip_literal(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// TLS without certificate checks (the entry asked for it): the server's
// name still goes out for servers that pick a certificate by it.
int tls_connect_unchecked(HTTP_CLIENT* cln, int timeout_ms) {
  OPENSSL_init_ssl(0, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    log_print(HT_LOG_ERR, "%s, SSL_CTX_new failed!\r\n", "http_tunnel_connect");
    return 0;
  }
  // With SSL_VERIFY_NONE a client handshake goes on whatever certificate the server presents.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The limit
  // applies to each blocking socket call within the handshake, not to the handshake as a whole.
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(cln->cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(cln->cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  SSL* ssl = SSL_new(ctx);
  // The SSL object holds its own reference to the context, so this one can be dropped at once,
  // also when SSL_new failed.
  SSL_CTX_free(ctx);
  if (!ssl) return 0;
  SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
  // The server name extension carries DNS names, not addresses, so it is left out for an IP
  // literal.
  if (!is_ip_literal(cln->host)) SSL_set_tlsext_host_name(ssl, cln->host);
  if (!SSL_set_fd(ssl, cln->cfd) || SSL_connect(ssl) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_peek_last_error(), reason, sizeof(reason));
    log_print(HT_LOG_ERR, "%s, SSL_connect failed! %s\r\n", "http_tunnel_connect", reason);
    // The error queue belongs to the thread. Entries left in it could make a later SSL_get_error
    // on another connection report the wrong cause.
    ERR_clear_error();
    SSL_free(ssl);
    return 0;
  }
  // The client takes over the SSL object only after a successful handshake; until then the error
  // paths here free it.
  cln->ssl = ssl;
  cln->ssl_mutex = sys_os_create_mutex();
  cln->flags |= HTTP_CLIENT_F_TLS;
  return 1;
}

// One read: count, 0 closed, -1 error, -2 nothing this time (TLS).
int read_some(HTTP_CLIENT* cln, char* dst, int size) {
  if (cln->ssl) {
    // The lock covers SSL_get_error too, because that call looks at the state the read just left
    // in the SSL object.
    SysLock lock(cln->ssl_mutex);
    int n = SSL_read(cln->ssl, dst, size);
    if (n > 0) return n;
    int err = SSL_get_error(cln->ssl, n);
    // A receive timeout on the socket ends up here as well. It is no failure: the caller goes
    // round again and checks its own deadline.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return -2;
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  for (;;) {
    ssize_t n = recv(cln->cfd, dst, (size_t)size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return (int)n;
  }
}

}  // namespace

int http_tunnel_connect(HTTP_CLIENT* cln, int timeout_ms, int tls, int tls_verify, int rcvbuf) {
  HT_ADDR addr;
  memset(&addr, 0, sizeof(addr));
  if (!get_address_by_name(cln->host, 0, &addr) || (!addr.ipv4 && !addr.ipv6)) {
    log_print(HT_LOG_ERR, "%s, %s:%d connect failed\r\n", "http_tunnel_connect", cln->host, (int)cln->port);
    return 0;
  }
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  // IPv4 wins when the lookup gave both. The port is filled in here because the name was resolved
  // with port 0.
  if (addr.ipv4) {
    addr.addr4.sin_port = htons((uint16_t)cln->port);
    memcpy(&ss, &addr.addr4, sizeof(addr.addr4));
    cln->family = AF_INET;
  } else {
    addr.addr6.sin6_port = htons((uint16_t)cln->port);
    memcpy(&ss, &addr.addr6, sizeof(addr.addr6));
    cln->family = AF_INET6;
  }
  int fd = tcp_connect_timeout((const sockaddr*)&ss, (uint32_t)timeout_ms);
  if (fd <= 0) {
    log_print(HT_LOG_ERR, "%s, %s:%d connect failed\r\n", "http_tunnel_connect", cln->host, (int)cln->port);
    return 0;
  }
  if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) != 0)
    log_print(HT_LOG_WARN, "%s, setsockopt SO_RCVBUF error!\r\n", "http_tunnel_connect");
  // The descriptor has to be in the client before TLS starts, since the handshake works on
  // cln->cfd and http_cln_free cleans up from the client.
  cln->cfd = fd;
  if (!tls) return 1;
  int ok = tls_verify ? http_cln_ssl_conn(cln, timeout_ms) : tls_connect_unchecked(cln, timeout_ms);
  if (ok) {
    // Reads wait in poll; a stalled record must not hold the TLS lock long.
    timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return 1;
  }
  http_cln_free(cln);
  return 0;
}

// Collects bytes in buf and parses them again from the start after each read, until the header is
// complete. One deadline covers all reads, so a server that sends a byte now and then can't extend
// the wait.
int http_tunnel_recv_response(HTTP_CLIENT* cln, int timeout_ms, char* buf, int cap, int* got, HTTPMSG** msg) {
  *got = 0;
  *msg = nullptr;
  uint64_t deadline = sys_os_get_us() + (uint64_t)timeout_ms * 1000;
  for (;;) {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable. Polling for
    // them could wait until the deadline although the data is there.
    bool pending = cln->ssl && SSL_pending(cln->ssl) > 0;
    if (!pending) {
      uint64_t now = sys_os_get_us();
      if (now >= deadline) {
        log_print(HT_LOG_ERR, "%s, timeout!!!\r\n", "http_tunnel_recv_response");
        return 0;
      }
      pollfd pfd = {cln->cfd, POLLIN, 0};
      // Rounds up to whole milliseconds: with 1 us left this waits 1 ms, where rounding down would
      // give 0 and spin until the deadline.
      int ret = poll(&pfd, 1, (int)((deadline - now + 999) / 1000));
      if (ret < 0 && errno == EINTR) continue;
      if (ret < 0) {
        log_print(HT_LOG_ERR, "%s, select err[%s], sret[%d]!!!\r\n", "http_tunnel_recv_response", strerror(errno), ret);
        return 0;
      }
      if (ret == 0) continue;
    }
    // Checked before reading, because a full buffer would leave a read size of 0, whose result
    // would look like a closed connection.
    if (*got >= cap) {
      log_print(HT_LOG_ERR, "%s, answer header over %d bytes\r\n", "http_tunnel_recv_response", cap);
      return 0;
    }
    int n = read_some(cln, buf + *got, cap - *got);
    if (n == -2) continue;
    if (n <= 0) {
      log_print(HT_LOG_ERR, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n", "http_tunnel_recv_response", n, *got, cap);
      return 0;
    }
    *got += n;
    // The read may have gone past the header. Those extra bytes stay in buf, and the caller finds
    // them between the returned length and *got.
    int hdr = http_tunnel_parse_response(buf, *got, msg);
    if (hdr < 0) {
      log_print(HT_LOG_ERR, "%s, not an HTTP answer\r\n", "http_tunnel_recv_response");
      return 0;
    }
    if (hdr > 0) {
      log_print(HT_LOG_DBG, "RX from %s << %s\r\n", cln->host, (*msg)->msg_buf);
      return hdr;
    }
  }
}

// Each of the 12 bytes becomes two digits, so out needs room for 25 characters with the
// terminator.
void http_tunnel_cookie(char* out, int size) {
  uint8_t r[12];
  if (getrandom(r, sizeof(r), 0) != (ssize_t)sizeof(r)) {
    // No random source: still unique enough to pair two connections.
    uint64_t t = sys_os_get_us();
    // The time fills the first 8 bytes and the process id the other 4, which makes up the 12.
    memcpy(r, &t, sizeof(t));
    uint32_t p = (uint32_t)getpid();
    memcpy(r + 8, &p, sizeof(p));
  }
  int pos = 0;
  for (uint8_t b : r) pos += snprintf(out + pos, (size_t)(size - pos), "%02x", b);
}

void http_tunnel_masked_request(const char* req, char* out, int size) {
  int o = 0;
  const char* p = req;
  while (*p && o < size - 1) {
    const char* eol = strchr(p, '\n');
    // The length includes the LF, so a copied line keeps its ending and p lands on the start of
    // the next line.
    int n = eol ? (int)(eol - p) + 1 : (int)strlen(p);
    if (strncasecmp(p, "Authorization:", 14) == 0) {
      o += snprintf(out + o, (size_t)(size - o), "Authorization: ***\r\n");
    } else {
      int k = n < size - 1 - o ? n : size - 1 - o;
      memcpy(out + o, p, (size_t)k);
      o += k;
    }
    // snprintf returns the length it wanted to write, which can lie beyond the buffer. Pulling o
    // back keeps the terminator below inside out.
    if (o > size - 1) o = size - 1;
    p += n;
  }
  out[o] = '\0';
}
