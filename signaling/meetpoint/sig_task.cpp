#include "signaling/meetpoint/sig_task.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "signaling/meetpoint/sig_bus.h"
#include "signaling/meetpoint/sig_clock.h"
#include "signaling/meetpoint/sig_index.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_wheel.h"
#include "signaling/meetpoint/sig_ws.h"

// Records waiting for the task: stops asked for and final releases. Each
// record is on it at most once at a time (its queued flag).
struct SIG_WORK {
  void* mutex;
  void* sig;  // wakes the task
  SIG_RUA* head;
  SIG_RUA* tail;
  uint32_t ticks;  // timer ticks not run yet
  bool exit;
};

enum : uint32_t { kQueuedNone = 0, kQueuedStop = 1, kQueuedFinal = 2 };

namespace {

// Records visited per wheel step; the rest wait for the next step.
constexpr uint32_t kVisitBatch = 4096;

void work_push(SIG_RUA* rua, uint32_t why) {
  SIG_WORK* w = g_sig_srv.work;
  if (w == nullptr) return;
  {
    SysLock lock(w->mutex);
    if (rua->queued != kQueuedNone) {
      if (why == kQueuedFinal) rua->queued = kQueuedFinal;  // the stop item runs as the final one
      return;
    }
    rua->queued = why;
    rua->work_next = nullptr;
    if (w->tail != nullptr) w->tail->work_next = rua;
    else w->head = rua;
    w->tail = rua;
  }
  sys_os_sig_sign(w->sig);
}

SIG_RUA* work_pop(uint32_t* why) {
  SIG_WORK* w = g_sig_srv.work;
  SysLock lock(w->mutex);
  SIG_RUA* rua = w->head;
  if (rua == nullptr) return nullptr;
  w->head = rua->work_next;
  if (w->head == nullptr) w->tail = nullptr;
  *why = rua->queued;
  rua->queued = kQueuedNone;
  rua->work_next = nullptr;
  return rua;
}

// The end of a connection's release, once nobody holds it.
void final_release(SIG_RUA* rua) {
  HTTPCLN* cln = rua->p_cln;
  HTTPSRV* srv = rua->p_srv;
  bool cln_closed;
  {
    SysLock core(g_sig_srv.core_mutex);
    cln_closed = rua->cln_closed != 0;
  }
  if (cln != nullptr) {
    {
      // Waits for a data callback that may still be running on this record.
      SysLock user(cln->userdata_mutex);
      cln->p_userdata = nullptr;
      // Our reference keeps the socket open; ending it makes the listener let
      // go of the connection at once instead of when the peer closes. What
      // was sent to it (a refusal, the close frame) still reaches the peer.
      if (!cln_closed && g_sig_srv.ops.close) g_sig_srv.ops.close(cln);
    }
    if (g_sig_srv.ops.release) g_sig_srv.ops.release(srv, cln);
  }
  free(rua->ws.data);
  rua->ws.data = nullptr;
  SysLock core(g_sig_srv.core_mutex);
  sig_rua_set_idle_rua(rua);
}

struct Ending {
  SIG_RUA* other;  // held, or null for an end on another meetpoint
  std::string session;
};

// Collected under the core lock: the other ends of the sessions that go.
thread_local std::vector<Ending>* t_endings = nullptr;

void session_ending(SIG_SUA* sua, SIG_RUA* other) {
  if (other == nullptr || other->dead || other->stopping || other->cln_closed || !other->registered) return;
  if (!sig_rua_hold(other)) return;
  t_endings->push_back(Ending{other, sua->id});
}

// The keepalive rule of one connection at keepalive second now: ping, drop,
// or nothing; returns the second it is due at next, 0 when it goes.
uint32_t keepalive_visit(SIG_RUA* rua, uint32_t now) {
  uint32_t last = __atomic_load_n(&rua->last_time, __ATOMIC_RELAXED);
  int32_t idle = static_cast<int32_t>(now - last);
  bool registered;
  {
    SysLock core(g_sig_srv.core_mutex);
    // A stopping record is on the work list already.
    if (rua->dead || rua->stopping) return 0;
    registered = rua->registered != 0;
  }
  if (!registered) {
    if (idle <= SIG_UNREG_DROP_AFTER_S) return last + SIG_UNREG_DROP_AFTER_S + 1;
    log_print(HT_LOG_INFO, "timeout free rua!\r\n");
    signal_srv_stop_rua(rua);
    return 0;
  }
  if (idle > SIG_DROP_AFTER_S) {
    log_print(HT_LOG_INFO, "timeout free rua!\r\n");
    signal_srv_stop_rua(rua);
    return 0;
  }
  sig_bus_device_refresh(rua, now);
  if (idle > SIG_PING_AFTER_S) {
    ws_send_ping(rua);
    return now + 1;
  }
  return last + SIG_PING_AFTER_S + 1;
}

void run_stop_or_final(SIG_RUA* rua, uint32_t why) {
  if (why == kQueuedFinal) {
    final_release(rua);
  } else {
    sig_rua_release(rua);
  }
}

}  // namespace

