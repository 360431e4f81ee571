// The one-second timer that feeds the main task.
#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"

namespace {

// Posts RTC_MSG_TIMER about once a second from its own thread while any of the low four state
// flags is set. The task sleeps on g_timer_sig until the next deadline and leaves once g_timer_run
// is 0. rtc_timer_stop clears that flag, wakes the task and waits on timer_tid before it destroys
// the signal.
void* g_timer_sig;
volatile int g_timer_run;

constexpr uint32_t RTC_TIMER_FLAGS = 0x0Fu;  // the low four state flags

void rtc_timer_callback() {
  if (__atomic_load_n(&g_rtc_ctx.flags, __ATOMIC_SEQ_CST) & RTC_TIMER_FLAGS) rtc_post_msg(RTC_MSG_TIMER, 0, 0);
}

void* rtc_timer_task(void* arg) {
  uint64_t next = sys_os_get_us() + 1000000;
  while (__atomic_load_n(&g_timer_run, __ATOMIC_SEQ_CST)) {
    uint64_t now = sys_os_get_us();
    if (now < next) {
      // Rounded up to whole milliseconds: 1 us left waits 1 ms, not 0.
      sys_os_sig_wait_timeout(g_timer_sig, (uint32_t)((next - now + 999) / 1000));
      continue;
    }
    next += 1000000;
    // With next at 6.0 s and now at 8.2 s, the next tick is due at 9.2 s.
    if (next < now) next = now + 1000000;  // fell behind: no burst of ticks
    rtc_timer_callback();
  }
  __atomic_store_n(&g_rtc_ctx.timer_tid, 0, __ATOMIC_SEQ_CST);
  return nullptr;
}

}  // namespace

int rtc_timer_start() {
  if (!g_timer_sig) g_timer_sig = sys_os_create_sig();
  if (!g_timer_sig) return 0;
  __atomic_store_n(&g_timer_run, 1, __ATOMIC_SEQ_CST);
  // Set before the thread exists, so that it cannot overwrite the task's own reset to 0.
  __atomic_store_n(&g_rtc_ctx.timer_tid, 1, __ATOMIC_SEQ_CST);
  if (!sys_os_create_thread(rtc_timer_task, nullptr)) {
    __atomic_store_n(&g_rtc_ctx.timer_tid, 0, __ATOMIC_SEQ_CST);
    return 0;
  }
  return 1;
}

void rtc_timer_stop() {
  __atomic_store_n(&g_timer_run, 0, __ATOMIC_SEQ_CST);
  if (g_timer_sig) sys_os_sig_sign(g_timer_sig);
  sys_os_wait_thread_exit(&g_rtc_ctx.timer_tid);
  sys_os_destroy_sig(g_timer_sig);
  g_timer_sig = nullptr;
}
