// Server set-up and tear-down: listen addresses, sockets, pool, TLS context
// and the receive threads.
#include "http/http_srv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "http/http_srv_internal.h"
#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

// Sends to a peer that has gone must fail with EPIPE, not end the process.
void ignore_sigpipe() {
  struct sigaction old {};
  // The setting is process-wide, so only the default action is replaced; a handler the application
  // installed stays.
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

void local_ip_text(int family, char* out, size_t size, const char* fallback) {
  sockaddr_storage addr{};
  addr.ss_family = sa_family_t(family);
  // Points into addr before it is filled; get_local_ip then writes the address that inet_ntop
  // reads through it. If either fails, the fallback text is used.
  const void* raw = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr)
                                      : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr);
  if (get_local_ip(&addr) && inet_ntop(family, raw, out, socklen_t(size))) return;
  snprintf(out, size, "%s", fallback);
}

bool set_listen_addresses(HTTPSRV* srv, const char* bind_addr, int ipv6) {
  if (bind_addr && bind_addr[0]) {
    HT_ADDR addr;
    if (!get_address_by_name(bind_addr, 0, &addr)) {
      log_print(HT_LOG_ERR, "%s, get_address_by_name (%s) failed\r\n", "http_srv_init", bind_addr);
      return false;
    }
    if (addr.ipv4) {
      srv->saddr.v4_flag = 1;
      srv->saddr.addr4 = addr.addr4;
    }
    // A name that resolves only to IPv6 is listened on even when ipv6 is 0; one with both families
    // gets IPv6 only on request.
    if (addr.ipv6 && (ipv6 || !addr.ipv4)) {
      srv->saddr.v6_flag = 1;
      srv->saddr.addr6 = addr.addr6;
    }
    snprintf(srv->host4, sizeof(srv->host4), "%s", bind_addr);
    snprintf(srv->host6, sizeof(srv->host6), "%s", bind_addr);
    return true;
  }
  // Without a bind address the sockets take the wildcard, which names no host a peer could connect
  // to, so host4 and host6 get a local address instead.
  srv->saddr.v4_flag = 1;
  srv->saddr.addr4.sin_family = AF_INET;
  srv->saddr.addr4.sin_addr.s_addr = htonl(INADDR_ANY);
  local_ip_text(AF_INET, srv->host4, sizeof(srv->host4), "127.0.0.1");
  if (ipv6) {
    srv->saddr.v6_flag = 1;
    srv->saddr.addr6.sin6_family = AF_INET6;
    srv->saddr.addr6.sin6_addr = in6addr_any;
    local_ip_text(AF_INET6, srv->host6, sizeof(srv->host6), "::1");
  }
  return true;
}

// On false, whatever was created stays in srv for undo to free.
bool create_pool(HTTPSRV* srv) {
  srv->cln_fl = pps_ctx_fl_init(srv->max_cln, sizeof(HTTPCLN));
  if (!srv->cln_fl) return false;
  srv->cln_ul = pps_ul_init(srv->cln_fl);
  if (!srv->cln_ul) return false;
  // Record mutexes live as long as the pool: receive threads lock records
  // that another thread may be releasing at the same time.
  for (uint32_t i = 0; i < srv->max_cln; i++) {
    HTTPCLN* cln = http_cln_by_index(srv, i);
    cln->mutex = sys_os_create_mutex();
    cln->tx_mutex = sys_os_create_mutex();
    if (!cln->mutex || !cln->tx_mutex) return false;
  }
  return true;
}

// The mutexes are reached through the records, so they go before the pool's memory does. The used
// list was built on the free list and is released first.
void free_pool(HTTPSRV* srv) {
  if (srv->cln_fl) {
    for (uint32_t i = 0; i < srv->max_cln; i++) {
      sys_os_destroy_mutex(http_cln_by_index(srv, i)->mutex);
      sys_os_destroy_mutex(http_cln_by_index(srv, i)->tx_mutex);
    }
  }
  pps_ul_free(srv->cln_ul);
  srv->cln_ul = nullptr;
  pps_fl_free(srv->cln_fl);
  srv->cln_fl = nullptr;
}

