// Velocast's process state: the main queue, the thread markers, the
// listeners and the signaling client.
#pragma once
#include <cstdint>

#include "http/http_srv.h"
#include "runtime/hqueue.h"
#include "velocast/signal_client.h"

// RTC_CTX.flags
enum : uint32_t {
  RTC_FLAG_STARTED = 1u << 0,
  RTC_FLAG_SIG_RX = 1u << 5,   // the signaling receive thread runs while set
  RTC_FLAG_STOPPING = 1u << 31,  // the stop sequence has begun
};

// Main-queue message types.
enum : uint32_t {
  RTC_MSG_ICE_STATE = 1,
  RTC_MSG_TIMER = 2,
  RTC_MSG_STOP_SUA = 3,
  RTC_MSG_SIG_RECONN = 4,
  RTC_MSG_EXIT = 5,
  RTC_MSG_SOURCE = 6,  // a proxy's source changed: sessions waiting for one look again
};

// The main queue has these slots, and as many more per session as one
// session can have messages waiting (its states and one end request), so
// that it does not fill while the main task runs.
constexpr uint32_t RTC_MAIN_QUEUE_SIZE = 16;
constexpr uint32_t RTC_MAIN_QUEUE_PER_SESSION = 8;
// How long the start waits for the register result.
constexpr uint32_t RTC_REGISTER_WAIT_MS = 10000;

struct RTC_MSG {
  uint32_t sua_idx;
  uint32_t state;
  uint32_t type;
  uint32_t reserved[3];  // [0]: session serial (0: any)
};
static_assert(sizeof(RTC_MSG) == 24, "main-queue messages are 24 bytes");

struct HTTPD;

struct RTC_CTX {
  volatile uint32_t flags;
  HQUEUE* msg_queue;
  SIGNAL_CLN sig_cln;
  volatile uint32_t rx_tid;     // running marker of rtc_rx_task
  volatile uint32_t main_tid;   // running marker of rtc_main_task
  volatile uint32_t timer_tid;  // running marker of the one-second timer
  HTTPSRV http_srv;
  HTTPSRV https_srv;
  int http_started;
  int https_started;
  HTTPD* httpd;
};

extern RTC_CTX g_rtc_ctx;

// Atomic access to RTC_CTX.flags.
void rtc_set_flag(uint32_t bit);
void rtc_clear_flag(uint32_t bit);
int rtc_test_flag(uint32_t bit);

// Posts a message to the main queue; 1 when queued.
int rtc_post_msg(uint32_t type, uint32_t sua_idx, uint32_t state);
// The same for a message about one session: serial (in the first reserved
// word) names the session, so that a message reaching the main task after
// the record went to another session does nothing.
int rtc_post_msg_serial(uint32_t type, uint32_t sua_idx, uint32_t state, uint32_t serial);

// Start and stop.
int rtc_start(const char* config_path);
int rtc_start1();
void rtc_stop();

// Threads and the timer.
void* rtc_rx_task(void* arg);
void* rtc_main_task(void* arg);
int rtc_timer_start();
void rtc_timer_stop();
// One reconnection attempt: a new link, the receive thread and the register
// request; 1 when the link is up again.
int rtc_sig_reconn();
// Starts the reconnection thread unless it runs; it tries until the link is
// up or the stop sequence begins, so neither the main task nor the receive
// thread waits on a connect.
void rtc_sig_reconn_kick();
// Ends the reconnection thread (stop sequence, after STOPPING was set).
void rtc_sig_reconn_stop();
// Starts the receive thread with the receive flag set, unless the stop
// sequence has begun. 1 when it runs.
int rtc_start_rx_task();
// Clears the receive flag and waits until the receive thread has ended.
void rtc_stop_rx_task();
