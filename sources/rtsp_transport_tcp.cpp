// The RTSP control connection over TCP, optionally with TLS (rtsps).
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/rtsp_transport.h"

namespace {

std::atomic<RtspTransportFactory> g_http_factory{nullptr};
std::atomic<RtspTransportFactory> g_ws_factory{nullptr};

bool is_ip_literal(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

class CRtspTcpTransport : public CRtspTransport {
 public:
  explicit CRtspTcpTransport(const RTSP_TRANSPORT_ARGS* a) {
    m_tls = a->tls;
    m_verify = a->tls_verify;
    snprintf(m_host, sizeof(m_host), "%s", a->host ? a->host : "");
    m_port = a->port;
    m_timeout_ms = a->connect_timeout_ms;
    m_mutex = sys_os_create_mutex();
  }
  ~CRtspTcpTransport() override {
    close();
    sys_os_destroy_mutex(m_mutex);
  }

  int open() override {
    HT_ADDR addr;
    memset(&addr, 0, sizeof(addr));
    if (!get_address_by_name(m_host, 0, &addr) || (!addr.ipv4 && !addr.ipv6)) {
      log_print(HT_LOG_ERR, "%s, %s:%d connect fail!!!\r\n", "rtsp_client_start", m_host, m_port);
      return RTSP_TP_OPEN_FAILED;
    }
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    if (addr.ipv4) {
      addr.addr4.sin_port = htons(uint16_t(m_port));
      memcpy(&ss, &addr.addr4, sizeof(addr.addr4));
    } else {
      addr.addr6.sin6_port = htons(uint16_t(m_port));
      memcpy(&ss, &addr.addr6, sizeof(addr.addr6));
    }
    m_family = ss.ss_family;
    int fd = tcp_connect_timeout(reinterpret_cast<sockaddr*>(&ss), uint32_t(m_timeout_ms));
    if (fd <= 0) {
      log_print(HT_LOG_ERR, "%s, %s:%d connect fail!!!\r\n", "rtsp_client_start", m_host, m_port);
      return RTSP_TP_OPEN_FAILED;
    }
    int rcvbuf = 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) != 0) {
      log_print(HT_LOG_WARN, "%s, setsockopt SO_RCVBUF error!\n", "rtsp_client_start");
    }
    m_fd = fd;
    if (m_tls && !tls_connect()) {
      close();
      return RTSP_TP_OPEN_FAILED;
    }
    return RTSP_TP_OPEN_OK;
  }

  int send_msg(const char* data, int len) override {
    SysLock lock(m_mutex);
    if (m_fd <= 0) return -1;
    int off = 0;
    while (off < len) {
      int n;
      if (m_ssl) {
        n = SSL_write(m_ssl, data + off, len - off);
        if (n <= 0) break;
      } else {
        n = int(send(m_fd, data + off, size_t(len - off), MSG_NOSIGNAL));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      off += n;
    }
    return off > 0 ? off : -1;
  }

  int wait_readable(int timeout_ms) override {
    int fd = m_fd;
    if (fd <= 0) return -1;
    if (m_ssl) {
      SysLock lock(m_mutex);
      if (m_ssl && SSL_pending(m_ssl) > 0) return 1;
    }
    pollfd pfd = {fd, POLLIN, 0};
    int ret = poll(&pfd, 1, timeout_ms);
    if (ret < 0) return errno == EINTR ? 0 : -1;
    return ret > 0 ? 1 : 0;
  }

  int recv_data(char* buf, int size) override {
    if (m_fd <= 0) return -1;
    if (m_ssl) {
      SysLock lock(m_mutex);
      if (!m_ssl) return -1;
      int n = SSL_read(m_ssl, buf, size);
      if (n > 0) return n;
      int err = SSL_get_error(m_ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return RTSP_TP_AGAIN;
      return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    for (;;) {
      ssize_t n = recv(m_fd, buf, size_t(size), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RTSP_TP_AGAIN;
      return int(n);
    }
  }

  void interrupt() override {
    SysLock lock(m_mutex);
    if (m_fd > 0) shutdown(m_fd, SHUT_RDWR);
  }

  void close() override {
    SysLock lock(m_mutex);
    if (m_ssl) {
      SSL_shutdown(m_ssl);
      SSL_free(m_ssl);
      m_ssl = nullptr;
    }
    if (m_fd > 0) ::close(m_fd);
    m_fd = -1;
  }

  int family() const override { return m_family; }

 private:
  bool set_expected_name(SSL* ssl) {
    if (is_ip_literal(m_host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), m_host) == 1;
    SSL_set_tlsext_host_name(ssl, m_host);
    return SSL_set1_host(ssl, m_host) == 1;
  }

  bool tls_connect() {
    OPENSSL_init_ssl(0, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
      log_print(HT_LOG_ERR, "%s, SSL_CTX_new failed!\r\n", "rtsp_client_start");
      return false;
    }
    if (m_verify) {
      SSL_CTX_set_default_verify_paths(ctx);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    timeval tv = {m_timeout_ms / 1000, (m_timeout_ms % 1000) * 1000};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    if (!ssl) {
      log_print(HT_LOG_ERR, "%s, SSL_new failed!\r\n", "rtsp_client_start");
      return false;
    }
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
    if (!SSL_set_fd(ssl, m_fd) || (m_verify && !set_expected_name(ssl)) ||
        (!m_verify && !is_ip_literal(m_host) && !SSL_set_tlsext_host_name(ssl, m_host))) {
      log_print(HT_LOG_ERR, "%s, SSL_new failed!\r\n", "rtsp_client_start");
      SSL_free(ssl);
      return false;
    }
    if (SSL_connect(ssl) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_peek_last_error(), reason, sizeof(reason));
      log_print(HT_LOG_ERR, "%s, SSL_connect failed! %s, verify=%ld\r\n", "rtsp_client_start", reason,
                SSL_get_verify_result(ssl));
      ERR_clear_error();
      SSL_free(ssl);
      return false;
    }
    // Reads wait in poll; a stalled record must not hold the lock for long.
    timeval rtv = {1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv));
    SysLock lock(m_mutex);
    m_ssl = ssl;
    return true;
  }

  int m_tls = 0;
  int m_verify = 1;
  char m_host[128] = {0};
  int m_port = 0;
  int m_timeout_ms = 5000;
  int m_family = AF_INET;
  volatile int m_fd = -1;
  SSL* m_ssl = nullptr;
  void* m_mutex = nullptr;  // guards TLS reads, writes and shutdown, and sends
};

}  // namespace

CRtspTransport* rtsp_tcp_transport_create(const RTSP_TRANSPORT_ARGS* args) {
  if (!args) return nullptr;
  return new (std::nothrow) CRtspTcpTransport(args);
}

void rtsp_set_tunnel_factory(RtspTransportFactory http_factory, RtspTransportFactory ws_factory) {
  g_http_factory = http_factory;
  g_ws_factory = ws_factory;
}

RtspTransportFactory rtsp_get_http_factory() { return g_http_factory; }
RtspTransportFactory rtsp_get_ws_factory() { return g_ws_factory; }
