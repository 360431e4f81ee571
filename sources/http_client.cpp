// HTTP client connection: sending, and assembling one response (header
// block plus body) from what the server sends.
#include "sources/http_client.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

// A TLS read that brought no application data (e.g. a session ticket).
constexpr int RX_AGAIN = -2;

// Offset just past the end of the header block (CR LF CR LF or LF LF), or 0.
int find_header_end(const char* buf, int len) {
  // The scan starts at the beginning on each call, so an end mark split between two reads is still
  // found.
  for (int i = 0; i + 1 < len; i++) {
    if (buf[i] == '\n' && buf[i + 1] == '\n') return i + 2;
    if (i + 3 < len && buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') return i + 4;
  }
  return 0;
}

// Depends on the numeric order of the constants: a type placed between CTT_SDP and CTT_XML would
// be logged as text.
bool is_text_type(uint32_t type) { return (type >= CTT_SDP && type <= CTT_XML) || type == CTT_JSON; }

// Responses whose header block ends them (RFC 9112 section 6.3).
bool has_no_body(const HTTPMSG* msg) {
  uint32_t status = msg->msg_sub_type;
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Returns the byte count, 0 when the peer closed in order, RX_AGAIN, or another negative value on
// error. Over TLS only a proper close alert gives 0, so a connection that breaks off is not taken
// for the end of a close-delimited body.
int read_some(HTTP_CLIENT* cln, char* dst, int size) {
  if (cln->flags & HTTP_CLIENT_F_TLS) {
    // Sending takes the same lock, as one SSL object must not be used by two threads at once.
    SysLock lock(cln->ssl_mutex);
    if (!cln->ssl) return -1;
    int n = SSL_read(cln->ssl, dst, size);
    if (n > 0) return n;
    int err = SSL_get_error(cln->ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return RX_AGAIN;
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  for (;;) {
    ssize_t n = recv(cln->cfd, dst, (size_t)size, 0);
    if (n < 0 && errno == EINTR) continue;
    return (int)n;
  }
}

// mlen counts data bytes only. The receive code puts a NUL at index rcv_dlen, which can equal
// mlen, so the buffer needs one byte more than that. A heap buffer is not freed here; the caller
// has to do it first.
void reset_rx(HTTP_CLIENT* cln) {
  cln->p_rbuf = cln->rbuf;
  cln->mlen = HTTP_CLIENT_RBUF_SIZE;
  cln->rcv_dlen = 0;
  cln->hdr_len = 0;
  cln->ctt_len = 0;
}

// Drops the complete response kept from before; bytes received after it
// begin the next one.
void start_next_response(HTTP_CLIENT* cln) {
  int extra = 0;
  // Must run before the message and the buffer are released: the lookup needs rx_msg, and rest
  // points into the receive buffer that is reset below.
  const char* rest = http_cln_extra_data(cln, &extra);
  char keep[HTTP_CLIENT_RBUF_SIZE];
  if (extra > HTTP_CLIENT_RBUF_SIZE) extra = HTTP_CLIENT_RBUF_SIZE;
  if (extra > 0) memcpy(keep, rest, (size_t)extra);
  http_free_msg(cln->rx_msg);
  cln->rx_msg = nullptr;
  free(cln->dyn_rbuf);
  cln->dyn_rbuf = nullptr;
  reset_rx(cln);
  memcpy(cln->rbuf, keep, (size_t)extra);
  cln->rcv_dlen = extra;
  cln->rbuf[extra] = '\0';
}

// Parses the header block into a fresh message of size bytes.
HTTPMSG* parse_header(HTTP_CLIENT* cln, int size, const char* mismatch_fmt) {
  // size must be at least hdr_len + 1. Parsing works on a copy, so the received bytes stay as they
  // are and the header can be parsed again later.
  HTTPMSG* msg = http_get_msg_buf(size);
  if (!msg) {
    log_print(HT_LOG_ERR, "%s, get msg buf failed\r\n", "http_cln_rx");
    return nullptr;
  }
  memcpy(msg->msg_buf, cln->p_rbuf, (size_t)cln->hdr_len);
  msg->msg_buf[cln->hdr_len] = '\0';
  int parsed = http_msg_parse_part1(msg->msg_buf, cln->hdr_len, msg);
  if (parsed != cln->hdr_len) {
    log_print(HT_LOG_ERR, mismatch_fmt, "http_cln_rx", parsed, cln->hdr_len);
    http_free_msg(msg);
    return nullptr;
  }
  return msg;
}

// Header block found: parse it and work out how long the body is.
int on_header(HTTP_CLIENT* cln, HTTPMSG** taken) {
  // This message has room for the header alone. It serves to learn the length and type, and is
  // kept only if no body follows.
  HTTPMSG* msg = parse_header(cln, cln->hdr_len + 1, "%s, http_msg_parse_part1=%d, http_pkt_len=%d!!!\r\n");
  if (!msg) return 0;
  log_print(HT_LOG_DBG, "RX from %s << %s\r\n", cln->host, msg->msg_buf);
  cln->ctt_len = msg->ctt_len;
  // Checked first, because a 304 may name the length of a body that it does not carry.
  if (has_no_body(msg)) {
    cln->ctt_len = 0;
  } else if (cln->ctt_len == 0 && (msg->ctt_type == CTT_JPG || cln->rcv_dlen > cln->hdr_len)) {
    cln->ctt_len = HTTP_CLIENT_CLOSE_DELIMITED;
  }
  // Must come before the length is cast to int and added to hdr_len. The close-delimited mark
  // passes this check too, so it has to stay within HTTP_CLIENT_MAX_RESPONSE.
  if (cln->ctt_len > HTTP_CLIENT_MAX_RESPONSE) {
    log_print(HT_LOG_ERR, "%s, content length %u too large\r\n", "http_cln_rx", cln->ctt_len);
    http_free_msg(msg);
    return 0;
  }
  *taken = msg;
  return 1;
}

// Moves the received bytes into a heap buffer that holds the whole response.
int grow_buffer(HTTP_CLIENT* cln) {
  int need = cln->hdr_len + (int)cln->ctt_len;
  char* buf = (char*)malloc((size_t)need + 1);
  if (!buf) {
    log_print(HT_LOG_ERR, "%s, malloc failed\r\n", "http_cln_rx");
    return 0;
  }
  memcpy(buf, cln->p_rbuf, (size_t)cln->rcv_dlen);
  buf[cln->rcv_dlen] = '\0';
  free(cln->dyn_rbuf);
  cln->dyn_rbuf = buf;
  cln->p_rbuf = buf;
  // The buffer ends exactly where the response does, so later reads cannot take in bytes of the
  // next one.
  cln->mlen = need;
  return 1;
}

// All bytes are in: build the response record with its body.
int complete(HTTP_CLIENT* cln, HTTPMSG* msg) {
  // msg is null when the header was parsed in an earlier call. A header-only message has no room
  // for the body, so both cases parse again into a larger one.
  if (!msg || cln->ctt_len > 0) {
    if (msg) http_free_msg(msg);
    msg = parse_header(cln, cln->hdr_len + (int)cln->ctt_len + 1, "%s, http_msg_parse_part1=%d, hdr_len=%d!!!\r\n");
    if (!msg) return 0;
  }
  if (cln->ctt_len > 0) {
    char* body = msg->msg_buf + cln->hdr_len;
    memcpy(body, cln->p_rbuf + cln->hdr_len, cln->ctt_len);
    body[cln->ctt_len] = '\0';
    if (is_text_type(msg->ctt_type)) log_print(HT_LOG_DBG, "%s\r\n\r\n", body);
    int got = http_msg_parse_part2(body, (int)cln->ctt_len, msg);
    if (got != (int)cln->ctt_len) {
      log_print(HT_LOG_ERR, "%s, http_msg_parse_part2=%d, ctt_len=%d!!!\r\n", "http_cln_rx", got, (int)cln->ctt_len);
      http_free_msg(msg);
      return 0;
    }
  }
  // From here on the client owns the message; a set rx_msg is the sign that a response is
  // complete.
  if (cln->rx_msg) http_free_msg(cln->rx_msg);
  cln->rx_msg = msg;
  return 1;
}

}  // namespace

// A failed TLS write gives 0. A plain send gives -1 if nothing went out, otherwise the count so
// far, so callers must compare the result with len.
int http_cln_tx(HTTP_CLIENT* cln, const char* data, int len) {
  if (!cln || cln->cfd <= 0 || !data || len < 0) return -1;
  if (cln->flags & HTTP_CLIENT_F_TLS) {
    SysLock lock(cln->ssl_mutex);
    if (!cln->ssl) return 0;
    if (len == 0) return 0;
    int n = SSL_write(cln->ssl, data, len);
    return n > 0 ? n : 0;
  }
  int sent = 0;
  while (sent < len) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = send(cln->cfd, data + sent, (size_t)(len - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sent > 0 ? sent : -1;
    sent += (int)n;
  }
  return sent;
}

// Does at most one read per call. 1 means only that the connection is still good: the caller looks
// at rx_msg to see whether the response is complete. 0 means that receiving failed.
int http_cln_rx(HTTP_CLIENT* cln) {
  if (!cln || cln->cfd <= 0) return 0;
  if (cln->rx_msg) start_next_response(cln);
  if (!cln->p_rbuf) reset_rx(cln);
  int room = cln->mlen - cln->rcv_dlen;
  int n = room > 0 ? read_some(cln, cln->p_rbuf + cln->rcv_dlen, room) : 0;
  if (n == RX_AGAIN) return 1;
  if (n < 0) {
    log_print(HT_LOG_ERR, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n", "http_cln_rx", n, cln->rcv_dlen, cln->mlen);
    return 0;
  }
  cln->rcv_dlen += n;
  cln->p_rbuf[cln->rcv_dlen] = '\0';
  if (n == 0) {
    bool close_delimited = cln->hdr_len > 0 && cln->ctt_len == HTTP_CLIENT_CLOSE_DELIMITED;
    if (close_delimited && cln->rcv_dlen < cln->hdr_len + (int)cln->ctt_len) {
      // The close is the normal end here. The mark gives way to the real length before complete
      // copies that many bytes: 5200 received with a 200-byte header leaves 5000.
      cln->ctt_len = (uint32_t)(cln->rcv_dlen - cln->hdr_len);
      return complete(cln, nullptr);
    }
    log_print(HT_LOG_ERR, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n", "http_cln_rx", n, cln->rcv_dlen, cln->mlen);
    return 0;
  }
  if (cln->rcv_dlen <= 15) return 1;
  if (!http_is_msg_start(cln->p_rbuf)) return 0;

  HTTPMSG* msg = nullptr;
  // Runs once per response. Later calls keep hdr_len and ctt_len and leave msg null.
  if (cln->hdr_len == 0) {
    int end = find_header_end(cln->p_rbuf, cln->rcv_dlen);
    if (end == 0) return cln->rcv_dlen < cln->mlen ? 1 : 0;  // a header block beyond the buffer
    cln->hdr_len = end;
    if (!on_header(cln, &msg)) return 0;
  }
  int total = cln->hdr_len + (int)cln->ctt_len;
  // The total exceeds what the buffer can hold, so the body cannot be complete yet and growing is
  // all there is to do in this call.
  if (total > cln->mlen) {
    if (msg) http_free_msg(msg);
    return grow_buffer(cln);
  }
  if (cln->rcv_dlen >= total) return complete(cln, msg);
  if (msg) http_free_msg(msg);
  return 1;
}

int http_cln_rx_timeout(HTTP_CLIENT* cln, int timeout_ms) {
  if (!cln) return 0;
  // Done before the loop, which would otherwise end at once on the previous response.
  if (cln->rx_msg) start_next_response(cln);
  uint64_t deadline = sys_os_get_us() + (uint64_t)(timeout_ms > 0 ? timeout_ms : 0) * 1000;
  while (!cln->rx_msg) {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable, so poll could
    // wait for data that is already here.
    bool pending = (cln->flags & HTTP_CLIENT_F_TLS) && cln->ssl && SSL_pending(cln->ssl) > 0;
    if (!pending) {
      uint64_t now = sys_os_get_us();
      if (now >= deadline) {
        log_print(HT_LOG_ERR, "%s, timeout!!!\r\n", "http_cln_rx_timeout");
        return 0;
      }
      // Rounded up: with 1 microsecond left, poll gets 1 ms rather than 0, which would spin. One
      // wait lasts at most a second, and the deadline covers the whole response, not each read.
      uint64_t left_ms = (deadline - now + 999) / 1000;
      pollfd pfd = {cln->cfd, POLLIN, 0};
      int ret = poll(&pfd, 1, (int)(left_ms < 1000 ? left_ms : 1000));
      if (ret < 0 && errno == EINTR) continue;
      if (ret < 0) {
        log_print(HT_LOG_ERR, "%s, poll failed: %s, sret[%d]!!!\r\n", "http_cln_rx_timeout", strerror(errno), ret);
        return 0;
      }
      if (ret == 0) continue;
    }
    if (!http_cln_rx(cln)) {
      log_print(HT_LOG_ERR, "%s, http_cln_rx failed\r\n", "http_cln_rx_timeout");
      return 0;
    }
  }
  return 1;
}

void http_cln_free(HTTP_CLIENT* cln) {
  if (!cln) return;
  if (cln->ssl) {
    {
      // The inner block releases the lock before the mutex is destroyed. The shutdown comes before
      // the socket is closed because it still sends a close alert. cln itself is not freed.
      SysLock lock(cln->ssl_mutex);
      SSL_shutdown(cln->ssl);
      SSL_free(cln->ssl);
      cln->ssl = nullptr;
    }
  }
  sys_os_destroy_mutex(cln->ssl_mutex);
  cln->ssl_mutex = nullptr;
  if (cln->cfd > 0) close(cln->cfd);
  cln->cfd = 0;
  free(cln->dyn_rbuf);
  cln->dyn_rbuf = nullptr;
  if (cln->rx_msg) http_free_msg(cln->rx_msg);
  cln->rx_msg = nullptr;
  cln->p_rbuf = nullptr;
  cln->rcv_dlen = 0;
  cln->hdr_len = 0;
  cln->ctt_len = 0;
  cln->mlen = 0;
}

// The pointer leads into the receive buffer and holds only until the next receive or free. With a
// 200-byte header, 50 bytes of body and 270 received, it gives 20 bytes from offset 250.
const char* http_cln_extra_data(const HTTP_CLIENT* cln, int* len) {
  *len = 0;
  if (!cln || !cln->rx_msg || !cln->p_rbuf) return nullptr;
  int used = cln->hdr_len + (int)cln->ctt_len;
  if (cln->rcv_dlen <= used) return nullptr;
  *len = cln->rcv_dlen - used;
  return cln->p_rbuf + used;
}
