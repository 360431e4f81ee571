/*
 * Calls a capture step at a steady rate, sleeping between pictures for whatever time the step left
 * over.
 */
#include "media/capture_pacer.h"

#include "runtime/sys_os.h"

namespace {

constexpr uint32_t kFailPauseMs = 10;

uint32_t system_now(void*) { return sys_os_get_ms(); }

void system_sleep(void*, uint32_t ms) { sys_os_sleep_ms(ms); }

bool keep_going(const volatile uint32_t* running, const volatile uint32_t* ended) {
  if (!__atomic_load_n(running, __ATOMIC_ACQUIRE)) return false;
  return !ended || !__atomic_load_n(ended, __ATOMIC_ACQUIRE);
}

}  // namespace

void capture_pace_loop(double framerate, const volatile uint32_t* running, const volatile uint32_t* ended,
                       capture_step step, void* owner, const CAPTURE_CLOCK* clock) {
  const CAPTURE_CLOCK sys = {system_now, system_sleep, nullptr};
  if (!clock) clock = &sys;
  // Written as a negation so that NaN also falls back to 25.
  if (!(framerate > 0.0)) framerate = 25.0;
  const int64_t interval = (int64_t)(1000000.0 / framerate);  // microseconds
  uint32_t last = 0;
  int64_t budget = 0;
  while (keep_going(running, ended)) {
    if (!step(owner)) {
      clock->sleep_ms(clock->ctx, kFailPauseMs);
      continue;
    }
    uint32_t now = clock->now_ms(clock->ctx);
    if (last != 0) {
      // budget is the next sleep and carries over. At 25 fps the first sleep is 40 ms; if the next
      // step takes 10 ms, 50 ms have passed and budget drops to 30 ms. The unsigned difference
      // survives a tick wrap.
      budget += interval - (int64_t)(uint32_t)(now - last) * 1000;
      if (budget < 1000) {
        // Behind: the next picture at once.
        last = now;
        budget = 0;
        continue;
      }
    } else {
      budget = interval;
    }
    last = now;
    // Microseconds below a whole millisecond stay in budget for later sleeps.
    if (budget > 0) clock->sleep_ms(clock->ctx, (uint32_t)(budget / 1000));
  }
}
