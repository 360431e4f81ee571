// The RTSP client's WebSocket carrier: the upgrade (its answer checked
// against our key), requests as masked binary frames, pongs to pings.
#include "sources/rtsp_ws_transport.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "http/http_parse.h"
#include "runtime/digest.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "runtime/text_util.h"
#include "sources/http_test.h"

namespace {

// Carries RTSP inside a WebSocket connection. open() connects, sends the HTTP upgrade and checks
// the answer, with a second attempt when a 401 can be met with credentials. After that send_msg()
// wraps each request in a frame, while recv_data() moves socket bytes into m_reader and takes the
// RTSP bytes out, answering pings on the way. m_mutex covers frame writes, shutdown and close;
// reads from TLS take the connection's own ssl_mutex instead.
constexpr int kRcvBuf = 1024 * 1024;
constexpr int kRequestMax = 2047;
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

class CRtspWsTransport : public CRtspTransport {
 public:
  explicit CRtspWsTransport(const RTSP_TRANSPORT_ARGS* a) {
    memset(&m_cln, 0, sizeof(m_cln));
    m_tls = a->tls;
    m_verify = a->tls_verify;
    m_timeout_ms = a->connect_timeout_ms > 0 ? a->connect_timeout_ms : 5000;
    snprintf(m_cln.host, sizeof(m_cln.host), "%s", a->host ? a->host : "");
    snprintf(m_cln.url, sizeof(m_cln.url), "%s", a->path && a->path[0] ? a->path : "/");
    m_cln.port = (uint32_t)a->port;
    snprintf(m_user, sizeof(m_user), "%s", a->user ? a->user : "");
    snprintf(m_pass, sizeof(m_pass), "%s", a->pass ? a->pass : "");
    m_mutex = sys_os_create_mutex();
  }
  ~CRtspWsTransport() override {
    close();
    memset(m_pass, 0, sizeof(m_pass));
    memset(&m_cln.auth_info, 0, sizeof(m_cln.auth_info));
    sys_os_destroy_mutex(m_mutex);
  }

  int open() override {
    if (!m_reader.init()) return RTSP_TP_OPEN_FAILED;
    // kRetry stays inside this loop: after the first attempt it leads to a new connection, after
    // the second the method ends with RTSP_TP_OPEN_FAILED.
    for (int attempt = 0; attempt < 2; attempt++) {
      int r = upgrade();
      if (r == RTSP_TP_OPEN_OK) return r;
      close();
      if (r != kRetry) return r;
    }
    return RTSP_TP_OPEN_FAILED;
  }

  int send_msg(const char* data, int len) override {
    if (len <= 0 || len > RTSP_WS_REQUEST_MAX) return -1;
    return send_frame(WS_OP_BINARY, data, len) ? len : -1;
  }

  int wait_readable(int timeout_ms) override {
    // Frames already in the reader no longer make the socket readable, so poll() alone could sleep
    // on data that is at hand.
    if (m_reader.ready()) return 1;
    int fd = m_cln.cfd;
    if (fd <= 0) return -1;
    if (m_cln.ssl) {
      SysLock lock(m_cln.ssl_mutex);
      // OpenSSL may hold decrypted bytes that poll() cannot see. The pointer is tested again
      // because the first test ran without the lock.
      if (m_cln.ssl && SSL_pending(m_cln.ssl) > 0) return 1;
    }
    pollfd pfd = {fd, POLLIN, 0};
    int ret = poll(&pfd, 1, timeout_ms);
    if (ret < 0) return errno == EINTR ? 0 : -1;
    return ret > 0 ? 1 : 0;
  }

  // Never blocks: bytes are read from the socket only when it has some.
  int recv_data(char* buf, int size) override {
    // Buffered frames go first, and the socket is read at most once per call. If that read
    // completes no data frame, the result is RTSP_TP_AGAIN; 0 is kept for the end of the session,
    // by a close frame or by the peer ending the connection.
    int n = m_reader.take(buf, size, on_ping, this);
    if (n == 0) {
      if (!socket_readable()) return RTSP_TP_AGAIN;
      int room = 0;
      char* dst = m_reader.space(&room);
      int got = read_some(dst, room);
      if (got <= 0) return got;
      m_reader.commit(got);
      n = m_reader.take(buf, size, on_ping, this);
    }
    if (n == CRtspWsReader::RX_CLOSED) return 0;
    if (n < 0) return -1;
    return n > 0 ? n : RTSP_TP_AGAIN;
  }

  void interrupt() override {
    SysLock lock(m_mutex);
    // shutdown() wakes a thread blocked in poll() on this socket but keeps the descriptor open, so
    // its number cannot be reused under that thread.
    if (m_cln.cfd > 0) shutdown(m_cln.cfd, SHUT_RDWR);
  }