// Asks the kernel for the real port, which differs from the requested one when that was 0. Returns
// it in host byte order, or 0 on failure.
uint16_t bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// A family whose socket fails only loses its flag, and the other may still serve. Descriptor 0 can
// stand for "none" because http_fd_nonzero moves real descriptors off it.
void open_listeners(HTTPSRV* srv) {
  if (srv->saddr.v4_flag) {
    srv->sfd4 = http_srv_socket_init(srv, reinterpret_cast<sockaddr*>(&srv->saddr.addr4));
    if (srv->sfd4 > 0) {
      srv->saddr.addr4.sin_port = htons(bound_port(srv->sfd4));
      // With port 0 requested, IPv6 is given the port the kernel just picked for IPv4: if that was
      // 40001, both try 40001. This is why IPv4 is opened first.
      if (srv->saddr.addr6.sin6_port == 0) srv->saddr.addr6.sin6_port = srv->saddr.addr4.sin_port;
    } else {
      srv->saddr.v4_flag = 0;
    }
  }
  if (srv->saddr.v6_flag) {
    srv->sfd6 = http_srv_socket_init(srv, reinterpret_cast<sockaddr*>(&srv->saddr.addr6));
    if (srv->sfd6 > 0) srv->saddr.addr6.sin6_port = htons(bound_port(srv->sfd6));
    else srv->saddr.v6_flag = 0;
  }
}

void close_listeners(HTTPSRV* srv) {
  if (srv->sfd4 > 0) close(srv->sfd4);
  if (srv->sfd6 > 0) close(srv->sfd6);
  srv->sfd4 = 0;
  srv->sfd6 = 0;
}

void stop_threads(HTTPSRV* srv) {
  // Cleared before the wake-up, so that a thread roused by it finds the flag already down. The
  // descriptor is in each thread's epoll set and rx_event does not read it, so it stays readable
  // and one write wakes them all.
  __atomic_and_fetch(&srv->flags, ~HTTP_SRV_RUNNING, __ATOMIC_ACQ_REL);
  if (srv->wake_fd > 0) {
    uint64_t one = 1;
    if (write(srv->wake_fd, &one, sizeof(one)) < 0) {
      // The threads still see the flag within a second.
    }
  }
  // No thread array means that no threads or epoll sets exist, either because start-up did not get
  // that far or because an earlier call cleaned up. http_srv_deinit relies on this, since it gets
  // here twice.
  if (!srv->rx_tids) {
    if (srv->wake_fd > 0) close(srv->wake_fd);
    srv->wake_fd = 0;
    return;
  }
  // A thread clears its slot in rx_tids as its last act and waits on its epoll set until then, so
  // the array and the sets may be released only after this loop.
  for (uint32_t k = 0; k < srv->rx_num; k++) sys_os_wait_thread_exit(&srv->rx_tids[k]);
  free(srv->rx_tids);
  srv->rx_tids = nullptr;
  for (uint32_t k = 0; srv->rx_epfd && k < srv->rx_num; k++) {
    if (srv->rx_epfd[k] > 0) close(srv->rx_epfd[k]);
  }
  free(srv->rx_epfd);
  srv->rx_epfd = nullptr;
  if (srv->wake_fd > 0) close(srv->wake_fd);
  srv->wake_fd = 0;
}

// Needs rx_tids allocated beforehand, since stop_threads passes over the epoll sets without it. On
// false, the sets opened so far are left to undo.
bool create_epoll_sets(HTTPSRV* srv) {
  srv->rx_epfd = static_cast<int*>(calloc(srv->rx_num, sizeof(int)));
  if (!srv->rx_epfd) return false;
  // Threads sleep until their next idle scan; the stop wakes them at once.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake >= 0) wake = http_fd_nonzero(wake);
  if (wake < 0) return false;
  srv->wake_fd = wake;
  for (uint32_t k = 0; k < srv->rx_num; k++) {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd >= 0) fd = http_fd_nonzero(fd);
    if (fd < 0) return false;
    // Stored before the epoll_ctl calls that may fail, so that stop_threads finds it and closes
    // it. Slots still 0 from calloc were never opened.
    srv->rx_epfd[k] = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = HTTP_RX_WAKE;
    if (epoll_ctl(fd, EPOLL_CTL_ADD, wake, &ev) != 0) return false;
  }
  // Thread 0 also accepts.
  for (int sfd : {srv->sfd4, srv->sfd6}) {
    if (sfd <= 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The tag in the high bits tells rx_event what is ready, and the low 32 bits carry the
    // descriptor it accepts on.
    ev.data.u64 = HTTP_RX_LISTENER | uint64_t(sfd);
    if (epoll_ctl(srv->rx_epfd[0], EPOLL_CTL_ADD, sfd, &ev) != 0) return false;
  }
  return true;
}

