// Connection records: taking, referencing, closing and releasing them.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "http/http_srv_internal.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {
// The connection whose callback runs on this thread: a release made from it
// is the listener's own reference.
thread_local HTTPCLN* t_cb_cln = nullptr;

struct CallbackScope {
  explicit CallbackScope(HTTPCLN* cln) : prev(t_cb_cln) { t_cb_cln = cln; }
  ~CallbackScope() { t_cb_cln = prev; }
  HTTPCLN* prev;
};
}  // namespace

int http_cln_socket(HTTPCLN* cln) { return __atomic_load_n(&cln->cfd, __ATOMIC_ACQUIRE); }

HTTPCLN* http_get_idle_cln(HTTPSRV* srv) {
  if (!srv) return nullptr;
  auto* cln = static_cast<HTTPCLN*>(pps_fl_pop(srv->cln_fl));
  if (!cln) return nullptr;
  {
    // Receive threads look at free records too; the mutex stays in place.
    SysLock lock(cln->mutex);
    // The idle scan reads the first fields without the lock.
    __atomic_store_n(&cln->flags, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&cln->cfd, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&cln->tx_since_ms, 0, __ATOMIC_RELAXED);
    memset(reinterpret_cast<char*>(cln) + offsetof(HTTPCLN, v4_flag), 0, sizeof(HTTPCLN) - offsetof(HTTPCLN, v4_flag));
    cln->use_count = 1;
  }
  log_print(HT_LOG_INFO, "%s, p_cln=%p, index[%u]\r\n", "http_get_idle_cln", static_cast<void*>(cln),
            pps_get_index(srv->cln_fl, cln));
  return cln;
}

void http_cln_add_ref(HTTPCLN* cln) {
  if (!cln) return;
  SysLock lock(cln->mutex);
  cln->use_count++;
}

uint32_t http_cln_index(HTTPSRV* srv, HTTPCLN* cln) {
  if (!srv || !cln) return PPS_INVALID_INDEX;
  return pps_get_index(srv->cln_fl, cln);
}

HTTPCLN* http_cln_by_index(HTTPSRV* srv, uint32_t index) {
  if (!srv) return nullptr;
  return static_cast<HTTPCLN*>(pps_get_node_by_index(srv->cln_fl, index));
}

bool http_cln_hold(HTTPCLN* cln) {
  SysLock lock(cln->mutex);
  uint32_t flags = __atomic_load_n(&cln->flags, __ATOMIC_RELAXED);
  if (cln->use_count <= 0 || (flags & HTTP_CLN_DETACHED) || http_cln_socket(cln) <= 0) return false;
  cln->use_count++;
  return true;
}

bool http_cln_hold_tx(HTTPCLN* cln) {
  SysLock lock(cln->mutex);
  if (cln->use_count <= 0 || http_cln_socket(cln) <= 0) return false;
  cln->use_count++;
  return true;
}

bool http_cln_detached(HTTPCLN* cln) {
  SysLock lock(cln->mutex);
  return (__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_DETACHED) != 0;
}

bool http_cln_close_socket(HTTPCLN* cln) {
  int fd;
  bool graceful;
  {
    // Senders use the socket only under this lock: after it, nobody does.
    SysLock lock(cln->tx_mutex);
    fd = __atomic_exchange_n(&cln->cfd, 0, __ATOMIC_ACQ_REL);
    if (fd <= 0) return false;
    graceful = cln->graceful != 0;
    if (!graceful) http_txq_clear(&cln->txq);
    cln->ep_events = 0;
  }
  http_rx_unwatch(cln, fd);
  http_cln_uncount(cln);
  // Shut down rather than close: the descriptor's number must not be reused
  // before the release. A graceful end keeps the socket whole: the release
  // hands it to the lingering close, which still sends what is queued.
  if (!graceful) shutdown(fd, SHUT_RDWR);
  cln->closed_fd = fd;
  return true;
}

void http_cln_close_notify(HTTPCLN* cln) {
  if (!http_cln_close_socket(cln)) return;
  if (!http_cln_detached(cln)) http_srv_call_msg(cln, nullptr);
}

void http_cln_drop_unseen(HTTPCLN* cln) {
  if (http_cln_close_socket(cln)) http_free_used_cln(cln->p_srv, cln);
}

