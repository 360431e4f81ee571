// The RTSP client's HTTP tunnel carrier: GET for what the server sends,
// POST for the requests, one session cookie.
#include "sources/rtsp_http_tunnel.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "runtime/text_util.h"
#include "sources/http_test.h"
#include "sources/rtsp_ws_transport.h"

namespace {

// Carries an RTSP session over two HTTP connections that share a cookie made anew by each open().
// open() sets up the GET connection first, answering a 401 once, and then the POST. After that
// send_msg() writes base64 text to the POST and replaces it when its announced length is used up,
// while wait_readable() and recv_data() take plain bytes from the GET, starting with those that
// arrived behind the HTTP answer. m_mutex keeps sending, interrupt() and close() apart; reading
// from the GET does not take it.
constexpr int kRcvBuf = 1024 * 1024;
// Longest request header that is sent. The buffers hold one byte more for the NUL, so an snprintf
// result of 2047 is whole and 2048 means the text was cut.
constexpr int kRequestMax = 2047;

class CRtspHttpTunnel : public CRtspTransport {
 public:
  explicit CRtspHttpTunnel(const RTSP_TRANSPORT_ARGS* a) {
    memset(&m_get, 0, sizeof(m_get));
    memset(&m_post, 0, sizeof(m_post));
    m_tls = a->tls;
    m_verify = a->tls_verify;
    m_timeout_ms = a->connect_timeout_ms > 0 ? a->connect_timeout_ms : 5000;
    snprintf(m_get.host, sizeof(m_get.host), "%s", a->host ? a->host : "");
    snprintf(m_get.url, sizeof(m_get.url), "%s", a->path && a->path[0] ? a->path : "/");
    m_get.port = (uint32_t)a->port;
    // Copied once host, url and port are set, so both connections go to the same place;
    // credentials are later set on m_get alone.
    m_post = m_get;
    snprintf(m_user, sizeof(m_user), "%s", a->user ? a->user : "");
    snprintf(m_pass, sizeof(m_pass), "%s", a->pass ? a->pass : "");
    m_mutex = sys_os_create_mutex();
  }
  // close() locks m_mutex, so the mutex has to be destroyed last.
  ~CRtspHttpTunnel() override {
    close();
    memset(m_pass, 0, sizeof(m_pass));
    memset(&m_get.auth_info, 0, sizeof(m_get.auth_info));
    sys_os_destroy_mutex(m_mutex);
  }

  int open() override {
    http_tunnel_cookie(m_cookie, sizeof(m_cookie));
    int r = open_get();
    if (r != RTSP_TP_OPEN_OK) {
      close();
      return r;
    }
    if (!open_post()) {
      close();
      return RTSP_TP_OPEN_FAILED;
    }
    return RTSP_TP_OPEN_OK;
  }

  int send_msg(const char* data, int len) override {
    if (len <= 0 || len > RTSP_TUNNEL_REQUEST_MAX) {
      log_print(HT_LOG_ERR, "%s, request of %d bytes does not fit the tunnel\r\n", "rtsp_over_http_tx", len);
      return -1;
    }
    // Base64 turns 3 bytes into 4 characters: the largest request, 3072 bytes, gives 4096, and 8
    // spare bytes leave room for the end.
    char b64[4 * (RTSP_TUNNEL_REQUEST_MAX / 3) + 8];
    int n = base64_encode(reinterpret_cast<const uint8_t*>(data), len, b64, sizeof(b64));
    if (n <= 0) return -1;
    SysLock lock(m_mutex);
    if (m_post.cfd <= 0) return -1;
    // A request is not split over two POSTs. At 4096 characters each, seven requests take 28672 of
    // 32767 and leave 4095, so the eighth opens a new connection.
    if (n > m_post_left) {
      // The POST body is used up: requests go on a new POST, same cookie.
      http_cln_free(&m_post);
      if (!open_post()) return -1;
    }
    if (http_cln_tx(&m_post, b64, n) != n) {
      log_print(HT_LOG_ERR, "%s, http_cln_tx failed\r\n", "rtsp_over_http_tx");
      return -1;
    }
    m_post_left -= n;
    return len;
  }

