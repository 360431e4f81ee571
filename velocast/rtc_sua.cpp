// The session pool of four records, its used list, and the release of a
// session.
#include "velocast/rtc_sua.h"

#include <cstddef>
#include <cstring>

#include "runtime/ppstack.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua_internal.h"
#include "webrtc/peer_connection.h"

namespace {

PPS_CTX* g_sua_pool;
PPS_CTX* g_sua_list;
// Last serial handed out, counted over all records. Destroying the pool does not reset it, so the
// numbers go on after a new rtc_sua_pool_init.
uint32_t g_sua_serial;
rtc_uptime_fn g_clock;

void clear_flag(RTC_SUA* sua, uint32_t bit) { __atomic_fetch_and(&sua->flags, ~bit, __ATOMIC_SEQ_CST); }

}  // namespace

// The mutex is made on the first call; C++ runs the initialiser of a local static once even when
// several threads arrive together.
void* rtc_sua_lock() {
  static void* mutex = sys_os_create_mutex();
  return mutex;
}

// With a pool already in place this returns 1 and changes nothing. If the list cannot be made the
// pool is freed again, so the two pointers are either both set or both null.
int rtc_sua_pool_init() {
  if (g_sua_pool) return 1;
  g_sua_pool = pps_ctx_fl_init(RTC_MAX_SUA, sizeof(RTC_SUA));
  if (!g_sua_pool) return 0;
  g_sua_list = pps_ul_init(g_sua_pool);
  if (!g_sua_list) {
    pps_fl_free(g_sua_pool);
    g_sua_pool = nullptr;
    return 0;
  }
  return 1;
}

void rtc_sua_pool_deinit() {
  pps_ul_free(g_sua_list);
  pps_fl_free(g_sua_pool);
  // The null pointers make lookups and rtc_sua_get_idle_sua report nothing from here on, and let
  // rtc_sua_pool_init build a new pool.
  g_sua_list = nullptr;
  g_sua_pool = nullptr;
}

void rtc_sua_release_all() {
  // Goes by index and not along the used list, because each release takes its record off that
  // list.
  for (uint32_t i = 0; i < RTC_MAX_SUA; i++) {
    RTC_SUA* sua = rtc_sua_by_index(i);
    if (sua) rtc_sua_set_idle_sua(sua);
  }
}

void rtc_sua_set_clock(rtc_uptime_fn fn) { g_clock = fn; }

// Zeroes a record of the free list. Its flags are already 0 and other
// threads read them while they scan the pool, so they get an atomic store.
static void sua_clear(RTC_SUA* sua) {
  // The memset below starts sizeof(flags) bytes into the record, which skips exactly that field
  // only while it comes first.
  static_assert(offsetof(RTC_SUA, flags) == 0, "flags lead the record");
  __atomic_store_n(&sua->flags, 0, __ATOMIC_SEQ_CST);
  memset(reinterpret_cast<char*>(sua) + sizeof(sua->flags), 0, sizeof(*sua) - sizeof(sua->flags));
}

uint32_t rtc_sua_uptime() { return g_clock ? g_clock() : sys_os_get_uptime(); }

uint32_t rtc_sua_index(const RTC_SUA* sua) {
  if (!g_sua_pool || !sua) return PPS_INVALID_INDEX;
  return pps_get_index(g_sua_pool, const_cast<RTC_SUA*>(sua));
}

// Finds a record only between rtc_sua_set_used and its release. No lock is held on return, so a
// caller that keeps using the pointer must itself hold off the release, as rtc_sua_handle_answer
// does with rtc_sua_lock.
RTC_SUA* rtc_sua_by_index(uint32_t idx) {
  if (!g_sua_pool || idx == PPS_INVALID_INDEX) return nullptr;
  RTC_SUA* sua = static_cast<RTC_SUA*>(pps_get_node_by_index(g_sua_pool, idx));
  if (!sua || !(__atomic_load_n(&sua->flags, __ATOMIC_SEQ_CST) & RTC_SUA_IN_USE)) return nullptr;
  return sua;
}

uint32_t rtc_sua_count() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < RTC_MAX_SUA; i++)
    if (rtc_sua_by_index(i)) n++;
  return n;
}