  void close() override {
    SysLock lock(m_mutex);
    http_cln_free(&m_cln);
  }

  int family() const override { return m_cln.family; }

 private:
  static constexpr int kRetry = 100;

  // One upgrade: OK, FAILED, AUTH_FAILED, or kRetry after a first 401.
  int upgrade() {
    const char* fn = "rtsp_over_ws_start";
    if (!http_tunnel_connect(&m_cln, m_timeout_ms, m_tls, m_verify, kRcvBuf)) return RTSP_TP_OPEN_FAILED;
    uint8_t nonce[16];
    if (getrandom(nonce, sizeof(nonce), 0) != (ssize_t)sizeof(nonce)) {
      log_print(HT_LOG_ERR, "%s, no random key\r\n", fn);
      return RTSP_TP_OPEN_FAILED;
    }
    char key[32];
    // 16 bytes give 24 base64 characters, which fit key with the terminating NUL.
    base64_encode(nonce, sizeof(nonce), key, sizeof(key));
    char auth[1024];
    int auth_len = http_cln_auth_line(&m_cln, "GET", auth, sizeof(auth));
    char req[kRequestMax + 1];
    int n = snprintf(req, sizeof(req),
                     "GET %s HTTP/1.1\r\nHost: %s:%u\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Protocol: %s\r\nSec-WebSocket-Version: %d\r\n%s\r\n",
                     m_cln.url, m_cln.host, m_cln.port, key, RTSP_WS_SUBPROTOCOL, 13, auth_len > 0 ? auth : "");
    memset(auth, 0, sizeof(auth));
    // snprintf() returns the length it needed, so a value above kRequestMax means a cut request,
    // and that is not sent.
    int sent = n > 0 && n <= kRequestMax ? http_cln_tx(&m_cln, req, n) : -1;
    char shown[kRequestMax + 1];
    http_tunnel_masked_request(req, shown, sizeof(shown));
    memset(req, 0, sizeof(req));
    log_print(HT_LOG_DBG, "TX >> %s\r\n\r\n", shown);
    if (sent != n) {
      log_print(HT_LOG_ERR, "%s, http_cln_tx failed\r\n", fn);
      return RTSP_TP_OPEN_FAILED;
    }
    char buf[HTTP_TUNNEL_HEADER_MAX];
    int got = 0;
    HTTPMSG* msg = nullptr;
    int hdr = http_tunnel_recv_response(&m_cln, m_timeout_ms, buf, sizeof(buf), &got, &msg);
    if (hdr <= 0) {
      log_print(HT_LOG_ERR, "%s, http_cln_rx_timeout failed\r\n", fn);
      return RTSP_TP_OPEN_FAILED;
    }
    int r = check_answer(msg, key);
    http_free_msg(msg);
    if (r != RTSP_TP_OPEN_OK) return r;
    // Frames that came with the answer.
    int room = 0;
    char* dst = m_reader.space(&room);
    // If got is 300 and the header took 180, the other 120 bytes already belong to frames; left in
    // buf they would be lost and the reader could start in mid-frame.
    int extra = got - hdr < room ? got - hdr : room;
    memcpy(dst, buf + hdr, (size_t)extra);
    m_reader.commit(extra);
    return RTSP_TP_OPEN_OK;
  }

  int check_answer(HTTPMSG* msg, const char* key) {
    const char* fn = "rtsp_over_ws_start";
    int status = (int)msg->msg_sub_type;
    if (status == 401) {
      // Only a 401 with a user name at hand is worth a retry; once the client carries
      // HTTP_CLIENT_F_AUTH, another 401 is final.
      if (!(m_cln.flags & HTTP_CLIENT_F_AUTH) && m_user[0]) {
        // Lent for this call only: upgrade() frees msg afterwards, and rx_msg would be left
        // dangling.
        m_cln.rx_msg = msg;
        http_cln_set_auth(&m_cln, m_user, m_pass);
        m_cln.rx_msg = nullptr;
        return kRetry;
      }
      log_print(HT_LOG_ERR, "%s, the server refused the credentials\r\n", fn);
      return RTSP_TP_OPEN_AUTH_FAILED;
    }
    if (status != 101) {
      log_print(HT_LOG_ERR, "%s, msg_sub_type=%d, ctt_type=%d\r\n", fn, status, (int)msg->ctt_type);
      return RTSP_TP_OPEN_FAILED;
    }
    char want[64];
    rtsp_ws_accept_value(key, want, sizeof(want));
    HDRV* accept = http_get_headline(msg, "Sec-WebSocket-Accept");
    if (!accept || !accept->value_string || strcmp(accept->value_string, want) != 0) {
      log_print(HT_LOG_ERR, "%s, Sec-WebSocket-Accept does not answer our key\r\n", fn);
      return RTSP_TP_OPEN_FAILED;
    }
    HDRV* proto = http_get_headline(msg, "Sec-WebSocket-Protocol");
    if (proto && proto->value_string && strcasecmp(proto->value_string, RTSP_WS_SUBPROTOCOL) != 0) {
      log_print(HT_LOG_ERR, "%s, subprotocol %s was not asked for\r\n", fn, proto->value_string);
      return RTSP_TP_OPEN_FAILED;
    }
    return RTSP_TP_OPEN_OK;
  }

