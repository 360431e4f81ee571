// Receive threads: accepting, the idle checks and reading the connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/http_srv_internal.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

constexpr int kBufSize = 2 * 1024 * 1024;

// An HTTP-mode connection whose peer has been silent too long. Raw-mode
// connections (WebSocket, tunnels) keep their own liveness rules.
bool idle_expired(HTTPSRV* srv, HTTPCLN* cln, uint32_t now) {
  uint32_t flags = __atomic_load_n(&cln->flags, __ATOMIC_RELAXED);
  if (flags & HTTP_CLN_RAW) return false;
  uint32_t silent = now - cln->rx_time;
  if ((flags & HTTP_CLN_KEEPALIVE) && silent > HTTP_IDLE_TIMEOUT_S) return true;
  // A header sent a byte now and then must still be complete in time.
  if (srv->hdr_timeout && cln->hdr_time && now - cln->hdr_time > srv->hdr_timeout) {
    log_print(HT_LOG_INFO, "%s, request header not complete after %u s, closing\r\n", __func__, srv->hdr_timeout);
    return true;
  }
  return srv->req_timeout && silent > srv->req_timeout;
}

bool handshake_expired(HTTPCLN* cln, uint64_t now_ms) {
  if (!(__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_HANDSHAKE)) return false;
  if (now_ms - cln->accept_ms <= HTTP_TLS_HANDSHAKE_MS) return false;
  log_print(HT_LOG_ERR, "%s, SSL_accept failed, %s\r\n", "http_listen_rx", "handshake timed out");
  return true;
}

// Nothing for the scan to do on a raw connection (a WebSocket keeps its own
// liveness rules) that has no bytes waiting and no end asked for: read
// without locks, so that an idle crowd costs the scan almost nothing. Any
// doubt takes the locked path.
bool quiet_raw(HTTPCLN* cln) {
  if (http_cln_socket(cln) <= 0) return true;
  uint32_t flags = __atomic_load_n(&cln->flags, __ATOMIC_RELAXED);
  if (!(flags & HTTP_CLN_RAW) || (flags & (HTTP_CLN_CLOSE_REQ | HTTP_CLN_HANDSHAKE))) return false;
  return __atomic_load_n(&cln->tx_since_ms, __ATOMIC_RELAXED) == 0;
}

// Closes the connections of this thread's share that were silent too long,
// whose handshake or send queue stalled, or whose end was asked for.
void idle_scan(HTTPSRV* srv, uint32_t index) {
  uint32_t now = sys_os_get_uptime();
  uint64_t now_ms = http_now_ms();
  for (uint32_t i = index; i < srv->max_cln; i += srv->rx_num) {
    HTTPCLN* cln = http_cln_by_index(srv, i);
    if (!cln || quiet_raw(cln)) continue;
    if (http_cln_hold(cln)) {
      if (handshake_expired(cln, now_ms)) {
        http_cln_drop_unseen(cln);
      } else if ((__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_CLOSE_REQ) ||
                 idle_expired(srv, cln, now) || http_cln_tx_stalled(cln, now_ms)) {
        http_cln_close_notify(cln);
      }
      http_free_used_cln(srv, cln);
    } else if (http_cln_hold_tx(cln)) {
      // Detached: nobody reads it any more, but its queue must not stall.
      if (http_cln_tx_stalled(cln, now_ms)) http_cln_close_socket(cln);
      http_free_used_cln(srv, cln);
    }
  }
  if (index == 0) http_linger_scan(srv, now_ms);
}

