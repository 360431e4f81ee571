// Reconnection of the signaling link on a thread of its own: a connect can
// take seconds (time-outs, TLS), and the main task must keep serving the
// sessions meanwhile.
#include <mutex>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "runtime/sys_thread.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"
#include "velocast/signal_failover.h"

namespace {

constexpr uint32_t RETRY_FIRST_MS = 100;
constexpr uint32_t RETRY_MAX_MS = 5000;
// A connect attempt is bounded by its time-outs (TCP, TLS, upgrade).
constexpr uint32_t JOIN_MS = 3 * SIGNAL_CONNECT_TIMEOUT_MS;

std::mutex g_lock;
SysThread g_thread;
bool g_running;

bool stopping() { return rtc_test_flag(RTC_FLAG_STOPPING) != 0; }

// Sleeps ms in short steps, so that a stop is not kept waiting.
void pause_ms(uint32_t ms) {
  for (uint32_t slept = 0; slept < ms && !stopping(); slept += 50) sys_os_sleep_ms(50);
}

void* reconn_task(void*) {
  uint32_t delay = RETRY_FIRST_MS;
  while (!stopping() && !rtc_sig_reconn()) {
    pause_ms(delay);
    delay = delay * 2 > RETRY_MAX_MS ? RETRY_MAX_MS : delay * 2;
  }
  std::lock_guard<std::mutex> lock(g_lock);
  g_running = false;
  return nullptr;
}

}  // namespace

int rtc_sig_reconn() {
  SIGNAL_CLN* cln = &g_rtc_ctx.sig_cln;
  if (stopping()) return 0;
  rtc_stop_rx_task();
  signal_send_close(cln);
  // The next server of the list: the one just lost may be gone.
  if (signal_connect_next(cln, rtc_signal_url())) {
    if (!rtc_start_rx_task()) return 0;  // stopping: the stop sequence closes the link
    signal_register(cln);
    return 1;
  }
  signal_set_reg_state(cln, SIGNAL_REG_NONE);
  return 0;
}

void rtc_sig_reconn_kick() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_running || stopping()) return;
  // A previous run cleared g_running as its last step: it ends at once.
  if (!g_thread.join(1000)) return;
  g_running = g_thread.start(reconn_task, nullptr);
  if (!g_running) log_print(HT_LOG_ERR, "%s, reconnection thread not started\r\n", __func__);
}

void rtc_sig_reconn_stop() {
  // STOPPING is set: once a kick that began before it has left, no kick
  // starts a thread. The join is not under g_lock: the thread takes it as
  // it ends.
  { std::lock_guard<std::mutex> lock(g_lock); }
  if (g_thread.join(JOIN_MS)) return;
  log_print(HT_LOG_ERR, "%s, reconnection did not end in %u ms\r\n", __func__, JOIN_MS);
  g_thread.detach();
}