  int wait_readable(int timeout_ms) override {
    // Bytes already taken off the socket come first, here and in the SSL check below: poll() sees
    // only the socket and could wait although data is at hand.
    if (m_pending_off < m_pending_len) return 1;
    int fd = m_get.cfd;
    if (fd <= 0) return -1;
    if (m_get.ssl) {
      SysLock lock(m_get.ssl_mutex);
      if (m_get.ssl && SSL_pending(m_get.ssl) > 0) return 1;
    }
    pollfd pfd = {fd, POLLIN, 0};
    int ret = poll(&pfd, 1, timeout_ms);
    if (ret < 0) return errno == EINTR ? 0 : -1;
    return ret > 0 ? 1 : 0;
  }

  // What the server sends on the GET connection: RTSP answers and
  // interleaved packets, as on a plain RTSP connection.
  int recv_data(char* buf, int size) override {
    if (m_pending_off < m_pending_len) {
      int n = m_pending_len - m_pending_off < size ? m_pending_len - m_pending_off : size;
      memcpy(buf, m_pending + m_pending_off, (size_t)n);
      m_pending_off += n;
      return n;
    }
    if (m_get.cfd <= 0) return -1;
    if (m_get.ssl) {
      SysLock lock(m_get.ssl_mutex);
      // Tested again under the lock, since ssl may have been cleared while this thread waited for
      // it.
      if (!m_get.ssl) return -1;
      int n = SSL_read(m_get.ssl, buf, size);
      if (n > 0) return n;
      int err = SSL_get_error(m_get.ssl, n);
      // No complete TLS record yet, which is not an error; 0 is kept for an orderly close by the
      // server and -1 for a failure.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return RTSP_TP_AGAIN;
      return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    for (;;) {
      ssize_t n = recv(m_get.cfd, buf, (size_t)size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RTSP_TP_AGAIN;
      return (int)n;
    }
  }

  void interrupt() override {
    SysLock lock(m_mutex);
    // shutdown() ends a poll() or recv() blocked in another thread but keeps the descriptors
    // valid; close() releases them.
    if (m_get.cfd > 0) shutdown(m_get.cfd, SHUT_RDWR);
    if (m_post.cfd > 0) shutdown(m_post.cfd, SHUT_RDWR);
  }

  void close() override {
    SysLock lock(m_mutex);
    http_cln_free(&m_get);
    http_cln_free(&m_post);
    m_pending_len = m_pending_off = 0;
  }

  int family() const override { return m_get.family; }

 private:
  // The GET connection, once more with credentials after a 401.
  int open_get() {
    for (int attempt = 0; attempt < 2; attempt++) {
      // Only the GET asks for the large receive buffer, because the media arrives on it;
      // open_post() passes 0.
      if (!http_tunnel_connect(&m_get, m_timeout_ms, m_tls, m_verify, kRcvBuf)) return RTSP_TP_OPEN_FAILED;
      char auth[1024];
      int auth_len = http_cln_auth_line(&m_get, "GET", auth, sizeof(auth));
      char req[kRequestMax + 1];
      int n = snprintf(req, sizeof(req),
                       "GET %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: Quillmark rtsp client\r\nx-sessioncookie: %s\r\n"
                       "Accept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n%s\r\n",
                       m_get.url, m_get.host, m_get.port, m_cookie, auth_len > 0 ? auth : "");
      // auth and req may hold credentials, so both are wiped after use; log_request() needs req
      // and has to run before that.
      memset(auth, 0, sizeof(auth));
      int sent = n > 0 && n <= kRequestMax ? http_cln_tx(&m_get, req, n) : -1;
      log_request(req);
      memset(req, 0, sizeof(req));
      if (sent != n) {
        log_print(HT_LOG_ERR, "%s, http_cln_tx failed\r\n", "rtsp_over_http_start");
        return RTSP_TP_OPEN_FAILED;
      }
      HTTPMSG* msg = nullptr;
      int got = 0;
      int hdr = http_tunnel_recv_response(&m_get, m_timeout_ms, m_pending, sizeof(m_pending), &got, &msg);
      if (hdr <= 0) {
        log_print(HT_LOG_ERR, "%s, http_cln_rx_timeout failed\r\n", "rtsp_over_http_start");
        return RTSP_TP_OPEN_FAILED;
      }
      // Copied out because msg is freed before these values are tested.
      int status = (int)msg->msg_sub_type;
      uint32_t ctt = msg->ctt_type;
      if (status == 401) {
        // One retry, and only if this attempt carried no credentials and a user name is set;
        // otherwise the 401 is final.
        bool retry = !(m_get.flags & HTTP_CLIENT_F_AUTH) && m_user[0];
        if (retry) {
          // msg is lent to the client for http_cln_set_auth() and taken back before it is freed,
          // so m_get keeps no stale pointer.
          m_get.rx_msg = msg;
          http_cln_set_auth(&m_get, m_user, m_pass);
          m_get.rx_msg = nullptr;
        }
        http_free_msg(msg);
        http_cln_free(&m_get);
        if (retry) continue;
        log_print(HT_LOG_ERR, "%s, the server refused the credentials\r\n", "rtsp_over_http_start");
        return RTSP_TP_OPEN_AUTH_FAILED;
      }
      http_free_msg(msg);
      if (status != 200 || ctt != CTT_RTSP_TUNNELLED) {
        log_print(HT_LOG_ERR, "%s, msg_sub_type=%d, ctt_type=%d\r\n", "rtsp_over_http_start", status, (int)ctt);
        return RTSP_TP_OPEN_FAILED;
      }
      // Bytes after the answer's header already belong to the RTSP stream.
      m_pending_off = hdr;
      // With got = 500 and hdr = 180, recv_data() first hands out the 320 bytes from offset 180.
      m_pending_len = got;
      return RTSP_TP_OPEN_OK;
    }
    return RTSP_TP_OPEN_FAILED;
  }

  // The POST connection: never credentials, a body of base64 requests.
  bool open_post() {
    if (!http_tunnel_connect(&m_post, m_timeout_ms, m_tls, m_verify, 0)) return false;
    char req[kRequestMax + 1];
    int n = snprintf(req, sizeof(req),
                     "POST %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: Quillmark rtsp client\r\nx-sessioncookie: %s\r\n"
                     "Content-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                     "Content-Length: %d\r\n\r\n",
                     m_post.url, m_post.host, m_post.port, m_cookie, RTSP_TUNNEL_POST_BUDGET);
    log_request(req);
    if (n <= 0 || n > kRequestMax || http_cln_tx(&m_post, req, n) != n) {
      log_print(HT_LOG_ERR, "%s, http_cln_tx failed\r\n", "rtsp_over_http_start");
      // Freed here because send_msg() calls this too and does not close() on failure.
      http_cln_free(&m_post);
      return false;
    }
    m_post_left = RTSP_TUNNEL_POST_BUDGET;
    return true;
  }

  static void log_request(const char* req) {
    char shown[kRequestMax + 1];
    http_tunnel_masked_request(req, shown, sizeof(shown));
    log_print(HT_LOG_DBG, "TX >> %s\r\n\r\n", shown);
  }

  HTTP_CLIENT m_get;
  HTTP_CLIENT m_post;
  int m_tls = 0;
  int m_verify = 1;
  int m_timeout_ms = 5000;
  char m_user[64] = "";
  char m_pass[64] = "";
  char m_cookie[32] = "";
  // Base64 characters the current POST may still take; its HTTP header does not count.
  int m_post_left = 0;
  char m_pending[HTTP_TUNNEL_HEADER_MAX];  // the GET answer, then the stream's first bytes
  int m_pending_off = 0;
  int m_pending_len = 0;
  void* m_mutex = nullptr;  // POST writes, shutdown and close
};

}  // namespace

CRtspTransport* rtsp_http_tunnel_create(const RTSP_TRANSPORT_ARGS* args) {
  if (!args) return nullptr;
  return new (std::nothrow) CRtspHttpTunnel(args);
}

void rtsp_http_carriers_register() { rtsp_set_tunnel_factory(rtsp_http_tunnel_create, rtsp_ws_transport_create); }