// One thread per 60 connections, but no more than the cores: a thread
// serves any number of connections through its epoll set.
uint32_t rx_thread_count(uint32_t max_cln) {
  // The added 1 gives even a small server a thread: at 60 per thread, 150 connections want 150 /
  // 60 + 1 = 3, and two cores cut that to 2. An unknown core count is taken as one.
  uint32_t want = max_cln / HTTP_CLN_PER_THREAD + 1;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  uint32_t most = cores > 0 ? uint32_t(cores) : 1;
  if (most > HTTP_MAX_RX_THREADS) most = HTTP_MAX_RX_THREADS;
  return want < most ? want : most;
}

bool start_threads(HTTPSRV* srv) {
  srv->rx_num = rx_thread_count(srv->max_cln);
  srv->rx_tids = static_cast<uint32_t*>(calloc(srv->rx_num, sizeof(uint32_t)));
  if (!srv->rx_tids || !create_epoll_sets(srv)) return false;
  // Set before the first thread is created, because http_rx_thread tests it on entering its loop
  // and would exit at once.
  __atomic_or_fetch(&srv->flags, HTTP_SRV_RUNNING, __ATOMIC_ACQ_REL);
  for (uint32_t k = 0; k < srv->rx_num; k++) {
    // The thread takes ownership of arg and deletes it; it is deleted here only when no thread was
    // created. Threads already running are then stopped by the caller's undo.
    auto* arg = new (std::nothrow) HTTP_RX_ARG{srv, k};
    uint32_t tid = arg ? sys_os_create_thread(http_rx_thread, arg) : 0;
    if (!tid) {
      delete arg;
      return false;
    }
    __atomic_store_n(&srv->rx_tids[k], tid, __ATOMIC_RELEASE);
  }
  return true;
}

// Serves both a half-finished http_srv_init and the end of http_srv_deinit. The threads go first
// because they use everything released after them.
void undo(HTTPSRV* srv) {
  stop_threads(srv);
  http_linger_deinit(srv);
  close_listeners(srv);
  free_pool(srv);
  http_addr_table_deinit(srv);
  if (srv->ssl_ctx) SSL_CTX_free(srv->ssl_ctx);
  srv->ssl_ctx = nullptr;
  sys_os_destroy_mutex(srv->mutex);
  srv->mutex = nullptr;
}

// Every connection the listener still serves, taken out of the used list.
uint32_t collect_used(HTTPSRV* srv, HTTPCLN** out) {
  // Only pointers are copied and the records stay in the list, so the caller can release them once
  // the walk is over instead of changing the list under it. The bound keeps n within out, which
  // has max_cln entries.
  uint32_t n = 0;
  for (auto* cln = static_cast<HTTPCLN*>(pps_lookup_start(srv->cln_ul)); cln && n < srv->max_cln;
       cln = static_cast<HTTPCLN*>(pps_lookup_next(srv->cln_ul, cln))) {
    out[n++] = cln;
  }
  pps_lookup_end(srv->cln_ul);
  return n;
}

}  // namespace

int http_srv_socket_init(HTTPSRV* srv, const sockaddr* addr) {
  char text[128];
  int family = addr->sa_family;
  // Non-blocking, so that accepting a connection whose peer has already gone returns at once
  // instead of stalling the receive thread.
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) fd = http_fd_nonzero(fd);
  if (fd < 0) {
    log_print(HT_LOG_ERR, "%s, socket err[%s]!!!\r\n", "http_srv_socket_init",
              http_sock_err_text(errno, text, sizeof(text)));
    return 0;
  }
  int on = 1;
  // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Keeps the IPv6 socket off IPv4 traffic; otherwise its wildcard bind could collide with the
  // IPv4 listener on the same port.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  if (bind(fd, addr, sockaddr_len(addr)) != 0) {
    log_print(HT_LOG_ERR, "%s, bind tcp socket fail,err[%s]!!!\n", "http_srv_socket_init",
              http_sock_err_text(errno, text, sizeof(text)));
    char host[INET6_ADDRSTRLEN] = "";
    int port;
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<const sockaddr_in6*>(addr);
      inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof(host));
      port = ntohs(a6->sin6_port);
    } else {
      auto* a4 = reinterpret_cast<const sockaddr_in*>(addr);
      inet_ntop(AF_INET, &a4->sin_addr, host, sizeof(host));
      port = ntohs(a4->sin_port);
    }
    printf("Bind %s:%d failed\r\n", host, port);
    fflush(stdout);
    close(fd);
    return 0;
  }
  // A crowd of devices reconnecting at once must not find the queue full.
  if (listen(fd, SOMAXCONN) != 0) {
    log_print(HT_LOG_ERR, "%s, listen tcp socket fail,err[%s]!!!\r\n", "http_srv_socket_init",
              http_sock_err_text(errno, text, sizeof(text)));
    close(fd);
    return 0;
  }
  return fd;
}

