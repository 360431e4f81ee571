// Receive threads: accepting, the idle checks and reading the connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/http_srv_internal.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

constexpr int kBufSize = 2 * 1024 * 1024;

struct RxSet {
  pollfd fds[HTTP_MAX_POLL_FDS];
  HTTPCLN* owner[HTTP_MAX_POLL_FDS];  // null for a listening socket
  int nfds = 0;
  HTTPCLN* held[HTTP_CLN_PER_THREAD];
  int nheld = 0;
};

void add_fd(RxSet& set, int fd, HTTPCLN* owner) {
  if (set.nfds >= HTTP_MAX_POLL_FDS) return;
  set.fds[set.nfds] = pollfd{fd, POLLIN, 0};
  set.owner[set.nfds] = owner;
  set.nfds++;
}

// An HTTP-mode connection whose peer has been silent too long. Raw-mode
// connections (WebSocket, tunnels) keep their own liveness rules.
bool idle_expired(HTTPSRV* srv, HTTPCLN* cln, uint32_t now) {
  uint32_t flags = __atomic_load_n(&cln->flags, __ATOMIC_RELAXED);
  if (flags & HTTP_CLN_RAW) return false;
  uint32_t silent = now - cln->rx_time;
  if ((flags & HTTP_CLN_KEEPALIVE) && silent > HTTP_IDLE_TIMEOUT_S) return true;
  return srv->req_timeout && silent > srv->req_timeout;
}

void build_set(HTTPSRV* srv, uint32_t index, RxSet& set) {
  set.nfds = 0;
  set.nheld = 0;
  if (index == 0) {
    if (srv->sfd4 > 0) add_fd(set, srv->sfd4, nullptr);
    if (srv->sfd6 > 0) add_fd(set, srv->sfd6, nullptr);
  }
  uint32_t first = index * HTTP_CLN_PER_THREAD;
  uint32_t last = first + HTTP_CLN_PER_THREAD;
  if (last > srv->max_cln) last = srv->max_cln;
  uint32_t now = sys_os_get_uptime();
  for (uint32_t i = first; i < last; i++) {
    HTTPCLN* cln = http_cln_by_index(srv, i);
    if (!cln || !http_cln_hold(cln)) continue;
    set.held[set.nheld++] = cln;
    if (idle_expired(srv, cln, now)) {
      http_cln_close_notify(cln);
      continue;
    }
    add_fd(set, http_cln_socket(cln), cln);
  }
}

void release_held(HTTPSRV* srv, RxSet& set) {
  for (int i = 0; i < set.nheld; i++) http_free_used_cln(srv, set.held[i]);
  set.nheld = 0;
}

void cln_rx(HTTPCLN* cln) {
  int ok = http_data_rx(cln);
  // Decrypted bytes already inside the TLS session raise no poll event.
  while (ok && (cln->flags & HTTP_CLN_TLS) && http_cln_socket(cln) > 0 && !http_cln_detached(cln)) {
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

int max_fd(const RxSet& set) {
  int m = 0;
  for (int i = 0; i < set.nfds; i++) m = set.fds[i].fd > m ? set.fds[i].fd : m;
  return m;
}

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

void set_buffers(int fd) {
  int size = kBufSize;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
    log_print(HT_LOG_WARN, "%s, setsockopt SO_SNDBUF error!!!\r\n", "http_listen_rx");
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
    log_print(HT_LOG_WARN, "%s, setsockopt SO_RCVBUF error!!!\r\n", "http_listen_rx");
}

bool accept_allowed(HTTPSRV* srv, const sockaddr_storage& peer) {
  SysLock lock(srv->mutex);
  if (!srv->accept_cb) return true;
  return srv->accept_cb(srv, reinterpret_cast<const sockaddr*>(&peer), srv->accept_user) != 0;
}

}  // namespace

bool http_srv_running(HTTPSRV* srv) { return (__atomic_load_n(&srv->flags, __ATOMIC_ACQUIRE) & HTTP_SRV_RUNNING) != 0; }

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
  snprintf(buf, size, "WSAE-%d", err);
  return buf;
}

