/*
 * Multiplies system time by one process-wide rate, so that keepalive seconds and the timer period
 * speed up together. sig_clock_init sets the rate, which the other functions read without a lock,
 * so it has to run before other threads use them.
 */
#include "signaling/meetpoint/sig_clock.h"

#include <cstdlib>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

static uint32_t g_clock_rate = 1;

uint32_t sig_clock_init() {
  g_clock_rate = 1;
  const char* env = getenv("MEETPOINT_TEST_CLOCK_RATE");
  if (env == nullptr) return g_clock_rate;
  long rate = strtol(env, nullptr, 10);
  if (rate >= 2 && rate <= 1000) {
    g_clock_rate = static_cast<uint32_t>(rate);
    log_print(HT_LOG_WARN, "%s, keepalive clock runs %u times faster (test setting)\r\n", "sig_clock_init",
              g_clock_rate);
  }
  return g_clock_rate;
}

uint32_t sig_clock_rate() { return g_clock_rate; }

uint32_t sig_clock_now() {
  if (g_clock_rate == 1) return sys_os_get_uptime();
  // Multiplying before dividing keeps the fraction: 1500000 microseconds at rate 10 give second
  // 15, not 10.
  return static_cast<uint32_t>(sys_os_get_us() * g_clock_rate / 1000000u);
}

uint32_t sig_clock_ticks(uint32_t per) {
  // Whole seconds agree with sig_clock_now: tick / per is its second.
  return static_cast<uint32_t>(sys_os_get_us() * g_clock_rate * per / 1000000u);
}

uint32_t sig_clock_timer_ms() {
  uint32_t ms = 1000 / g_clock_rate;
  return ms == 0 ? 1 : ms;
}