int signal_work_init() {
  auto* w = new (std::nothrow) SIG_WORK{};
  if (w == nullptr) return 0;
  w->mutex = sys_os_create_mutex();
  w->sig = sys_os_create_sig();
  g_sig_srv.work = w;
  return w->mutex && w->sig ? 1 : 0;
}

void signal_work_deinit() {
  SIG_WORK* w = g_sig_srv.work;
  if (w == nullptr) return;
  sys_os_destroy_sig(w->sig);
  sys_os_destroy_mutex(w->mutex);
  delete w;
  g_sig_srv.work = nullptr;
}

int signal_srv_stop_rua(SIG_RUA* rua) {
  SysLock core(g_sig_srv.core_mutex);
  if (rua->stopping || rua->dead) return 0;
  __atomic_store_n(&rua->stopping, 1, __ATOMIC_RELAXED);
  work_push(rua, kQueuedStop);
  return 0;
}

void signal_srv_final_rua(SIG_RUA* rua) { work_push(rua, kQueuedFinal); }

int signal_post(uint32_t type, uint32_t index, uint32_t gen) {
  SIG_WORK* w = g_sig_srv.work;
  if (w == nullptr) return 0;
  if (type == SIG_MSG_STOP_RUA) {
    SIG_RUA* rua = sig_rua_by_index(index);
    if (rua == nullptr) return 0;
    {
      // A stale request names a record released (and maybe taken again) since.
      SysLock core(g_sig_srv.core_mutex);
      if (!(rua->flags & SIG_FLAG_INUSE) || rua->gen != gen) return 1;
    }
    signal_srv_stop_rua(rua);
    return 1;
  }
  {
    SysLock lock(w->mutex);
    if (type == SIG_MSG_TIMER) w->ticks++;
    if (type == SIG_MSG_EXIT) w->exit = true;
  }
  sys_os_sig_sign(w->sig);
  return 1;
}

void sig_rua_release(SIG_RUA* rua) {
  std::vector<Ending> endings;
  bool close_frame;
  {
    SysLock core(g_sig_srv.core_mutex);
    if (rua->dead || !(rua->flags & SIG_FLAG_INUSE)) return;
    // From here no handler on any thread takes the record.
    __atomic_store_n(&rua->dead, 1, __ATOMIC_RELAXED);
    close_frame = rua->registered && !rua->cln_closed;
    sig_index_del_rua(rua);
    t_endings = &endings;
    sig_sua_release_for(rua, session_ending);
    t_endings = nullptr;
  }
  sig_wheel_remove(rua);
  if (rua->registered && rua->may_serve) __atomic_sub_fetch(&g_sig_srv.devices, 1, __ATOMIC_RELAXED);
  sig_bus_device_down(rua);
  // Frames go out without the core lock.
  if (close_frame) ws_send_close(rua);
  for (Ending& e : endings) {
    ws_send_session_close(e.other, e.session.c_str());
    sig_rua_put(e.other);
  }
  sig_rua_put(rua);  // the record's own reference: the release ends once nobody holds it
}