// The record returned is in neither the free list nor the used list. The caller must pass it to
// rtc_sua_set_used or rtc_sua_put_back, or the slot is lost to the pool.
RTC_SUA* rtc_sua_get_idle_sua() {
  if (!g_sua_pool) return nullptr;
  RTC_SUA* sua = static_cast<RTC_SUA*>(pps_fl_pop(g_sua_pool));
  if (!sua) return nullptr;
  sua_clear(sua);
  sua->serial = __atomic_add_fetch(&g_sua_serial, 1, __ATOMIC_SEQ_CST);
  // After 0xFFFFFFFF the counter wraps to 0, which in a message means any session with that index,
  // so the next value, 1, is taken.
  if (sua->serial == 0) sua->serial = __atomic_add_fetch(&g_sua_serial, 1, __ATOMIC_SEQ_CST);
  log_print(HT_LOG_INFO, "%s, p_sua=%p, index[%u]\r\n", "rtc_sua_get_idle_sua", (void*)sua, rtc_sua_index(sua));
  return sua;
}

void rtc_sua_put_back(RTC_SUA* sua) {
  if (!sua) return;
  log_print(HT_LOG_INFO, "%s, p_sua=%p, index[%u]\r\n", "rtc_sua_set_idle_sua", (void*)sua, rtc_sua_index(sua));
  sua_clear(sua);
  pps_fl_push(g_sua_pool, sua);
}

void rtc_sua_set_used(RTC_SUA* sua) {
  // Stamped before the in-use bit is set, because the timer scan can see the record from then on.
  // With a create_time of 0 and an uptime of 1000 s it would count as expired at once.
  sua->create_time = rtc_sua_uptime();
  __atomic_fetch_or(&sua->flags, RTC_SUA_IN_USE, __ATOMIC_SEQ_CST);
  pps_ul_add(g_sua_list, sua);
}

uint32_t rtc_sua_find(const char* session_id, uint32_t* serial) {
  if (!g_sua_list || !session_id) return PPS_INVALID_INDEX;
  uint32_t idx = PPS_INVALID_INDEX;
  for (RTC_SUA* s = static_cast<RTC_SUA*>(pps_lookup_start(g_sua_list)); s;
       s = static_cast<RTC_SUA*>(pps_lookup_next(g_sua_list, s))) {
    if (strcmp(s->sid, session_id) == 0) {
      idx = rtc_sua_index(s);
      if (serial) *serial = s->serial;
      break;
    }
  }
  // A match reaches this too, since the loop breaks instead of returning, so pps_lookup_start is
  // paired with its end on both paths.
  pps_lookup_end(g_sua_list);
  return idx;
}

// Threads first (peer connection, then media), then what they used.
void rtc_sua_set_idle_sua(RTC_SUA* sua) {
  // A second release of the same record stops here, which keeps it from being pushed onto the free
  // list twice.
  if (!sua || !(sua->flags & RTC_SUA_IN_USE)) return;
  clear_flag(sua, RTC_SUA_PEER_RUNNING);
  // Clearing the bit asks the thread to end and the wait on its marker confirms it. What it used
  // may be freed only after that.
  sys_os_wait_thread_exit(&sua->peer_tid);
  clear_flag(sua, RTC_SUA_MEDIA_RUNNING);
  sys_os_wait_thread_exit(&sua->send_tid);

  rtc_media_release(sua);
  rtc_media_recv_release(sua);

  PEER_CONNECTION* pc;
  {
    // The receive thread may be applying an answer to this peer connection.
    SysLock lock(rtc_sua_lock());
    pc = sua->pc;
    sua->pc = nullptr;
    sua->rtp.pc = nullptr;
    pps_ul_del(g_sua_list, sua);
    clear_flag(sua, RTC_SUA_IN_USE);
  }
  // Destroyed outside the lock, so the receive thread is not held up meanwhile. It can no longer
  // find this session: the pointer, the list entry and the in-use bit went together under the
  // lock.
  pc_destroy(pc);

  log_print(HT_LOG_INFO, "%s, p_sua=%p, index[%u]\r\n", "rtc_sua_set_idle_sua", (void*)sua, rtc_sua_index(sua));
  sua_clear(sua);
  pps_fl_push(g_sua_pool, sua);
}
