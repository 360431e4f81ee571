// The signaling receive thread, the main task and the reconnection step.
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_sua.h"

// State shared by the receive task, the main task and the start and stop sequences. The receive
// task reads the signaling link and reports its loss through msg_queue; the main task takes
// messages from that queue, reconnects and handles sessions. Flags and thread markers are read and
// written atomically, and rtc_start1 zeroes the whole record, so no task of a former run may be
// alive then.
RTC_CTX g_rtc_ctx;

namespace {

// Orders the start of a receive thread against the stop sequence.
std::mutex g_rx_lock;

// Waits up to one second for the signaling socket: 1 readable, 0 time-out,
// -1 error.
int wait_readable(int fd) {
  pollfd pfd = {fd, POLLIN, 0};
  // The one-second limit is what lets rtc_rx_task look at its run flag again on a silent link, so
  // stopping it can take about that long.
  int ret = poll(&pfd, 1, 1000);
  // A signal that interrupts the poll is treated like a time-out and does not count as a lost
  // connection.
  if (ret < 0 && errno == EINTR) return 0;
  return ret < 0 ? -1 : (ret > 0 ? 1 : 0);
}

// One pass of the receive loop; false when the connection is gone.
bool rx_once(SIGNAL_CLN* cln) {
  if (cln->http.cfd <= 0) return false;
  if (!signal_rx_pending(cln)) {
    int ready = wait_readable(cln->http.cfd);
    if (ready == 0) return true;
    if (ready < 0) {
      log_print(HT_LOG_WARN, "%s, ret = %d, err = %s\r\n", "signal_data_rx", -1, strerror(errno));
      return false;
    }
  }
  int n = signal_data_rx(cln);
  if (n == SIGNAL_RX_AGAIN) return true;
  if (n <= 0) {
    log_print(HT_LOG_WARN, "%s, ret = %d, err = %s\r\n", "signal_data_rx", n, n < 0 ? strerror(errno) : "closed");
    return false;
  }
  if (cln->ws.rlen >= 2) signal_data_process(cln);
  return true;
}

}  // namespace

void rtc_set_flag(uint32_t bit) { __atomic_fetch_or(&g_rtc_ctx.flags, bit, __ATOMIC_SEQ_CST); }
void rtc_clear_flag(uint32_t bit) { __atomic_fetch_and(&g_rtc_ctx.flags, ~bit, __ATOMIC_SEQ_CST); }
int rtc_test_flag(uint32_t bit) { return (__atomic_load_n(&g_rtc_ctx.flags, __ATOMIC_SEQ_CST) & bit) ? 1 : 0; }

int rtc_post_msg(uint32_t type, uint32_t sua_idx, uint32_t state) {
  return rtc_post_msg_serial(type, sua_idx, state, 0);
}

int rtc_post_msg_serial(uint32_t type, uint32_t sua_idx, uint32_t state, uint32_t serial) {
  if (!g_rtc_ctx.msg_queue) return 0;
  RTC_MSG msg;
  memset(&msg, 0, sizeof(msg));
  msg.type = type;
  msg.sua_idx = sua_idx;
  msg.state = state;
  // The serial travels in reserved[0], where rtc_main_task picks it up to tell whether the record
  // still belongs to the same session.
  msg.reserved[0] = serial;
  return hqBufPut(g_rtc_ctx.msg_queue, &msg) ? 1 : 0;
}

void* rtc_rx_task(void* arg) {
  SIGNAL_CLN* cln = &g_rtc_ctx.sig_cln;
  bool lost = false;
  while (rtc_test_flag(RTC_FLAG_SIG_RX)) {
    if (!rx_once(cln)) {
      lost = true;
      break;
    }
  }
  if (lost) {
    signal_set_reg_state(cln, SIGNAL_REG_NONE);
    // The main task hands it to the reconnection thread; with the queue
    // full this thread does so itself, so the link is never left down.
    if (!rtc_post_msg(RTC_MSG_SIG_RECONN, PPS_INVALID_INDEX, 0)) rtc_sig_reconn_kick();
  }
  log_print(HT_LOG_INFO, "%s, task exit\r\n", "rtc_rx_task");
  __atomic_store_n(&g_rtc_ctx.rx_tid, 0, __ATOMIC_SEQ_CST);
  return nullptr;
}

int rtc_start_rx_task() {
  std::lock_guard<std::mutex> lock(g_rx_lock);
  // Tested under the lock that rtc_stop_rx_task also takes. Either the stop sequence comes second
  // and clears the flag set below, or it came first and this test sees it.
  if (rtc_test_flag(RTC_FLAG_STOPPING)) return 0;
  rtc_set_flag(RTC_FLAG_SIG_RX);
  // The marker is set before the thread runs so that a waiter never misses it.
  __atomic_store_n(&g_rtc_ctx.rx_tid, 1, __ATOMIC_SEQ_CST);
  uint32_t tid = sys_os_create_thread(rtc_rx_task, nullptr);
  if (!tid) {
    __atomic_store_n(&g_rtc_ctx.rx_tid, 0, __ATOMIC_SEQ_CST);
    rtc_clear_flag(RTC_FLAG_SIG_RX);
    return 0;
  }
  return 1;
}

void rtc_stop_rx_task() {
  {
    std::lock_guard<std::mutex> lock(g_rx_lock);
    rtc_clear_flag(RTC_FLAG_SIG_RX);
  }
  // Waits after giving up the lock. The receive task must not call this itself, as it would be
  // waiting for its own end.
  sys_os_wait_thread_exit(&g_rtc_ctx.rx_tid);
}

void* rtc_main_task(void* arg) {
  RTC_MSG msg;
  for (;;) {
    if (!hqBufGet(g_rtc_ctx.msg_queue, &msg)) continue;
    switch (msg.type) {
      case RTC_MSG_ICE_STATE:
        rtc_sua_on_message(msg.sua_idx, msg.reserved[0]);
        break;
      case RTC_MSG_TIMER:
        rtc_sua_on_timer();
        break;
      case RTC_MSG_STOP_SUA: {
        // The request recorded in the session, else the message's own.
        SuaEnd why = msg.state ? static_cast<SuaEnd>(msg.state) : SuaEnd::BrowserClose;
        rtc_sua_on_message(msg.sua_idx, msg.reserved[0]);
        rtc_sua_stop(msg.sua_idx, msg.reserved[0], why);
        break;
      }
      case RTC_MSG_SIG_RECONN:
        rtc_sig_reconn_kick();
        break;
      case RTC_MSG_SOURCE:
        rtc_sua_poll_waiting(rtc_sua_uptime());
        break;
      case RTC_MSG_EXIT:
        __atomic_store_n(&g_rtc_ctx.main_tid, 0, __ATOMIC_SEQ_CST);
        return nullptr;
      default:
        break;
    }
  }
}