namespace {

// The callbacks as installed; with parallel callbacks the mutex is left at
// once, otherwise the caller keeps it for the call.
struct Callbacks {
  http_msg_cb msg_cb;
  void* msg_user;
  http_data_cb data_cb;
  void* data_user;
};

Callbacks read_callbacks(HTTPSRV* srv) {
  return Callbacks{srv->msg_cb, srv->msg_user, srv->data_cb, srv->data_user};
}

int call_msg(HTTPCLN* cln, HTTPMSG* msg, const Callbacks& cb) {
  HTTPSRV* srv = cln->p_srv;
  if (msg && http_cln_socket(cln) <= 0) {
    // Closed by another thread (an eviction) after the message was read: the
    // application was told or is about to be; it gets nothing after that.
    http_free_msg(msg);
    return 1;
  }
  if (msg) __atomic_or_fetch(&cln->flags, HTTP_CLN_SERVED, __ATOMIC_RELAXED);
  CallbackScope scope(cln);
  if (!cb.msg_cb) {
    // Nobody to tell: the listener lets go of a closed connection itself.
    if (msg) http_free_msg(msg);
    else http_free_used_cln(srv, cln);
    return 1;
  }
  return cb.msg_cb(cln, msg, cb.msg_user);
}

}  // namespace

int http_srv_call_msg(HTTPCLN* cln, HTTPMSG* msg) {
  HTTPSRV* srv = cln->p_srv;
  Callbacks cb;
  {
    SysLock lock(srv->mutex);
    cb = read_callbacks(srv);
    if (!srv->parallel_cb) return call_msg(cln, msg, cb);
  }
  return call_msg(cln, msg, cb);
}

void http_srv_call_data(HTTPCLN* cln, char* data, int len) {
  HTTPSRV* srv = cln->p_srv;
  Callbacks cb;
  {
    SysLock lock(srv->mutex);
    cb = read_callbacks(srv);
    if (!cb.data_cb || http_cln_socket(cln) <= 0) return;
    if (!srv->parallel_cb) {
      CallbackScope scope(cln);
      cb.data_cb(cln, data, len, cb.data_user);
      return;
    }
  }
  CallbackScope scope(cln);
  cb.data_cb(cln, data, len, cb.data_user);
}

void http_cln_teardown(HTTPSRV* srv, HTTPCLN* cln) {
  log_print(HT_LOG_INFO, "%s, p_cln=%p, index[%u]\r\n", "http_free_used_cln", static_cast<void*>(cln),
            pps_get_index(srv->cln_fl, cln));
  free(cln->dyn_recv_buf);
  cln->dyn_recv_buf = nullptr;
  cln->p_rbuf = nullptr;
  http_cln_uncount(cln);
  if (void* user_mutex = cln->userdata_mutex) {
    sys_os_mutex_enter(user_mutex);
    cln->p_userdata = nullptr;
    cln->userdata_mutex = nullptr;
    sys_os_mutex_leave(user_mutex);
    sys_os_destroy_mutex(user_mutex);
  }
  cln->p_userdata = nullptr;
  int fd = __atomic_exchange_n(&cln->cfd, 0, __ATOMIC_ACQ_REL);
  if (fd > 0) {
    http_rx_unwatch(cln, fd);
  } else {
    fd = cln->closed_fd;
  }
  cln->closed_fd = 0;
  // Queued answers, or an end asked for after them: the socket lingers.
  bool linger = fd > 0 && (cln->graceful || !http_txq_empty(&cln->txq));
  if (linger) {
    SSL* ssl = http_tls_take(cln);
    if (!http_linger_add(srv, fd, ssl, &cln->txq)) {
      SSL_free(ssl);
      linger = false;
    }
  }
  http_tls_free(cln);
  http_txq_clear(&cln->txq);
  if (!linger && fd > 0) close(fd);
  pps_ul_del(srv->cln_ul, cln);
  pps_fl_push_tail(srv->cln_fl, cln);
}

void http_free_used_cln(HTTPSRV* srv, HTTPCLN* cln) {
  if (!srv || !cln) return;
  {
    SysLock lock(cln->mutex);
    if (cln->use_count <= 0) return;  // already released
    if (t_cb_cln == cln) __atomic_or_fetch(&cln->flags, HTTP_CLN_DETACHED, __ATOMIC_RELAXED);
    if (--cln->use_count > 0) return;
  }
  http_cln_teardown(srv, cln);
}