int signal_task_drain(bool* exit) {
  SIG_WORK* w = g_sig_srv.work;
  if (w == nullptr) return 0;
  int n = 0;
  uint32_t ticks;
  bool ending;
  {
    SysLock lock(w->mutex);
    ticks = w->ticks;
    w->ticks = 0;
    ending = w->exit;
  }
  if (ending) {
    if (exit != nullptr) *exit = true;
    return 0;
  }
  if (ticks > 0) {
    signal_wheel_tick();
    n++;
  }
  uint32_t why;
  // A release and its final step count as one.
  while (SIG_RUA* rua = work_pop(&why)) {
    run_stop_or_final(rua, why);
    if (why != kQueuedFinal) n++;
  }
  return n;
}

void* signal_task(void* arg) {
  for (;;) {
    bool exit = false;
    signal_task_drain(&exit);
    if (exit) break;
    sys_os_sig_wait_timeout(g_sig_srv.work->sig, 1000);
  }
  __atomic_store_n(&g_sig_srv.task_tid, 0, __ATOMIC_RELEASE);
  return nullptr;
}

void signal_keepalive_schedule(SIG_RUA* rua) {
  uint32_t last = __atomic_load_n(&rua->last_time, __ATOMIC_RELAXED);
  uint32_t after = rua->registered ? SIG_PING_AFTER_S : SIG_UNREG_DROP_AFTER_S;
  sig_wheel_set(rua, sig_wheel_tick_of(rua, last + static_cast<uint32_t>(after) + 1));
}

void signal_wheel_tick() {
  uint32_t now_tick = sig_wheel_now();
  uint32_t now = now_tick / SIG_WHEEL_SUB;
  std::vector<SIG_RUA*> due(kVisitBatch);
  for (;;) {
    uint32_t n = sig_wheel_take_due(now_tick, due.data(), kVisitBatch);
    for (uint32_t i = 0; i < n; i++) {
      uint32_t next = keepalive_visit(due[i], now);
      if (next != 0) sig_wheel_set(due[i], sig_wheel_tick_of(due[i], next));
    }
    if (n < kVisitBatch) break;
  }
}

void signal_timer_scan() {
  uint32_t now = sig_clock_now();
  for (uint32_t i = 0; i < g_sig_srv.rua_num; i++) {
    SIG_RUA* rua = sig_rua_by_index(i);
    bool live;
    {
      SysLock core(g_sig_srv.core_mutex);
      live = rua != nullptr && (rua->flags & SIG_FLAG_INUSE) && !rua->dead;
    }
    if (!live) continue;
    uint32_t next = keepalive_visit(rua, now);
    if (next != 0) sig_wheel_set(rua, sig_wheel_tick_of(rua, next));
  }
  signal_task_drain();
}

void signal_timer_callback() {
  if (__atomic_load_n(&g_sig_srv.flags, __ATOMIC_ACQUIRE) & SIG_SRV_RUNNING) signal_post(SIG_MSG_TIMER, 0, 0);
}

void* signal_timer_thread(void* arg) {
  // The wheel turns SIG_WHEEL_SUB times per keepalive second.
  uint32_t period = sig_clock_timer_ms() / SIG_WHEEL_SUB;
  if (period == 0) period = 1;
  uint64_t next = sys_os_get_us() + period * 1000ull;
  while (__atomic_load_n(&g_sig_srv.timer_run, __ATOMIC_ACQUIRE)) {
    uint64_t now = sys_os_get_us();
    if (now < next) {
      sys_os_sig_wait_timeout(g_sig_srv.timer_sig, static_cast<uint32_t>((next - now + 999) / 1000));
      continue;
    }
    signal_timer_callback();
    next += period * 1000ull;
    // After a long stall, tick once and resume the period from now.
    if (next < now) next = now + period * 1000ull;
  }
  __atomic_store_n(&g_sig_srv.timer_tid, 0, __ATOMIC_RELEASE);
  return nullptr;
}
