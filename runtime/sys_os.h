// Platform layer: detached threads, recursive mutexes, auto-reset events,
// clocks and sleeping.
#pragma once
#include <cstdint>

typedef void* (*sys_thread_func)(void* arg);

// Starts a detached thread; returns a nonzero id, or 0 on failure.
uint32_t sys_os_create_thread(sys_thread_func func, void* arg);

// Recursive mutex. Every call accepts a null mutex and then does nothing.
void* sys_os_create_mutex();
void sys_os_mutex_enter(void* mutex);
void sys_os_mutex_leave(void* mutex);
void sys_os_destroy_mutex(void* mutex);

// Auto-reset event, created non-signalled.
void* sys_os_create_sig();
void sys_os_sig_sign(void* sig);
void sys_os_sig_wait(void* sig);
// Waits at most ms milliseconds; returns 1 when signalled, 0 on time-out.
int sys_os_sig_wait_timeout(void* sig, uint32_t ms);
void sys_os_destroy_sig(void* sig);

struct sys_timeval {
  int64_t tv_sec;
  int64_t tv_usec;
};

// Seconds since an arbitrary fixed point (monotonic).
uint32_t sys_os_get_uptime();
// Wall-clock time from the monotonic counter, calibrated once.
int sys_os_gettimeofday(sys_timeval* tv);
// 32-bit millisecond tick (wraps after 49.7 days).
uint32_t sys_os_get_ms();
// Monotonic microseconds.
uint64_t sys_os_get_us();
void sys_os_sleep_ms(uint32_t ms);

// RAII guard over a recursive mutex; null mutex is allowed.
class SysLock {
 public:
  explicit SysLock(void* mutex) : mutex_(mutex) { sys_os_mutex_enter(mutex_); }
  ~SysLock() { sys_os_mutex_leave(mutex_); }
  SysLock(const SysLock&) = delete;
  SysLock& operator=(const SysLock&) = delete;

 private:
  void* mutex_;
};

// Stops a worker by the running-marker convention: polls every 10 ms until
// the thread cleared *marker as its last action.
void sys_os_wait_thread_exit(volatile uint32_t* marker);
