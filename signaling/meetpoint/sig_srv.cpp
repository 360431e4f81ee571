// Start and stop sequences of the signaling server and the listener
// callbacks.
#include "signaling/meetpoint/sig_srv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http/http_parse.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "signaling/meetpoint/sig_clock.h"
#include "signaling/meetpoint/sig_metrics.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_redis.h"
#include "signaling/meetpoint/sig_remote.h"
#include "signaling/meetpoint/sig_task.h"
#include "signaling/meetpoint/sig_wheel.h"
#include "signaling/meetpoint/sig_ws.h"

// Brings the signaling server up and down and ties the listeners' callbacks to connection records.
// Start creates the core state first, then the listeners, the signal task and the timer thread. A
// request with a WebSocket key goes to the upgrade, later bytes go to the frame handling, and a
// null message marks the end of a connection. Callbacks only request a record's release; the
// signal task carries it out. Stop ends the two threads before it releases records itself, and
// frees pools, queue and lock last. Everything shares g_sig_srv, whose core_mutex guards the
// records.
SIG_SRV g_sig_srv;
SIG_CONFIG g_sig_cfg;

// Listeners and the Redis link started by signal_srv_start1, stopped by
// signal_srv_stop.
static bool g_http_started;
static bool g_https_started;
static bool g_redis_started;

// A pool size from the settings: the default when unset, within bounds.
static uint32_t signal_pool_size(uint32_t wanted, uint32_t def) {
  if (wanted == 0) return def;
  return wanted > SIG_POOL_MAX ? SIG_POOL_MAX : wanted;
}

int signal_core_init() {
  SIG_SRV* s = &g_sig_srv;
  memset(s, 0, sizeof(*s));
  s->ops.tx = http_srv_cln_tx;
  s->ops.release = http_free_used_cln;
  s->ops.close = http_cln_close_after_send;
  s->rua_num = signal_pool_size(g_sig_cfg.max_connections, SIG_RUA_NUM);
  s->sua_num = signal_pool_size(g_sig_cfg.max_sessions, SIG_SUA_NUM);
  s->core_mutex = sys_os_create_mutex();
  if (!signal_work_init()) {
    log_print(HT_LOG_ERR, "%s, create signal task queue failed!!!\r\n", "signal_srv_start1");
    return 0;
  }
  if (!sig_pools_init() || !sig_wheel_init()) return 0;
  s->flags |= SIG_SRV_ACCEPT;
  return 1;
}

// Releases every record still in use (close frames, sessions, connections).
static void signal_release_all() {
  {
    SysLock core(g_sig_srv.core_mutex);
    __atomic_and_fetch(&g_sig_srv.flags, ~(SIG_SRV_RUNNING | SIG_SRV_ACCEPT), __ATOMIC_ACQ_REL);
  }
  if (g_sig_srv.rua_fl == nullptr) return;
  for (uint32_t i = 0; i < g_sig_srv.rua_num; i++) {
    SIG_RUA* rua = sig_rua_by_index(i);
    bool used;
    {
      SysLock core(g_sig_srv.core_mutex);
      used = rua != nullptr && (rua->flags & SIG_FLAG_INUSE) && !rua->dead;
    }
    if (used) sig_rua_release(rua);
  }
  // The final releases of what was released above (the task has stopped).
  signal_task_drain();
}

void signal_core_deinit() {
  signal_release_all();
  sig_wheel_deinit();
  sig_pools_deinit();
  signal_work_deinit();
  sys_os_destroy_mutex(g_sig_srv.core_mutex);
  g_sig_srv.core_mutex = nullptr;
}

int signal_msg_callback(HTTPCLN* cln, HTTPMSG* msg, void* userdata) {
  if (msg != nullptr) {
    HDRV* key = http_get_headline(msg, "Sec-WebSocket-Key");
    if (key != nullptr && key->value_string != nullptr && key->value_string[0] != '\0') {
      if (!ws_msg_process(cln, msg)) return 0;
    } else {
      sig_metrics_answer(cln, msg);
    }
    http_free_msg(msg);
    return 1;
  }
  {
    // The listener closed the socket: the record goes, then its reference.
    SysLock user(cln->userdata_mutex);
    SIG_RUA* rua = static_cast<SIG_RUA*>(cln->p_userdata);
    if (rua != nullptr) {
      SysLock core(g_sig_srv.core_mutex);
      __atomic_store_n(&rua->cln_closed, 1, __ATOMIC_RELAXED);
      signal_srv_stop_rua(rua);
    }
  }
  if (g_sig_srv.ops.release) g_sig_srv.ops.release(cln->p_srv, cln);
  return 1;
}

