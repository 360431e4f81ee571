// Reassembly of received bytes into complete messages for one connection.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "http/http_parse.h"
#include "http/http_redact.h"
#include "http/http_srv_internal.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

enum { kDrop = 0, kWait = 1, kNext = 2, kEnding = 3 };

const char k503[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 5\r\n\r\n";

// Answers a request that is not taken and ends the connection once the
// answer has gone out; nothing more of it is read.
int refuse_request(HTTPCLN* cln, HTTPMSG* msg, const char* answer) {
  http_free_msg(msg);
  if (http_srv_cln_tx(cln, answer, int(strlen(answer))) < 0) return kDrop;
  http_cln_close_after_send(cln);
  return kEnding;
}

// A body over the listener's bound is refused before any of it is read.
bool body_too_large(HTTPCLN* cln, const HTTPMSG* msg) {
  const HTTPSRV* srv = cln->p_srv;
  uint32_t most = !srv ? 0 : srv->body_limit ? srv->body_limit(msg) : srv->max_body_len;
  if (most == 0 || msg->ctt_len <= most) return false;
  log_print(HT_LOG_WARN, "%s, body of %u bytes announced, %u taken: 413\r\n", "http_data_rx", msg->ctt_len, most);
  return true;
}

bool is_textual(uint32_t ctt_type) { return (ctt_type >= CTT_SDP && ctt_type <= CTT_XML) || ctt_type == CTT_JSON; }

void use_builtin_buffer(HTTPCLN* cln) {
  cln->p_rbuf = cln->rcv_buf;
  cln->mlen = HTTP_RCV_BUF_SIZE;
  cln->rcv_dlen = 0;
  cln->hdr_len = 0;
  cln->ctt_len = 0;
}

void reset_buffer(HTTPCLN* cln) {
  free(cln->dyn_recv_buf);
  cln->dyn_recv_buf = nullptr;
  cln->p_rbuf = nullptr;
  cln->mlen = 0;
  cln->rcv_dlen = 0;
  cln->hdr_len = 0;
  cln->ctt_len = 0;
}

// A peer's normal close (normal) is no fault; a full buffer or a failure is.
void log_recv(int ret, HTTPCLN* cln, bool normal = false) {
  log_print(normal ? HT_LOG_DBG : HT_LOG_WARN, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n", "http_data_rx", ret,
            cln->rcv_dlen, cln->mlen);
}

// Bytes received into the free part of the current buffer, 0 when nothing
// is there yet, -1 when the connection is gone.
int recv_some(HTTPCLN* cln) {
  int room = cln->mlen - cln->rcv_dlen;
  char* dst = cln->p_rbuf + cln->rcv_dlen;
  if (room <= 0) {
    log_recv(0, cln);
    return -1;
  }
  if (__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_TLS) {
    SysLock lock(cln->ssl_mutex);
    if (!cln->ssl) return -1;
    ERR_clear_error();
    int ret = SSL_read(cln->ssl, dst, room);
    if (ret > 0) return ret;
    int err = SSL_get_error(cln->ssl, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    ERR_clear_error();
    log_recv(ret, cln, err == SSL_ERROR_ZERO_RETURN);
    return -1;
  }
  int fd = http_cln_socket(cln);
  if (fd <= 0) return -1;
  ssize_t ret = recv(fd, dst, size_t(room), 0);
  if (ret > 0) return int(ret);
  if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  log_recv(int(ret), cln, ret == 0);
  return -1;
}

// Offset just past the end of the header section (CR LF CR LF or LF LF), or 0.
int find_header_end(const char* buf, int len) {
  for (int i = 0; i + 1 < len; i++) {
    if (buf[i] == '\n' && buf[i + 1] == '\n') return i + 2;
    if (buf[i] == '\r' && i + 3 < len && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') return i + 4;
  }
  return 0;
}

// Removes the first n bytes; what follows them is kept for the next message.
void consume(HTTPCLN* cln, int n) {
  int rest = cln->rcv_dlen - n;
  const char* from = cln->p_rbuf + n;
  if (rest > int(HTTP_RCV_BUF_SIZE)) rest = int(HTTP_RCV_BUF_SIZE);  // a large buffer never holds more than its message
  memmove(cln->rcv_buf, from, size_t(rest));
  if (cln->p_rbuf != cln->rcv_buf) {
    free(cln->dyn_recv_buf);
    cln->dyn_recv_buf = nullptr;
  }
  cln->p_rbuf = cln->rcv_buf;
  cln->mlen = HTTP_RCV_BUF_SIZE;
  cln->rcv_dlen = rest;
  cln->rcv_buf[rest] = '\0';
  cln->hdr_len = 0;
  cln->ctt_len = 0;
}

// Blank lines in front of a message are ignored.
void skip_blank_lines(HTTPCLN* cln) {
  int n = 0;
  while (n < cln->rcv_dlen && (cln->p_rbuf[n] == '\r' || cln->p_rbuf[n] == '\n')) n++;
  if (n == 0) return;
  memmove(cln->p_rbuf, cln->p_rbuf + n, size_t(cln->rcv_dlen - n) + 1);
  cln->rcv_dlen -= n;
}

// Parses the header section of the pending message into a message with room
// for size bytes; null (logged) on failure. again: the second parse, when
// the body is complete.
HTTPMSG* parse_header(HTTPCLN* cln, int size, bool again) {
  HTTPMSG* msg = http_get_msg_buf(size + 1);
  if (!msg) {
    if (again) log_print(HT_LOG_ERR, "%s, get msg buf failed\r\n", "http_data_rx");
    else log_print(HT_LOG_ERR, "%s, get_msg_buf ret null!!!\r\n", "http_data_rx");
    return nullptr;
  }
  memcpy(msg->msg_buf, cln->p_rbuf, size_t(cln->hdr_len));
  msg->msg_buf[cln->hdr_len] = '\0';
  if (!again && log_get_level() <= HT_LOG_DBG) {
    char shown[HTTP_RCV_BUF_SIZE + 64];
    log_print(HT_LOG_DBG, "RX << %s\r\n", http_redact_headers(msg->msg_buf, shown, sizeof(shown)));
  }
  int ret = http_msg_parse_part1(msg->msg_buf, cln->hdr_len, msg);
  if (ret == cln->hdr_len) return msg;
  if (again) log_print(HT_LOG_ERR, "%s, http_msg_parse_part1=%d, hdr_len=%d!!!\r\n", "http_data_rx", ret, cln->hdr_len);
  else log_print(HT_LOG_ERR, "%s, http_msg_parse_part1=%d, http_pkt_len=%d!!!\r\n", "http_data_rx", ret, cln->hdr_len);
  http_free_msg(msg);
  return nullptr;
}

int deliver(HTTPCLN* cln, HTTPMSG* msg) {
  if (!http_srv_call_msg(cln, msg)) {
    http_free_msg(msg);
    return kDrop;
  }
  return kNext;
}

// Header section just completed: learns the message's size.
int start_message(HTTPCLN* cln, int hdr_len, HTTPMSG** out) {
  cln->hdr_len = hdr_len;
  HTTPMSG* msg = parse_header(cln, hdr_len, false);
  if (!msg) return kDrop;
  uint32_t most = cln->p_srv && cln->p_srv->max_msg_len ? cln->p_srv->max_msg_len : HTTP_MAX_MSG_LEN;
  cln->hdr_time = 0;
  if (!http_cln_take_forwarded(cln, msg)) return refuse_request(cln, msg, k503);
  if (body_too_large(cln, msg)) return refuse_request(cln, msg, HTTP_413_ANSWER);
  if (uint32_t(hdr_len) > most || msg->ctt_len > most - uint32_t(hdr_len)) {
    log_print(HT_LOG_ERR, "%s, content length %u too large!!!\r\n", __func__, msg->ctt_len);
    http_free_msg(msg);
    return kDrop;
  }
  cln->ctt_len = int(msg->ctt_len);
  cln->ctt_type = msg->ctt_type;
  if (msg->keep_alive) __atomic_or_fetch(&cln->flags, HTTP_CLN_KEEPALIVE, __ATOMIC_RELAXED);
  else __atomic_and_fetch(&cln->flags, ~HTTP_CLN_KEEPALIVE, __ATOMIC_RELAXED);

  if (msg->ctt_type == CTT_RTSP_TUNNELLED) {
    // Delivered at once; what follows goes on as raw data or a new message.
    consume(cln, hdr_len);
    return deliver(cln, msg);
  }
  if (cln->ctt_len > 0) {
    // The body is attached when complete, into a buffer with room for it.
    http_free_msg(msg);
    msg = nullptr;
  }
  *out = msg;
  return kWait;
}

int grow_buffer(HTTPCLN* cln, int total) {
  char* big = static_cast<char*>(malloc(size_t(total) + 1));
  if (!big) {
    log_print(HT_LOG_INFO, "%s, malloc failed\r\n", "http_data_rx");
    return kDrop;
  }
  memcpy(big, cln->p_rbuf, size_t(cln->rcv_dlen));
  big[cln->rcv_dlen] = '\0';
  if (cln->dyn_recv_buf) {
    log_print(HT_LOG_INFO, "%s, dyn_recv_buf=%p, mlen=%d!!!\r\n", "http_data_rx", static_cast<void*>(cln->dyn_recv_buf),
              cln->mlen);
    free(cln->dyn_recv_buf);
  }
  cln->dyn_recv_buf = big;
  cln->p_rbuf = big;
  cln->mlen = total;
  return kWait;
}

int finish_message(HTTPCLN* cln, HTTPMSG* msg) {
  int total = cln->hdr_len + cln->ctt_len;
  if (!msg) {
    msg = parse_header(cln, total, true);
    if (!msg) return kDrop;
  }
  if (cln->ctt_len > 0) {
    char* body = msg->msg_buf + cln->hdr_len;
    memcpy(body, cln->p_rbuf + cln->hdr_len, size_t(cln->ctt_len));
    msg->msg_buf[total] = '\0';
    if (is_textual(msg->ctt_type)) log_print(HT_LOG_DBG, "%s\r\n\r\n", body);
    int ret = http_msg_parse_part2(body, cln->ctt_len, msg);
    if (ret != cln->ctt_len) {
      log_print(HT_LOG_WARN, "%s, http_msg_parse_part2=%d, ctt_len=%d!!!\r\n", "http_data_rx", ret, cln->ctt_len);
    }
  }
  consume(cln, total);
  return deliver(cln, msg);
}

// One step on the pending message: kDrop, kWait for more bytes, or kNext
// after a delivery.
int parse_step(HTTPCLN* cln) {
  HTTPMSG* msg = nullptr;
  if (cln->hdr_len == 0) {
    int hdr_len = find_header_end(cln->p_rbuf, cln->rcv_dlen);
    if (hdr_len == 0) {
      if (cln->rcv_dlen < cln->mlen) return kWait;
      log_recv(0, cln);  // header section larger than the buffer
      return kDrop;
    }
    int ret = start_message(cln, hdr_len, &msg);
    if (ret == kEnding) return kWait;
    if (ret != kWait) return ret;
  }
  int total = cln->hdr_len + cln->ctt_len;
  if (total > cln->mlen) {
    if (msg) http_free_msg(msg);
    return grow_buffer(cln, total);
  }
  if (cln->rcv_dlen < total) {
    if (msg) http_free_msg(msg);
    return kWait;
  }
  return finish_message(cln, msg);
}

// Delivers every complete message held in the buffer.
int process_buffer(HTTPCLN* cln) {
  for (;;) {
    if (http_cln_detached(cln) || http_cln_socket(cln) <= 0) return 1;
    // Ending after its answers: what the peer sent after that is not read.
    if (__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_CLOSE_REQ) return 1;
    if (__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_RAW) {
      // Switched by the callback: bytes behind the message are raw data.
      if (cln->rcv_dlen > 0) http_srv_call_data(cln, cln->p_rbuf, cln->rcv_dlen);
      reset_buffer(cln);
      return 1;
    }
    if (cln->hdr_len == 0) skip_blank_lines(cln);
    if (cln->rcv_dlen <= 15) return 1;
    if (!http_is_msg_start(cln->p_rbuf)) {
      log_print(HT_LOG_WARN, "%s, not an http message, dlen[%d]\r\n", __func__, cln->rcv_dlen);
      return 0;
    }
    int ret = parse_step(cln);
    if (ret != kNext) return ret;
  }
}

}  // namespace

int http_data_rx(HTTPCLN* cln) {
  if (!cln) return 0;
  if (!cln->p_rbuf) use_builtin_buffer(cln);
  int got = recv_some(cln);
  if (got < 0) return 0;
  if (got == 0) return 1;
  cln->rcv_dlen += got;
  cln->p_rbuf[cln->rcv_dlen] = '\0';
  cln->rx_time = sys_os_get_uptime();

  if (__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_RAW) {
    http_srv_call_data(cln, cln->p_rbuf, cln->rcv_dlen);
    reset_buffer(cln);
    return 1;
  }
  // The header section's time runs from its first byte.
  if (cln->hdr_len == 0 && cln->hdr_time == 0) cln->hdr_time = cln->rx_time ? cln->rx_time : 1;
  return process_buffer(cln);
}
