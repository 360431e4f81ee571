// Lingering close: when a connection record goes while its socket still has
// queued bytes, or was asked to end after its answers, the socket is kept
// here: the queue drains, the sending side is shut down, and the socket is
// closed when the peer ends too (or after a short wait). A close with unread
// input would otherwise reset the connection and the peer lose its answers.
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "http/http_srv_internal.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

enum : int { kFree = 0, kDrain = 1, kFin = 2 };

struct HTTP_LINGER {
  int phase;
  int fd;
  SSL* ssl;
  HTTP_TXQ q;
  uint64_t progress_ms;  // drain: last progress; fin: when it began
};

namespace {

void set_events(HTTPSRV* srv, uint32_t slot, HTTP_LINGER* l, uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = HTTP_RX_LINGER | (uint64_t(slot) << 32) | uint32_t(l->fd);
  epoll_ctl(srv->rx_epfd[0], op, l->fd, &ev);
}

// Ends a lingering socket and gives its slot back (linger_mutex held).
void finish(HTTPSRV* srv, HTTP_LINGER* l) {
  if (srv->rx_epfd) epoll_ctl(srv->rx_epfd[0], EPOLL_CTL_DEL, l->fd, nullptr);
  SSL_free(l->ssl);
  http_txq_clear(&l->q);
  close(l->fd);
  memset(l, 0, sizeof(*l));
  if (srv->linger_free && srv->linger_free_num < srv->linger_num) {
    srv->linger_free[srv->linger_free_num++] = uint32_t(l - srv->linger);
  }
}

void start_fin(HTTPSRV* srv, uint32_t slot, HTTP_LINGER* l) {
  if (l->ssl) SSL_shutdown(l->ssl);  // close_notify, never waits
  shutdown(l->fd, SHUT_WR);
  l->phase = kFin;
  l->progress_ms = http_now_ms();
  set_events(srv, slot, l, EPOLLIN, EPOLL_CTL_MOD);
}

// Sends what it can; false when the socket failed.
bool drain(HTTP_LINGER* l) {
  for (;;) {
    const char* data = nullptr;
    long len = http_txq_front(&l->q, &data);
    if (len <= 0) return len == 0;
    int n = http_sock_write(l->ssl, l->fd, data, size_t(len));
    if (n < 0) return false;
    if (n == 0) return true;
    http_txq_consume(&l->q, size_t(n));
    l->progress_ms = http_now_ms();
  }
}

// Reads and drops what the peer still sends; true once it has ended.
bool peer_ended(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

}  // namespace

bool http_linger_init(HTTPSRV* srv) {
  srv->linger_num = srv->max_cln;
  srv->linger = static_cast<HTTP_LINGER*>(calloc(srv->linger_num, sizeof(HTTP_LINGER)));
  srv->linger_free = static_cast<uint32_t*>(calloc(srv->linger_num, sizeof(uint32_t)));
  srv->linger_mutex = sys_os_create_mutex();
  if (!srv->linger || !srv->linger_free || !srv->linger_mutex) return false;
  // Slot 0 on top: taken first, as the scan for a free slot did.
  for (uint32_t i = 0; i < srv->linger_num; i++) srv->linger_free[i] = srv->linger_num - 1 - i;
  srv->linger_free_num = srv->linger_num;
  return true;
}

void http_linger_deinit(HTTPSRV* srv) {
  if (srv->linger) {
    SysLock lock(srv->linger_mutex);
    for (uint32_t i = 0; i < srv->linger_num; i++) {
      if (srv->linger[i].phase != kFree) finish(srv, &srv->linger[i]);
    }
  }
  free(srv->linger);
  srv->linger = nullptr;
  free(srv->linger_free);
  srv->linger_free = nullptr;
  srv->linger_free_num = 0;
  srv->linger_num = 0;
  sys_os_destroy_mutex(srv->linger_mutex);
  srv->linger_mutex = nullptr;
}

bool http_linger_add(HTTPSRV* srv, int fd, SSL* ssl, HTTP_TXQ* q) {
  if (!srv->linger || !http_srv_running(srv)) return false;
  SysLock lock(srv->linger_mutex);
  while (srv->linger_free_num > 0) {
    uint32_t slot = srv->linger_free[--srv->linger_free_num];
    HTTP_LINGER* l = &srv->linger[slot];
    if (l->phase != kFree) continue;
    l->fd = fd;
    l->ssl = ssl;
    l->q = *q;
    memset(q, 0, sizeof(*q));
    l->progress_ms = http_now_ms();
    l->phase = kDrain;
    // The receive thread drains as the socket takes bytes; with nothing to
    // send the sending side is shut down at once.
    set_events(srv, slot, l, EPOLLOUT, EPOLL_CTL_ADD);
    if (http_txq_empty(&l->q)) start_fin(srv, slot, l);
    return true;
  }
  log_print(HT_LOG_WARN, "%s, no slot for a lingering close\r\n", __func__);
  return false;
}

void http_linger_event(HTTPSRV* srv, uint32_t slot, int fd, uint32_t events) {
  SysLock lock(srv->linger_mutex);
  if (!srv->linger || slot >= srv->linger_num) return;
  HTTP_LINGER* l = &srv->linger[slot];
  if (l->phase == kFree || l->fd != fd) return;
  if (l->phase == kDrain) {
    if ((events & EPOLLERR) || !drain(l)) {
      finish(srv, l);
    } else if (http_txq_empty(&l->q)) {
      start_fin(srv, slot, l);
    }
    return;
  }
  if (peer_ended(fd)) finish(srv, l);
}

void http_linger_scan(HTTPSRV* srv, uint64_t now_ms) {
  if (!srv->linger) return;
  SysLock lock(srv->linger_mutex);
  for (uint32_t i = 0; i < srv->linger_num; i++) {
    HTTP_LINGER* l = &srv->linger[i];
    if (l->phase == kDrain && now_ms - l->progress_ms > HTTP_TX_STALL_MS) finish(srv, l);
    if (l->phase == kFin && now_ms - l->progress_ms > HTTP_LINGER_FIN_MS) finish(srv, l);
  }
}