void signal_data_callback(HTTPCLN* cln, char* data, int len, void* userdata) {
  // Declared outside the block so the user mutex is unlocked before the release call, which may
  // end the connection that owns it.
  int keep;
  {
    SysLock user(cln->userdata_mutex);
    keep = ws_data_process(cln, data, len);
  }
  // On 0 the record's release is queued; the listener lets go at once.
  if (!keep && g_sig_srv.ops.release) g_sig_srv.ops.release(cln->p_srv, cln);
}

static void signal_print_listener(HTTPSRV* srv, const char* scheme, uint32_t port) {
  if (srv->sfd4 > 0) printf("Signal server run at %s://%s:%d\r\n", scheme, srv->host4, static_cast<int>(port));
  if (srv->sfd6 > 0) printf("Signal server run at %s://[%s]:%d\r\n", scheme, srv->host6, static_cast<int>(port));
}

static void signal_install_callbacks(HTTPSRV* srv) {
  {
    SysLock lock(srv->mutex);
    srv->msg_cb = signal_msg_callback;
    srv->msg_user = nullptr;
  }
  SysLock lock(srv->mutex);
  srv->data_cb = signal_data_callback;
  srv->data_user = nullptr;
}

static int signal_start_listener(HTTPSRV* srv, int https) {
  const SIG_CONFIG* c = &g_sig_cfg;
  int ipv6 = (c->flags & SIG_CFG_IPV6) ? 1 : 0;
  // Each listener can hold every connection the pool has.
  int cap = static_cast<int>(g_sig_srv.rua_num);
  int ok = https ? http_srv_init(srv, c->https_server_ip, static_cast<uint16_t>(c->https_port), cap, 1, c->cert_file,
                                 c->key_file, ipv6)
                 : http_srv_init(srv, c->http_server_ip, static_cast<uint16_t>(c->http_port), cap, 0, nullptr,
                                 nullptr, ipv6);
  if (!ok) {
    log_print(HT_LOG_ERR, https ? "start https server failed\r\n" : "start http server failed\r\n");
    return 0;
  }
  // No request to meetpoint needs a body; every peer address gets its share.
  srv->max_msg_len = SIG_MAX_REQUEST_LEN;
  // Connections are handled on their own receive threads at once: the
  // handlers lock only what they touch.
  srv->parallel_cb = 1;
  srv->max_cln_per_addr = c->max_connections_per_address;
  // Checked at -t; an entry that is not one leaves the list empty.
  char bad[64];
  if (http_trusted_parse(c->trusted_proxies, &srv->trusted, bad, sizeof(bad)) < 0) {
    log_print(HT_LOG_ERR, "%s, trusted_proxies entry %s is not an address, no proxy is trusted\r\n", __func__, bad);
  }
  signal_install_callbacks(srv);
  signal_print_listener(srv, https ? "wss" : "ws", https ? c->https_port : c->http_port);
  return 1;
}

int signal_srv_start1() {
  SIG_CONFIG* c = &g_sig_cfg;
  if (c->http_port < 1 || c->http_port > 65535) c->http_port = 80;
  if (c->https_port < 1 || c->https_port > 65535) c->https_port = 443;
  hdrv_buf_init(SIG_HDRV_NUM);
  http_msg_buf_init(SIG_HTTPMSG_NUM);
  if (!signal_core_init()) return 0;

  printf("Corvane signal server %s\r\n", SIG_VERSION);
  for (uint64_t i = 0; i < c->ice_server_nums; i++) printf("ice server: %s\r\n", c->ice_server[i].url);

  if (c->flags & SIG_CFG_HTTP) {
    if (!signal_start_listener(&g_sig_srv.http, 0)) return 0;
    g_http_started = true;
  }
  if (c->flags & SIG_CFG_HTTPS) {
    if (!signal_start_listener(&g_sig_srv.https, 1)) return 0;
    g_https_started = true;
  }
  if (c->redis_url[0] != '\0') {
    if (!sig_redis_start(c->redis_url)) return 0;
    g_redis_started = true;
    printf("Signal server instance %s, Redis %s\r\n", sig_remote_instance(), c->redis_url);
  }
  fflush(stdout);
  __atomic_store_n(&g_sig_srv.task_tid, sys_os_create_thread(signal_task, nullptr), __ATOMIC_RELEASE);
  g_sig_srv.timer_sig = sys_os_create_sig();
  __atomic_store_n(&g_sig_srv.timer_run, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&g_sig_srv.timer_tid, sys_os_create_thread(signal_timer_thread, nullptr), __ATOMIC_RELEASE);
  SysLock core(g_sig_srv.core_mutex);
  __atomic_or_fetch(&g_sig_srv.flags, SIG_SRV_RUNNING, __ATOMIC_ACQ_REL);
  return 1;
}