const char k503[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 5\r\n\r\n";

// With the table full, the oldest connection that has not completed a
// request yet makes room, so that peers sending a header byte by byte from
// several addresses cannot hold every slot. True when one was closed.
bool evict_oldest(HTTPSRV* srv) {
  HTTPCLN* victim = nullptr;
  for (uint32_t i = 0; i < srv->max_cln; i++) {
    HTTPCLN* cln = http_cln_by_index(srv, i);
    SysLock lock(cln->mutex);
    uint32_t flags = __atomic_load_n(&cln->flags, __ATOMIC_RELAXED);
    if (cln->use_count <= 0 || http_cln_socket(cln) <= 0) continue;
    if (flags & (HTTP_CLN_RAW | HTTP_CLN_SERVED | HTTP_CLN_DETACHED)) continue;
    if (!victim || cln->accept_ms < victim->accept_ms) victim = cln;
  }
  if (!victim || !http_cln_hold(victim)) return false;
  log_print(HT_LOG_WARN, "%s, connection table full: closing the oldest connection without a request\r\n", __func__);
  if (__atomic_load_n(&victim->flags, __ATOMIC_RELAXED) & HTTP_CLN_HANDSHAKE) {
    http_cln_drop_unseen(victim);
  } else {
    // Nothing was answered on it yet: it is told why, as a refused one is.
    if (!(__atomic_load_n(&srv->flags, __ATOMIC_RELAXED) & HTTP_SRV_HTTPS)) {
      int fd = http_cln_socket(victim);
      if (fd > 0) send(fd, k503, sizeof(k503) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    http_cln_close_notify(victim);
  }
  http_free_used_cln(srv, victim);
  return true;
}

// A connection the server cannot take: a plain listener answers 503 first.
// The socket lingers so that the answer is read rather than reset.
void refuse(HTTPSRV* srv, int cfd) {
  if (!(__atomic_load_n(&srv->flags, __ATOMIC_RELAXED) & HTTP_SRV_HTTPS)) {
    http_sock_write(nullptr, cfd, k503, sizeof(k503) - 1);
    HTTP_TXQ none{};
    if (http_linger_add(srv, cfd, nullptr, &none)) return;
  }
  close(cfd);
}

void cln_rx(HTTPCLN* cln) {
  int ok = http_data_rx(cln);
  // Decrypted bytes already inside the TLS session raise no poll event.
  bool tls = (__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_TLS) != 0;
  while (ok && tls && http_cln_socket(cln) > 0 && !http_cln_detached(cln)) {
    int pending;
    {
      SysLock lock(cln->ssl_mutex);
      pending = cln->ssl ? SSL_pending(cln->ssl) : 0;
    }
    if (pending <= 0) break;
    ok = http_data_rx(cln);
  }
  if (!ok) http_cln_close_notify(cln);
}

// A family other than IPv4 or IPv6 gives an empty host and port 0.
void peer_text(const sockaddr_storage& peer, char* host, size_t size, unsigned* port) {
  host[0] = '\0';
  *port = 0;
  if (peer.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &a->sin_addr, host, socklen_t(size));
    *port = ntohs(a->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &a->sin6_addr, host, socklen_t(size));
    *port = ntohs(a->sin6_port);
  }
}

// A refused buffer size is only logged; the connection goes on with the size the kernel already
// gave it.
void set_buffers(int fd) {
  int size = kBufSize;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
    log_print(HT_LOG_WARN, "%s, setsockopt SO_SNDBUF error!!!\r\n", "http_listen_rx");
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
    log_print(HT_LOG_WARN, "%s, setsockopt SO_RCVBUF error!!!\r\n", "http_listen_rx");
}

bool accept_allowed(HTTPSRV* srv, const sockaddr_storage& peer) {
  http_accept_cb cb;
  void* user;
  {
    SysLock lock(srv->mutex);
    cb = srv->accept_cb;
    user = srv->accept_user;
    if (cb && !srv->parallel_cb) return cb(srv, reinterpret_cast<const sockaddr*>(&peer), user) != 0;
  }
  return !cb || cb(srv, reinterpret_cast<const sockaddr*>(&peer), user) != 0;
}

}  // namespace

bool http_srv_running(HTTPSRV* srv) { return (__atomic_load_n(&srv->flags, __ATOMIC_ACQUIRE) & HTTP_SRV_RUNNING) != 0; }

// Descriptor 0 means "closed" or "not listening" in the server's records, so a real 0 is
// duplicated to 1 or higher. The original 0 is closed even when the duplication fails; other
// values, negative ones included, pass unchanged.
int http_fd_nonzero(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  close(fd);
  return moved < 0 ? -1 : moved;
}

int http_set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

const char* http_sock_err_text(int err, char* buf, size_t size) {
  snprintf(buf, size, "%s", strerror(err));
  return buf;
}

void http_listen_rx(HTTPSRV* srv, int sfd, int family) {
  sockaddr_storage peer{};
  socklen_t plen = sizeof(peer);
  int cfd = accept4(sfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (cfd >= 0) cfd = http_fd_nonzero(cfd);
  if (cfd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;  // peer gone before accept
    char text[128];
    log_print(HT_LOG_ERR, "%s, accept, cfd(%d), %s\r\n", "http_listen_rx", cfd,
              http_sock_err_text(errno, text, sizeof(text)));
    return;
  }

  char host[INET6_ADDRSTRLEN];
  unsigned port;
  peer_text(peer, host, sizeof(host), &port);
  if (!accept_allowed(srv, peer)) {
    log_print(HT_LOG_INFO, "%s, http reject connection!\r\n", "http_listen_rx");
    close(cfd);
    return;
  }
  uint8_t ip[16];
  http_sockaddr_ip(peer, ip);
  // A trusted proxy's connections are counted by the client each request
  // names, once its header section is in.
  bool proxy = http_trusted_has(&srv->trusted, ip);
  if (!proxy && srv->max_cln_per_addr && http_count_client(srv, ip, nullptr) >= srv->max_cln_per_addr) {
    log_print(HT_LOG_WARN, "%s, %s holds %u connections already, refused\r\n", __func__, host, srv->max_cln_per_addr);
    refuse(srv, cfd);
    return;
  }
  HTTPCLN* cln = http_get_idle_cln(srv);
  if (!cln && evict_oldest(srv)) cln = http_get_idle_cln(srv);
  if (!cln) {
    log_print(HT_LOG_ERR, "%s, http_get_idle_cln::ret null!!!\r\n", "http_listen_rx");
    refuse(srv, cfd);
    return;
  }
  SSL* ssl = nullptr;
  if (__atomic_load_n(&srv->flags, __ATOMIC_RELAXED) & HTTP_SRV_HTTPS) {
    ssl = http_tls_new(srv->ssl_ctx, cfd);
    if (!ssl) {
      http_cln_teardown(srv, cln);
      close(cfd);
      return;
    }
  }
  set_buffers(cfd);

  cln->p_srv = srv;
  http_cln_set_peer(cln, peer);
  cln->rx_time = sys_os_get_uptime();
  cln->accept_ms = http_now_ms();
  if (ssl) {
    // The handshake runs on the receive thread as the peer's bytes come.
    __atomic_or_fetch(&cln->flags, HTTP_CLN_TLS | HTTP_CLN_HANDSHAKE, __ATOMIC_RELAXED);
    cln->ssl = ssl;
    cln->ssl_mutex = sys_os_create_mutex();
  } else {
    cln->hdr_time = cln->rx_time;
  }
  pps_ul_add(srv->cln_ul, cln);
  {
    SysLock lock(cln->mutex);  // receive threads pick it up from here on
    __atomic_store_n(&cln->cfd, cfd, __ATOMIC_RELEASE);
  }
  http_rx_watch(srv, cln, cfd);
  log_print(HT_LOG_INFO, "http user over tcp from [%s:%u]\r\n", host, port);
}

void http_rx_watch(HTTPSRV* srv, HTTPCLN* cln, int fd) {
  uint32_t index = http_cln_index(srv, cln);
  {
    SysLock lock(cln->tx_mutex);
    cln->ep_events = EPOLLIN;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = (uint64_t(index) << 32) | uint32_t(fd);
  if (epoll_ctl(srv->rx_epfd[index % srv->rx_num], EPOLL_CTL_ADD, fd, &ev) != 0) {
    log_print(HT_LOG_ERR, "%s, epoll_ctl failed, %s\r\n", "http_rx_watch", strerror(errno));
  }
}

void http_rx_set_events(HTTPCLN* cln, int fd, uint32_t events) {
  HTTPSRV* srv = cln->p_srv;
  if (!srv || !srv->rx_epfd || cln->ep_events == events || cln->ep_events == 0) return;
  uint32_t index = http_cln_index(srv, cln);
  if (index == PPS_INVALID_INDEX) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (uint64_t(index) << 32) | uint32_t(fd);
  if (epoll_ctl(srv->rx_epfd[index % srv->rx_num], EPOLL_CTL_MOD, fd, &ev) == 0) cln->ep_events = events;
}

void http_rx_unwatch(HTTPCLN* cln, int fd) {
  HTTPSRV* srv = cln->p_srv;
  if (!srv || !srv->rx_epfd) return;
  uint32_t index = http_cln_index(srv, cln);
  if (index == PPS_INVALID_INDEX) return;
  epoll_ctl(srv->rx_epfd[index % srv->rx_num], EPOLL_CTL_DEL, fd, nullptr);
}

namespace {

void handshake_step(HTTPCLN* cln, int fd) {
  int ret = http_tls_handshake_step(cln, fd);
  if (ret < 0) {
    http_cln_drop_unseen(cln);
    return;
  }
  if (ret == 0) return;
  __atomic_and_fetch(&cln->flags, ~HTTP_CLN_HANDSHAKE, __ATOMIC_RELAXED);
  cln->hdr_time = sys_os_get_uptime();
  cln->rx_time = cln->hdr_time;
  if (!http_cln_flush(cln)) {
    http_cln_close_notify(cln);
    return;
  }
  cln_rx(cln);  // application bytes that came with the handshake's end
}

void cln_event(HTTPCLN* cln, int fd, uint32_t events) {
  uint32_t flags = __atomic_load_n(&cln->flags, __ATOMIC_RELAXED);
  if (flags & HTTP_CLN_CLOSE_REQ) {
    http_cln_close_notify(cln);
  } else if (flags & HTTP_CLN_HANDSHAKE) {
    handshake_step(cln, fd);
  } else {
    if ((events & EPOLLOUT) && !http_cln_flush(cln)) {
      http_cln_close_notify(cln);
      return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) cln_rx(cln);
  }
}

}  // namespace

// One ready socket of this thread's set.
void rx_event(HTTPSRV* srv, uint64_t data, uint32_t events) {
  int fd = int(uint32_t(data));
  if (data & HTTP_RX_WAKE) return;  // the stop: the loop sees the flag
  if (data & HTTP_RX_LISTENER) {
    http_listen_rx(srv, fd, fd == srv->sfd6 ? AF_INET6 : AF_INET);
    return;
  }
  if (data & HTTP_RX_LINGER) {
    http_linger_event(srv, uint32_t(data >> 32) & 0x3FFFFFFFu, fd, events);
    return;
  }
  HTTPCLN* cln = http_cln_by_index(srv, uint32_t(data >> 32));
  if (!cln) return;
  if (http_cln_hold(cln)) {
    // The record may have been reused for another socket since the event.
    if (http_cln_socket(cln) == fd && !http_cln_detached(cln)) cln_event(cln, fd, events);
    http_free_used_cln(srv, cln);
  } else if ((events & EPOLLOUT) && http_cln_hold_tx(cln)) {
    // Detached by the application: its queued bytes still go out.
    if (http_cln_socket(cln) == fd && !http_cln_flush(cln)) http_cln_close_socket(cln);
    http_free_used_cln(srv, cln);
  }
}

void* http_rx_thread(void* arg) {
  auto* rx = static_cast<HTTP_RX_ARG*>(arg);
  HTTPSRV* srv = rx->srv;
  uint32_t index = rx->index;
  delete rx;
  int epfd = srv->rx_epfd[index];
  epoll_event events[HTTP_MAX_POLL_FDS];
  uint32_t last_scan = sys_os_get_uptime();

  while (http_srv_running(srv)) {
    // Asleep until the next second's idle scan unless something happens:
    // an idle listener costs a wake-up per second and thread.
    int wait_ms = int(1000 - (sys_os_get_us() / 1000) % 1000) + 1;
    int ret = epoll_wait(epfd, events, HTTP_MAX_POLL_FDS, wait_ms);
    if (ret < 0 && errno != EINTR) {
      int err = errno;
      sys_os_sleep_ms(1);
      log_print(HT_LOG_ERR, "%s, select err, max fd[%d], sret[%d], [%d,%s]\r\n", "http_rx_thread", epfd, ret, err,
                strerror(err));
    }
    for (int i = 0; i < ret; i++) rx_event(srv, events[i].data.u64, events[i].events);
    // Idle time-outs count in seconds: one pass per second is enough.
    uint32_t now = sys_os_get_uptime();
    if (now != last_scan) {
      last_scan = now;
      idle_scan(srv, index);
    }
  }
  log_print(HT_LOG_DBG, "%s, exit\r\n", "http_rx_thread");
  __atomic_store_n(&srv->rx_tids[index], 0, __ATOMIC_RELEASE);
  return nullptr;
}
