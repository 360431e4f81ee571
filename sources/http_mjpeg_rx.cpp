// HTTP MJPEG client: connection, the GET request, the response header (401
// handling, multipart check) and the body through the chunked decoder and
// the multipart reader.
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/http_msg.h"
#include "http/http_parse.h"
#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/http_mjpeg.h"

namespace {

// Applies to the TCP connect and to the TLS handshake separately, so both together can take up to
// 20 seconds.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kRequestMax = 1023;
// A TLS record carries at most 16384 bytes of plain data, so one read can take a whole record.
constexpr int kReadSize = 16384;
// A TLS read that brought no application data.
constexpr int kRxAgain = -100;

// Offset just past the header block (CR LF CR LF or LF LF), or 0.
int find_header_end(const char* buf, int len) {
  // For "A\r\n\r\n" the match is at i = 1 and the result 5, the offset of the first body byte. A
  // match gives at least 2, which leaves 0 free for "not found".
  for (int i = 0; i + 1 < len; i++) {
    if (buf[i] == '\n' && buf[i + 1] == '\n') return i + 2;
    if (i + 3 < len && buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') return i + 4;
  }
  return 0;
}

bool has_token(const char* value, const char* token) {
  size_t n = strlen(token);
  // Matches anywhere in the value and in any case: "gzip, Chunked" contains "chunked" at offset 6.
  // Near the end strncasecmp stops at the NUL, so nothing behind the value is read.
  for (const char* p = value; *p; p++)
    if (strncasecmp(p, token, n) == 0) return true;
  return false;
}

// The request as logged: no credentials, and no query (cameras often take
// user and password there).
void loggable_request(const char* path, const char* host_hdr, char* out, int size) {
  const char* q = strchr(path, '?');
  int plen = q ? (int)(q - path) : (int)strlen(path);
  snprintf(out, (size_t)size, "GET %.*s%s HTTP/1.1\r\nHost: %s\r\n...", plen, path, q ? "?***" : "", host_hdr);
}

}  // namespace

int CHttpMjpeg::mjpeg_conn() {
  const char* fn = "CHttpMjpeg::mjpeg_conn";
  HT_ADDR addr;
  if (!get_address_by_name(m_cln.host, 0, &addr)) {
    log_print(HT_LOG_ERR, "%s, get_address_by_name %s failed\r\n", fn, m_cln.host);
    return 0;
  }
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  // The lookup was made with port 0, so the port is put in here, in network byte order, for
  // whichever family was found.
  if (addr.ipv4) {
    addr.addr4.sin_port = htons((uint16_t)m_cln.port);
    memcpy(&ss, &addr.addr4, sizeof(addr.addr4));
    m_cln.family = AF_INET;
  } else {
    addr.addr6.sin6_port = htons((uint16_t)m_cln.port);
    memcpy(&ss, &addr.addr6, sizeof(addr.addr6));
    m_cln.family = AF_INET6;
  }
  int fd = tcp_connect_timeout((const sockaddr*)&ss, kConnectTimeoutMs);
  // 0 counts as a failure too, because a cfd of 0 means "no socket" in HTTP_CLIENT.
  if (fd <= 0) {
    log_print(HT_LOG_ERR, "%s, tcp_connect_timeout\r\n", fn);
    return 0;
  }
  {
    SysLock lock(m_conn_mutex);
    // mjpeg_close may have run during the lookup or connect, when there was no socket to shut
    // down. m_cln does not own fd yet, so it is closed right here.
    if (!__atomic_load_n(&m_running, __ATOMIC_ACQUIRE)) {
      close(fd);
      return 0;
    }
    m_cln.cfd = fd;
  }
  // After a failed handshake the socket stays in m_cln; drop_connection releases it at the next
  // close or start.
  if (m_url_parts.tls && !http_cln_ssl_conn(&m_cln, kConnectTimeoutMs)) return 0;
  return send_request();
}

int CHttpMjpeg::send_request() {
  char host_hdr[MJPEG_HOST_LEN + 16];
  // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart: "::1"
  // with port 80 becomes "[::1]:80".
  bool v6 = strchr(m_cln.host, ':') != nullptr;
  snprintf(host_hdr, sizeof(host_hdr), v6 ? "[%s]:%u" : "%s:%u", m_cln.host, m_cln.port);
  char auth[1024];
  // The first request goes out without credentials, since HTTP_CLIENT_F_AUTH is set only by a 401
  // answer.
  int auth_len = http_cln_auth_line(&m_cln, "GET", auth, sizeof(auth));
  char req[kRequestMax + 1];
  // The authorization line brings its own CR LF, so the final one in the format is the blank line
  // that ends the header either way.
  int n = snprintf(req, sizeof(req),
                   "GET %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\nUser-Agent: quillmark/1.0\r\nRange: bytes=0-\r\n%s\r\n",
                   m_cln.url, host_hdr, auth_len > 0 ? auth : "");
  memset(auth, 0, sizeof(auth));
  // snprintf returns the length the full text would have had, so 1024 or more means the request
  // was cut and must not be sent.
  if (n <= 0 || n > kRequestMax) {
    log_print(HT_LOG_ERR, "%s, request too long\r\n", "CHttpMjpeg::mjpeg_conn");
    return 0;
  }
  char shown[512];
  loggable_request(m_cln.url, host_hdr, shown, sizeof(shown));
  log_print(HT_LOG_DBG, "TX >> %s%s\r\n", shown, auth_len > 0 ? " (with credentials)" : "");
  int sent = http_cln_tx(&m_cln, req, n);
  memset(req, 0, sizeof(req));
  return sent == n ? 1 : 0;
}

int CHttpMjpeg::read_some(char* dst, int size) {
  if (m_cln.ssl) {
    SysLock lock(m_cln.ssl_mutex);
    int n = SSL_read(m_cln.ssl, dst, size);
    if (n > 0) return n;
    // SSL_get_error has to follow its SSL_read on the same thread with no other TLS call between,
    // hence still under the mutex.
    int err = SSL_get_error(m_cln.ssl, n);
    // The socket can be readable for a partial record or a handshake message alone. That is no
    // failure; the receive loop just polls again.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return kRxAgain;
    // An orderly TLS close becomes 0, the same value recv gives when the peer closes.
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  for (;;) {
    ssize_t n = recv(m_cln.cfd, dst, (size_t)size, 0);
    if (n < 0 && errno == EINTR) continue;
    return (int)n;
  }
}

int CHttpMjpeg::on_body(const uint8_t* data, int len, void* user) {
  return static_cast<CHttpMjpeg*>(user)->feed_parts(data, len);
}

int CHttpMjpeg::start_parts(const char* boundary) {
  m_parts.init(boundary, m_max_part, on_part, this);
  // Stored before the notification, so a callback that asks get_video_codec on
  // MJPEG_NOTIFY_CONNECTED already gets the codec.
  __atomic_store_n(&m_multipart_seen, 1, __ATOMIC_RELEASE);
  log_print(HT_LOG_DBG, "%s, multipart, boundary=%s%s\r\n", "CHttpMjpeg::mjpeg_parse_header", boundary,
            m_chunked ? ", chunked" : "");
  notify(MJPEG_NOTIFY_CONNECTED);
  return MJPEG_RX_PROGRESS;
}

// Body bytes after chunk decoding; under another content type, its first
// line must be a boundary line.
int CHttpMjpeg::feed_parts(const uint8_t* data, int len) {
  if (!m_sniffing) return m_parts.feed(data, len);
  int used = 0;
  int found = m_sniff.feed(data, len, &used);
  if (found == MJPEG_SNIFF_MORE) return MJPEG_MP_OK;
  // Either verdict ends the sniffing; after a find, later body bytes go straight to m_parts.
  m_sniffing = 0;
  if (found != MJPEG_SNIFF_FOUND) {
    log_print(HT_LOG_ERR, "%s, content type %s is not multipart/x-mixed-replace\r\n", "CHttpMjpeg::mjpeg_parse_header",
              m_ctype);
    return MJPEG_MP_BAD_STREAM;
  }
  log_print(HT_LOG_INFO, "%s, content type %s, the body is multipart\r\n", "CHttpMjpeg::mjpeg_parse_header", m_ctype);
  start_parts(m_sniff.boundary());
  // The held bytes came first in the stream and must be fed first. If the sniffer used 40 of 1000
  // new bytes, the remaining 960 follow.
  int ret = m_parts.feed(m_sniff.held(), m_sniff.held_len());
  if (ret < 0) return ret;
  return m_parts.feed(data + used, len - used);
}

int CHttpMjpeg::body_bytes(const uint8_t* data, int len) {
  // Happens when the received data ended exactly with the header block.
  if (len <= 0) return MJPEG_RX_PROGRESS;
  int ret;
  if (m_chunked) {
    ret = m_chunks.feed(data, len, on_body, this);
    if (ret == MJPEG_CHUNKED_END) {
      log_print(HT_LOG_INFO, "%s, the server ended the body\r\n", "CHttpMjpeg::mjpeg_rx");
      return MJPEG_RX_CLOSED;
    }
    if (ret == MJPEG_CHUNKED_BAD) log_print(HT_LOG_ERR, "%s, bad chunk\r\n", "CHttpMjpeg::mjpeg_rx");
  } else {
    ret = feed_parts(data, len);
  }
  return ret < 0 ? ret : MJPEG_RX_PROGRESS;
}

// The response's header block is in m_hdr[0, end).
int CHttpMjpeg::on_response_header() {
  const char* fn = "CHttpMjpeg::mjpeg_parse_header";
  int end = find_header_end(m_hdr, m_hdr_len);
  // One byte more than the header block, for the NUL. end is not 0 here, as mjpeg_rx calls this
  // only after finding the header's end.
  HTTPMSG* msg = http_get_msg_buf(end + 1);
  if (!msg) {
    log_print(HT_LOG_ERR, "%s, get msg buf failed\r\n", fn);
    return MJPEG_RX_BAD_STREAM;
  }
  // Parsing works on a copy, so m_hdr keeps the body bytes behind end that mjpeg_rx still has to
  // pass on.
  memcpy(msg->msg_buf, m_hdr, (size_t)end);
  msg->msg_buf[end] = '\0';
  int parsed = http_msg_parse_part1(msg->msg_buf, end, msg);
  if (parsed != end) {
    log_print(HT_LOG_ERR, "%s, http_msg_parse_part1=%d, http_pkt_len=%d!!!\r\n", fn, parsed, end);
    http_free_msg(msg);
    return MJPEG_RX_BAD_STREAM;
  }
  uint32_t status = msg->msg_sub_type;
  if (status == 401) {
    // Read before the flag is set below, so it tells about the request just answered: the first
    // 401 leads to a reconnect, a second one to MJPEG_RX_AUTH_FAILED.
    bool sent = (m_cln.flags & HTTP_CLIENT_F_AUTH) != 0;
    bool have = m_cln.auth_info.auth_name[0] != '\0';
    if (!sent && have) {
      m_cln.auth_mode = digest_find_challenge(msg, &m_cln.auth_info) ? 1 : 0;
      snprintf(m_cln.auth_info.auth_uri, sizeof(m_cln.auth_info.auth_uri), "%s", m_cln.url);
      m_cln.flags |= HTTP_CLIENT_F_AUTH;
    }
    http_free_msg(msg);
    if (sent || !have) {
      log_print(HT_LOG_ERR, "%s, 401 %s\r\n", fn, sent ? "after credentials" : "and no credentials to send");
      return MJPEG_RX_AUTH_FAILED;
    }
    return MJPEG_RX_RECONNECT;
  }
  HDRV* ct = http_get_headline(msg, "Content-Type");
  const char* type = ct && ct->value_string ? ct->value_string : "(none)";
  bool multipart = msg->ctt_type == CTT_MULTIPART && ct && ct->value_string;
  // Under another type a successful answer may still carry parts; its body
  // tells (the boundary is then taken from there).
  if (!multipart && (status < 200 || status > 299)) {
    log_print(HT_LOG_ERR, "%s, status %u, content type %s is not multipart/x-mixed-replace\r\n", fn, status, type);
    http_free_msg(msg);
    return MJPEG_RX_BAD_STREAM;
  }
  char boundary[MJPEG_MAX_BOUNDARY] = "";
  if (multipart) mjpeg_boundary(ct->value_string, boundary, sizeof(boundary));
  // type may point into msg, so it is copied before msg is freed; feed_parts logs it later.
  snprintf(m_ctype, sizeof(m_ctype), "%s", type);
  HDRV* te = http_get_headline(msg, "Transfer-Encoding");
  m_chunked = te && te->value_string && has_token(te->value_string, "chunked");
  http_free_msg(msg);
  m_chunks.reset();
  m_multipart = 1;
  m_sniffing = multipart ? 0 : 1;
  m_sniff.reset();
  // Under another content type MJPEG_NOTIFY_CONNECTED waits until feed_parts has found a boundary
  // in the body.
  return multipart ? start_parts(boundary) : MJPEG_RX_PROGRESS;
}

int CHttpMjpeg::mjpeg_rx() {
  char buf[kReadSize];
  int n = read_some(buf, sizeof(buf));
  if (n == kRxAgain) return MJPEG_RX_MORE;
  if (n <= 0) {
    log_print(HT_LOG_INFO, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n", "CHttpMjpeg::mjpeg_rx", n, m_hdr_len,
              (int)sizeof(buf));
    return MJPEG_RX_CLOSED;
  }
  if (m_multipart) return body_bytes((const uint8_t*)buf, n);

  int room = MJPEG_RESPONSE_HEADER_MAX - m_hdr_len;
  // With 16000 bytes held and 1000 read, room is 384: 384 bytes go to m_hdr and 616 stay in buf
  // for the last call below.
  int take = n < room ? n : room;
  memcpy(m_hdr + m_hdr_len, buf, (size_t)take);
  m_hdr_len += take;
  m_hdr[m_hdr_len] = '\0';
  // Too short to judge the start of the message; the bytes stay in m_hdr and the next read adds to
  // them.
  if (m_hdr_len < 16) return MJPEG_RX_MORE;
  if (!http_is_msg_start(m_hdr)) {
    log_print(HT_LOG_ERR, "%s, not an HTTP response\r\n", "CHttpMjpeg::mjpeg_rx");
    return MJPEG_RX_BAD_STREAM;
  }
  int end = find_header_end(m_hdr, m_hdr_len);
  if (end == 0) {
    // A full buffer without a header end fails here, so room is above 0 whenever another read
    // comes.
    if (m_hdr_len < MJPEG_RESPONSE_HEADER_MAX) return MJPEG_RX_MORE;
    log_print(HT_LOG_ERR, "%s, response header longer than %d bytes\r\n", "CHttpMjpeg::mjpeg_rx",
              MJPEG_RESPONSE_HEADER_MAX);
    return MJPEG_RX_BAD_STREAM;
  }
  int ret = on_response_header();
  // MJPEG_RX_RECONNECT is positive, so a test for negative values would miss it and treat the body
  // of the 401 answer as pictures.
  if (ret != MJPEG_RX_PROGRESS) return ret;
  // Body bytes that came with the header: the rest of m_hdr, then of buf.
  ret = body_bytes((const uint8_t*)m_hdr + end, m_hdr_len - end);
  if (ret < 0) return ret;
  // Empty unless the read overfilled m_hdr. It must come after the rest of m_hdr to keep the
  // stream in order.
  return body_bytes((const uint8_t*)buf + take, n - take);
}