  // Masked frame of one payload; writes are serialized (requests from the
  // owner's thread, pongs from the receive thread).
  bool send_frame(int opcode, const char* data, int len) {
    char frame[WS_MAX_HEADER + RTSP_WS_REQUEST_MAX];
    // The payload sits behind room for the longest header, and the header ends right before it, so
    // both go out in one write. A masked 300-byte request has an 8-byte header: 308 bytes from
    // payload - 8.
    char* payload = frame + WS_MAX_HEADER;
    memcpy(payload, data, (size_t)len);
    int h = ws_encode_data(payload, (uint32_t)len, opcode, 1);
    if (h <= 0) return false;
    SysLock lock(m_mutex);
    int total = h + len;
    int sent = m_cln.cfd > 0 ? http_cln_tx(&m_cln, payload - h, total) : -1;
    if (sent != total) {
      log_print(HT_LOG_ERR, "%s, message send failed. slen=%d\r\n", "rtsp_ws_send_msg", sent);
      return false;
    }
    return true;
  }

  static void on_ping(const uint8_t* payload, int len, void* user) {
    static_cast<CRtspWsTransport*>(user)->send_frame(WS_OP_PONG, reinterpret_cast<const char*>(payload), len);
  }

  bool socket_readable() {
    if (m_cln.cfd <= 0) return true;  // read_some reports the end
    if (m_cln.ssl) {
      SysLock lock(m_cln.ssl_mutex);
      if (m_cln.ssl && SSL_pending(m_cln.ssl) > 0) return true;
    }
    pollfd pfd = {m_cln.cfd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0;
  }

  int read_some(char* dst, int size) {
    // A recv() of zero bytes would return 0 and look like the server ending the connection, so a
    // full buffer is reported as an error.
    if (!dst || size <= 0) {
      log_print(HT_LOG_ERR, "%s, ret = %d, err = %s\r\n", "rtsp_over_ws_rx", 0, "receive buffer full");
      return -1;
    }
    if (m_cln.cfd <= 0) return -1;
    if (m_cln.ssl) {
      SysLock lock(m_cln.ssl_mutex);
      if (!m_cln.ssl) return -1;
      int n = SSL_read(m_cln.ssl, dst, size);
      if (n > 0) return n;
      int err = SSL_get_error(m_cln.ssl, n);
      // An incomplete TLS record makes the socket readable without yielding data; that is no
      // error. SSL_ERROR_ZERO_RETURN is the peer's orderly TLS shutdown and maps to 0, the value
      // recv() gives at the end.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return RTSP_TP_AGAIN;
      return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    for (;;) {
      ssize_t n = recv(m_cln.cfd, dst, (size_t)size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RTSP_TP_AGAIN;
      if (n < 0) log_print(HT_LOG_ERR, "%s, ret = %d, err = %s\r\n", "rtsp_over_ws_rx", (int)n, strerror(errno));
      return (int)n;
    }
  }

  HTTP_CLIENT m_cln;
  int m_tls = 0;
  int m_verify = 1;
  int m_timeout_ms = 5000;
  char m_user[64] = "";
  char m_pass[64] = "";
  CRtspWsReader m_reader;
  void* m_mutex = nullptr;  // frames out, shutdown and close
};

}  // namespace

void rtsp_ws_accept_value(const char* key, char* out, int size) {
  SHA1_CTX_H ctx;
  sha1_init(&ctx);
  // The key goes in as its base64 text, not decoded; the 20-byte digest then gives 28 characters
  // and the NUL.
  sha1_update(&ctx, key, strlen(key));
  sha1_update(&ctx, kGuid, strlen(kGuid));
  uint8_t digest[20];
  sha1_final(&ctx, digest);
  if (base64_encode(digest, sizeof(digest), out, size) <= 0 && size > 0) out[0] = '\0';
}

// Only builds the object, nullptr when memory is short; the connection is made by open(), and the
// caller owns the result.
CRtspTransport* rtsp_ws_transport_create(const RTSP_TRANSPORT_ARGS* args) {
  if (!args) return nullptr;
  return new (std::nothrow) CRtspWsTransport(args);
}
