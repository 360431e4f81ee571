// The paced capture loop shared by the capture threads: captures one
// picture after another at the frame rate and charges the time that capture
// and encoding take against the sleep that follows.
#pragma once
#include <cstdint>

// Clock of the loop; tests pass a fake one.
struct CAPTURE_CLOCK {
  uint32_t (*now_ms)(void* ctx);         // 32-bit millisecond tick
  void (*sleep_ms)(void* ctx, uint32_t ms);
  void* ctx;
};

// One picture; nonzero on success.
typedef int (*capture_step)(void* owner);

// Runs while *running is nonzero and *ended (when given) is zero. A failed
// picture costs a 10 ms pause. A null clock uses the system's.
void capture_pace_loop(double framerate, const volatile uint32_t* running, const volatile uint32_t* ended,
                       capture_step step, void* owner, const CAPTURE_CLOCK* clock);