int http_srv_init(HTTPSRV* srv, const char* bind_addr, uint16_t port, int max_cln, int https, const char* cert_file,
                  const char* key_file, int ipv6) {
  if (!srv) return 0;
  // Zeroing comes first because undo tells by null and 0 what was never created. It also means
  // that srv must not be a running server: its threads and sockets would be lost.
  memset(srv, 0, sizeof(HTTPSRV));
  ignore_sigpipe();
  if (!set_listen_addresses(srv, bind_addr, ipv6)) return 0;
  // Set after the addresses, since set_listen_addresses copies whole address structures over these
  // fields. Both families get the port, whether or not they are used.
  srv->saddr.addr4.sin_port = htons(port);
  srv->saddr.addr6.sin6_port = htons(port);
  if (https) srv->flags |= HTTP_SRV_HTTPS;
  if (ipv6) srv->flags |= HTTP_SRV_IPV6;
  srv->max_cln = max_cln > 0 ? uint32_t(max_cln) : 16;
  srv->req_timeout = HTTP_REQ_TIMEOUT_S;
  srv->max_cln_per_addr = HTTP_MAX_CLN_PER_ADDR;
  srv->max_msg_len = HTTP_MAX_MSG_LEN;
  srv->hdr_timeout = HTTP_HDR_TIMEOUT_S;
  if (!create_pool(srv) || !http_linger_init(srv) || !http_addr_table_init(srv)) {
    undo(srv);
    return 0;
  }

  if (https) {
    snprintf(srv->cert_file, sizeof(srv->cert_file), "%s", cert_file ? cert_file : "");
    snprintf(srv->key_file, sizeof(srv->key_file), "%s", key_file ? key_file : "");
    srv->ssl_ctx = http_init_ssl_ctx();
    if (!srv->ssl_ctx) {
      log_print(HT_LOG_ERR, "%s, http_init_ssl_ctx failed\r\n", "http_srv_init");
      undo(srv);
      return 0;
    }
    http_load_certificates(srv->ssl_ctx, srv->cert_file, srv->key_file);
  }

  open_listeners(srv);
  // One listening family is enough; start-up fails only when neither socket opened.
  if (srv->sfd4 <= 0 && srv->sfd6 <= 0) {
    undo(srv);
    return 0;
  }
  // Must exist before the threads start, because accept_allowed locks it for the first connection.
  srv->mutex = sys_os_create_mutex();
  if (!srv->mutex || !start_threads(srv)) {
    undo(srv);
    return 0;
  }
  return 1;
}

void http_srv_deinit(HTTPSRV* srv) {
  if (!srv) return;
  // With the receive threads gone, no event or idle scan can touch a record while it is released
  // below.
  stop_threads(srv);
  if (srv->cln_ul) {
    HTTPCLN** used = static_cast<HTTPCLN**>(calloc(srv->max_cln, sizeof(HTTPCLN*)));
    uint32_t n = used ? collect_used(srv, used) : 0;
    for (uint32_t i = 0; i < n; i++) {
      // The listener's own reference first; records the application still
      // holds are then freed as well, since the pool goes away.
      if (!http_cln_detached(used[i])) http_free_used_cln(srv, used[i]);
    }
    // Collected afresh, because the first pass may have given records back and the pointers in
    // used may be stale.
    n = used ? collect_used(srv, used) : 0;
    for (uint32_t i = 0; i < n; i++) http_cln_teardown(srv, used[i]);
    free(used);
  }
  undo(srv);
  srv->flags = 0;
}

// Gives the port really bound, as open_listeners stored it, so a server started on port 0 can be
// found. IPv4 is preferred, and 0 means that nothing is listening.
uint16_t http_srv_port(HTTPSRV* srv) {
  if (!srv) return 0;
  if (srv->sfd4 > 0) return ntohs(srv->saddr.addr4.sin_port);
  if (srv->sfd6 > 0) return ntohs(srv->saddr.addr6.sin6_port);
  return 0;
}
