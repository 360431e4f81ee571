// Sending to a connection, plain or TLS: a bounded queue per connection,
// written without waiting; the receive threads drain it when the socket
// becomes writable.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "http/http_srv_internal.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

// The idle scan's hint that bytes wait (caller holds tx_mutex): a stale
// non-zero value only makes the scan take the send lock.
void note_queue(HTTPCLN* cln) {
  uint64_t since = 0;
  if (!http_txq_empty(&cln->txq)) since = cln->tx_progress_ms ? cln->tx_progress_ms : 1;
  __atomic_store_n(&cln->tx_since_ms, since, __ATOMIC_RELAXED);
}

// Watches for writability while bytes wait (caller holds tx_mutex).
void watch_out(HTTPCLN* cln, int fd) {
  note_queue(cln);
  uint32_t events = EPOLLIN | (http_txq_empty(&cln->txq) ? 0u : uint32_t(EPOLLOUT));
  http_rx_set_events(cln, fd, events);
}

// Wakes the receive thread for a close request: a writable socket reports
// at once (a full one once it drains, or the idle scan finds the request).
// Not shutdown(SHUT_RD): input that still arrives after it, once our FIN is
// out, makes the kernel reset the connection and drop the answers queued.
void wake_for_close(HTTPCLN* cln) {
  int fd = http_cln_socket(cln);
  if (fd > 0) http_rx_set_events(cln, fd, EPOLLIN | EPOLLOUT);
}

int cln_write(HTTPCLN* cln, int fd, const char* data, size_t len) {
  if (!(__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_TLS)) return http_sock_write(nullptr, fd, data, len);
  SysLock lock(cln->ssl_mutex);
  if (!cln->ssl) return -1;
  return http_sock_write(cln->ssl, fd, data, len);
}

// Writes from the queue until the socket would block (tx_mutex held).
// false when the socket or a queued file failed.
bool drain(HTTPCLN* cln, int fd) {
  for (;;) {
    const char* data = nullptr;
    long len = http_txq_front(&cln->txq, &data);
    if (len == 0) return true;
    if (len < 0) return false;
    int n = cln_write(cln, fd, data, size_t(len));
    if (n < 0) return false;
    if (n == 0) return true;
    http_txq_consume(&cln->txq, size_t(n));
    cln->tx_progress_ms = http_now_ms();
  }
}

// The queue would pass its bound: the peer is not reading. Nothing more is
// sent; the connection is closed at once.
int refuse_overflow(HTTPCLN* cln, size_t len) {
  log_print(HT_LOG_WARN, "%s, send queue full (%u + %u bytes), closing the connection\r\n", __func__,
            cln->txq.bytes, unsigned(len));
  http_txq_clear(&cln->txq);
  cln->graceful = 0;
  __atomic_or_fetch(&cln->flags, HTTP_CLN_CLOSE_REQ | HTTP_CLN_ABORT, __ATOMIC_RELAXED);
  wake_for_close(cln);
  return -1;
}

bool handshaking(HTTPCLN* cln) { return (__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_HANDSHAKE) != 0; }

}  // namespace

uint64_t http_now_ms() { return sys_os_get_us() / 1000; }

int http_sock_write(SSL* ssl, int fd, const char* data, size_t len) {
  if (ssl) {
    ERR_clear_error();
    int ret = SSL_write(ssl, data, len > 0x40000000 ? 0x40000000 : int(len));
    if (ret > 0) return ret;
    int err = SSL_get_error(ssl, ret);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return 0;
    ERR_clear_error();
    return -1;
  }
  for (;;) {
    ssize_t ret = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (ret > 0) return int(ret);
    int err = ret < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    char text[128];
    log_print(HT_LOG_ERR, "%s, send failed, tlen[%d,%d],err[%d][%s]!!!\r\n", "http_srv_cln_tx", int(ret), int(len), err,
              http_sock_err_text(err, text, sizeof(text)));
    return -1;
  }
}

int http_srv_cln_tx(HTTPCLN* cln, const char* data, int len) {
  if (!cln || !data || len <= 0) return -1;
  SysLock lock(cln->tx_mutex);
  int fd = http_cln_socket(cln);
  if (fd <= 0) return -1;
  bool was_empty = http_txq_empty(&cln->txq);
  size_t sent = 0;
  while (was_empty && !handshaking(cln) && sent < size_t(len)) {
    int n = cln_write(cln, fd, data + sent, size_t(len) - sent);
    if (n < 0) return -1;
    if (n == 0) break;
    sent += size_t(n);
  }
  if (sent == size_t(len)) return len;
  if (!http_txq_push(&cln->txq, data + sent, size_t(len) - sent)) return refuse_overflow(cln, size_t(len) - sent);
  if (was_empty) cln->tx_progress_ms = http_now_ms();
  watch_out(cln, fd);
  return len;
}

int http_srv_cln_tx_file(HTTPCLN* cln, int fd, int64_t offset, int64_t length) {
  if (!cln || fd < 0) return 0;
  SysLock lock(cln->tx_mutex);
  int sfd = http_cln_socket(cln);
  bool was_empty = http_txq_empty(&cln->txq);
  if (sfd <= 0 || !http_txq_push_file(&cln->txq, fd, offset, length)) {
    if (sfd <= 0) http_txq_push_file(&cln->txq, fd, 0, 0);  // only closes fd
    return sfd <= 0 ? 0 : refuse_overflow(cln, HTTP_TX_FILE_PIECE) + 1;
  }
  if (was_empty) cln->tx_progress_ms = http_now_ms();
  if (was_empty && !handshaking(cln) && !drain(cln, sfd)) {
    http_txq_clear(&cln->txq);
    return 0;
  }
  watch_out(cln, sfd);
  return 1;
}

bool http_cln_flush(HTTPCLN* cln) {
  SysLock lock(cln->tx_mutex);
  int fd = http_cln_socket(cln);
  if (fd <= 0) return true;
  if (!drain(cln, fd)) {
    http_txq_clear(&cln->txq);
    return false;
  }
  watch_out(cln, fd);
  return true;
}

bool http_cln_tx_stalled(HTTPCLN* cln, uint64_t now_ms) {
  SysLock lock(cln->tx_mutex);
  note_queue(cln);
  if (http_txq_empty(&cln->txq) || now_ms - cln->tx_progress_ms <= HTTP_TX_STALL_MS) return false;
  log_print(HT_LOG_WARN, "%s, no send progress for %u ms with %u bytes queued, closing the connection\r\n", __func__,
            unsigned(now_ms - cln->tx_progress_ms), cln->txq.bytes);
  http_txq_clear(&cln->txq);
  return true;
}

void http_cln_close_after_send(HTTPCLN* cln) {
  if (!cln) return;
  SysLock lock(cln->tx_mutex);
  if (!(__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_ABORT)) cln->graceful = 1;
  __atomic_or_fetch(&cln->flags, HTTP_CLN_CLOSE_REQ, __ATOMIC_RELAXED);
  // The receive thread closes; the lingering close sends what is queued.
  wake_for_close(cln);
}

uint32_t http_cln_tx_queued(HTTPCLN* cln) {
  if (!cln) return 0;
  SysLock lock(cln->tx_mutex);
  return cln->txq.bytes;
}