void http_listen_rx(HTTPSRV* srv, int sfd, int family) {
  sockaddr_storage peer{};
  socklen_t plen = sizeof(peer);
  int cfd = accept4(sfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (cfd >= 0) cfd = http_fd_nonzero(cfd);
  if (cfd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;  // peer gone before accept
    char text[32];
    log_print(HT_LOG_ERR, "%s, accept, cfd(%d), %s\r\n", "http_listen_rx", cfd,
              http_sock_err_text(errno, text, sizeof(text)));
    return;
  }

  SSL* ssl = nullptr;
  if (srv->flags & HTTP_SRV_HTTPS) {
    ssl = http_tls_accept(srv->ssl_ctx, cfd);
    if (!ssl) {
      close(cfd);
      return;
    }
  }
  if (!accept_allowed(srv, peer)) {
    log_print(HT_LOG_INFO, "%s, http reject connection!\r\n", "http_listen_rx");
    SSL_free(ssl);
    close(cfd);
    return;
  }
  HTTPCLN* cln = http_get_idle_cln(srv);
  if (!cln) {
    log_print(HT_LOG_ERR, "%s, http_get_idle_cln::ret null!!!\r\n", "http_listen_rx");
    SSL_free(ssl);
    close(cfd);
    return;
  }
  set_buffers(cfd);

  if (peer.ss_family == AF_INET6) {
    cln->v6_flag = 1;
    memcpy(&cln->addr6, &peer, sizeof(cln->addr6));
  } else {
    cln->v4_flag = 1;
    memcpy(&cln->addr4, &peer, sizeof(cln->addr4));
  }
  cln->p_srv = srv;
  cln->rx_time = sys_os_get_uptime();
  if (ssl) {
    cln->flags |= HTTP_CLN_TLS;
    cln->ssl = ssl;
    cln->ssl_mutex = sys_os_create_mutex();
  }
  pps_ul_add(srv->cln_ul, cln);
  {
    SysLock lock(cln->mutex);  // receive threads pick it up from here on
    __atomic_store_n(&cln->cfd, cfd, __ATOMIC_RELEASE);
  }
  char host[INET6_ADDRSTRLEN];
  unsigned port;
  peer_text(peer, host, sizeof(host), &port);
  log_print(HT_LOG_INFO, "http user over tcp from [%s:%u]\r\n", host, port);
}

void* http_rx_thread(void* arg) {
  auto* rx = static_cast<HTTP_RX_ARG*>(arg);
  HTTPSRV* srv = rx->srv;
  uint32_t index = rx->index;
  delete rx;
  RxSet set;

  while (http_srv_running(srv)) {
    build_set(srv, index, set);
    if (set.nfds == 0) {
      release_held(srv, set);
      sys_os_sleep_ms(100);
      continue;
    }
    int ret = poll(set.fds, nfds_t(set.nfds), 100);
    if (ret < 0) {
      int err = errno;
      if (err != EINTR) {
        sys_os_sleep_ms(1);
        log_print(HT_LOG_ERR, "%s, select err, max fd[%d], sret[%d], [%d,%s]\r\n", "http_rx_thread", max_fd(set), ret,
                  err, strerror(err));
      }
    }
    for (int i = 0; ret > 0 && i < set.nfds; i++) {
      if (!set.fds[i].revents) continue;
      if (!set.owner[i]) {
        http_listen_rx(srv, set.fds[i].fd, set.fds[i].fd == srv->sfd6 ? AF_INET6 : AF_INET);
      } else if (http_cln_socket(set.owner[i]) > 0 && !http_cln_detached(set.owner[i])) {
        cln_rx(set.owner[i]);
      }
    }
    release_held(srv, set);
  }
  log_print(HT_LOG_DBG, "%s, exit\r\n", "http_rx_thread");
  __atomic_store_n(&srv->rx_tids[index], 0, __ATOMIC_RELEASE);
  return nullptr;
}
