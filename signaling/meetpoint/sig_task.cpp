#include "signaling/meetpoint/sig_task.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "signaling/meetpoint/sig_clock.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_ws.h"

int signal_post(uint32_t type, uint32_t index, uint32_t gen) {
  SIG_MSG msg;
  memset(&msg, 0, sizeof(msg));
  msg.type = type;
  msg.index = index;
  msg.gen = gen;
  return hqBufPut(g_sig_srv.queue, &msg);
}

int signal_srv_stop_rua(SIG_RUA* rua) {
  SysLock core(g_sig_srv.core_mutex);
  if (rua->stopping) return 0;
  rua->stopping = 1;
  if (!signal_post(SIG_MSG_STOP_RUA, sig_rua_index(rua), rua->gen)) {
    // The next timer tick releases records left stopping.
    log_print(HT_LOG_ERR, "%s, hqBufPut failed!!!\r\n", "signal_srv_stop_rua");
  }
  return 0;
}

// The other end of a session whose connection ends is told, so that a
// device stops serving a browser that is gone and a browser stops waiting.
static void sig_session_ending(SIG_SUA* sua, SIG_RUA* other) {
  if (other == nullptr || other->dead || other->stopping || other->cln_closed || !other->registered) return;
  ws_send_session_close(other, sua->id);
}

void sig_rua_release(SIG_RUA* rua) {
  HTTPCLN* cln;
  HTTPSRV* srv;
  bool cln_closed;
  {
    SysLock core(g_sig_srv.core_mutex);
    if (rua->dead || !(rua->flags & SIG_FLAG_INUSE)) return;
    // From here no handler on any thread uses the record.
    rua->dead = 1;
    if (rua->registered && !rua->cln_closed) ws_send_close(rua);
    sig_sua_release_for(rua, sig_session_ending);
    cln = rua->p_cln;
    srv = rua->p_srv;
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

void signal_timer_scan() {
  SIG_RUA* expired[SIG_RUA_NUM];
  uint32_t count = 0;
  {
    SysLock core(g_sig_srv.core_mutex);
    uint32_t now = sig_clock_now();
    for (uint32_t i = 0; i < SIG_RUA_NUM; i++) {
      SIG_RUA* rua = sig_rua_by_index(i);
      if (rua == nullptr || !(rua->flags & SIG_FLAG_INUSE) || rua->dead) continue;
      int32_t idle = static_cast<int32_t>(now - rua->last_time);
      if (rua->stopping) {
        expired[count++] = rua;
      } else if (rua->registered) {
        if (idle > SIG_DROP_AFTER_S) {
          log_print(HT_LOG_INFO, "timeout free rua!\r\n");
          expired[count++] = rua;
        } else if (idle > SIG_PING_AFTER_S) {
          ws_send_ping(rua);
        }
      } else if (idle > SIG_UNREG_DROP_AFTER_S) {
        log_print(HT_LOG_INFO, "timeout free rua!\r\n");
        expired[count++] = rua;
      }
    }
  }
  // Only this thread releases records, so the list stays valid.
  for (uint32_t i = 0; i < count; i++) sig_rua_release(expired[i]);
}

int signal_task_process(const SIG_MSG* msg) {
  switch (msg->type) {
    case SIG_MSG_TIMER:
      signal_timer_scan();
      return 1;
    case SIG_MSG_STOP_RUA: {
      SIG_RUA* rua = sig_rua_by_index(msg->index);
      if (rua == nullptr) return 1;
      bool current;
      {
        SysLock core(g_sig_srv.core_mutex);
        current = (rua->flags & SIG_FLAG_INUSE) && rua->gen == msg->gen;
      }
      // A stale message names a record that was released (and maybe taken
      // again) since it was posted.
      if (current) sig_rua_release(rua);
      return 1;
    }
    case SIG_MSG_EXIT:
      return 0;
    default:
      return 1;
  }
}

void* signal_task(void* arg) {
  SIG_MSG msg;
  for (;;) {
    if (!hqBufGet(g_sig_srv.queue, &msg)) continue;
    if (!signal_task_process(&msg)) break;
  }
  __atomic_store_n(&g_sig_srv.task_tid, 0, __ATOMIC_RELEASE);
  return nullptr;
}

void signal_timer_callback() {
  if (__atomic_load_n(&g_sig_srv.flags, __ATOMIC_ACQUIRE) & SIG_SRV_RUNNING) signal_post(SIG_MSG_TIMER, 0, 0);
}

void* signal_timer_thread(void* arg) {
  uint32_t period = sig_clock_timer_ms();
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