static void signal_stop_task() {
  if (__atomic_load_n(&g_sig_srv.task_tid, __ATOMIC_ACQUIRE) == 0) return;
  signal_post(SIG_MSG_EXIT, 0, 0);
  sys_os_wait_thread_exit(&g_sig_srv.task_tid);
}

static void signal_stop_timer() {
  // Cleared before the signal, so the woken thread sees 0 and leaves. The signal object is
  // destroyed only once that thread is gone.
  __atomic_store_n(&g_sig_srv.timer_run, 0, __ATOMIC_RELEASE);
  if (__atomic_load_n(&g_sig_srv.timer_tid, __ATOMIC_ACQUIRE) != 0) {
    sys_os_sig_sign(g_sig_srv.timer_sig);
    sys_os_wait_thread_exit(&g_sig_srv.timer_tid);
  }
  sys_os_destroy_sig(g_sig_srv.timer_sig);
  g_sig_srv.timer_sig = nullptr;
}

void signal_srv_stop() {
  signal_stop_timer();
  signal_stop_task();
  signal_release_all();
  // After the releases: their closes and key deletions go out first.
  if (g_redis_started) sig_redis_stop();
  g_redis_started = false;
  // The listeners may still report connections ending until they stop, so
  // the pools and the queue they post to go only after them.
  if (g_http_started) http_srv_deinit(&g_sig_srv.http);
  if (g_https_started) http_srv_deinit(&g_sig_srv.https);
  g_http_started = g_https_started = false;
  signal_core_deinit();
  http_msg_buf_deinit();
  sys_buf_deinit();
  log_close();
}

namespace {

uint32_t local_sessions() {
  SysLock core(g_sig_srv.core_mutex);
  return g_sig_srv.sua_used;
}

uint32_t local_connections() {
  SysLock core(g_sig_srv.core_mutex);
  return g_sig_srv.rua_used;
}

// Every registered connection is told to go elsewhere.
void close_for_drain() {
  std::vector<SIG_RUA*> held;
  {
    SysLock core(g_sig_srv.core_mutex);
    for (uint32_t i = 0; i < g_sig_srv.rua_num; i++) {
      SIG_RUA* rua = sig_rua_by_index(i);
      if (rua != nullptr && (rua->flags & SIG_FLAG_INUSE) && rua->registered && !rua->cln_closed &&
          sig_rua_hold(rua)) {
        held.push_back(rua);
      }
    }
  }
  for (SIG_RUA* rua : held) {
    ws_send_close_reason(rua, SIG_DRAIN_REASON);
    signal_srv_stop_rua(rua);
    sig_rua_put(rua);
  }
}

}  // namespace

void signal_srv_drain() {
  uint32_t most = g_sig_cfg.drain_seconds;
  {
    SysLock core(g_sig_srv.core_mutex);
    __atomic_or_fetch(&g_sig_srv.flags, SIG_SRV_DRAINING, __ATOMIC_ACQ_REL);
  }
  sig_redis_drain_keys();
  log_print(HT_LOG_INFO, "%s, draining: no new connects, waiting up to %u s for %u sessions\r\n", __func__, most,
            local_sessions());
  uint64_t end = sys_os_get_us() + uint64_t(most) * 1000000u;
  while (local_sessions() > 0 && sys_os_get_us() < end) sys_os_sleep_ms(100);
  uint32_t left = local_sessions();
  log_print(HT_LOG_INFO, "%s, %u sessions left: closing the devices (\"%s\")\r\n", __func__, left, SIG_DRAIN_REASON);
  close_for_drain();
  // The closes go out before the stop releases what is left.
  for (int i = 0; i < 20 && local_connections() > 0; i++) sys_os_sleep_ms(50);
}

void sig_handler(int event) {
  static volatile int stopped = 0;
  if (event == 0) log_print(HT_LOG_DBG, "%s, CTRL+C\r\n", "sig_handler");
  if (event == 1) log_print(HT_LOG_DBG, "%s, CTRL+Break\r\n", "sig_handler");
  if (event == 2) log_print(HT_LOG_DBG, "%s, Closing\r\n", "sig_handler");
  // A second event, such as a close after Ctrl+C, is logged but does not run the stop sequence
  // again.
  if (stopped) return;
  stopped = 1;
  signal_srv_stop();
}
