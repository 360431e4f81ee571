/*
 * Wraps POSIX threads, mutexes, condition variables and clocks behind opaque pointers and plain
 * integers. Timing rests on one monotonic nanosecond reading, which feeds the tick functions, the
 * event deadlines and the wall clock. Events combine a flag with a condition variable, so a signal
 * sent before the wait is not lost. Handles come from the create calls and must go back to the
 * matching destroy call once no thread uses them.
 */
#include "runtime/sys_os.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "runtime/sys_log.h"

namespace {

struct ThreadStart {
  sys_thread_func func;
  void* arg;
};

void* thread_trampoline(void* p) {
  // The start record is copied and freed before func runs, so it does not leak even if func ends
  // the thread without returning.
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  return start.func(start.arg);
}

std::atomic<uint32_t> g_thread_seq{0};

struct Event {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  bool signalled;
  int waiters;
};

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

}  // namespace

uint32_t sys_os_create_thread(sys_thread_func func, void* arg) {
  auto* start = new (std::nothrow) ThreadStart{func, arg};
  if (!start) return 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int err = pthread_create(&tid, &attr, thread_trampoline, start);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    // The trampoline did not run, so the record is still owned here.
    delete start;
    log_print(HT_LOG_ERR, "%s, CreateThread hret=%u, tid=%u, err=%u\r\n", "sys_os_create_thread", 0u, 0u,
              unsigned(err));
    return 0;
  }
  // Ids are a process-wide sequence that skips 0, so 0 always means "none".
  uint32_t id;
  do {
    id = ++g_thread_seq;
  } while (id == 0);
  return id;
}

void* sys_os_create_mutex() {
  auto* m = new (std::nothrow) pthread_mutex_t;
  if (!m) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursion is relied on elsewhere: log_print rotates while holding its lock, and pps_ul_del is
  // called during a list walk.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int err = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  if (err != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

void sys_os_mutex_enter(void* mutex) {
  if (mutex) pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex));
}

void sys_os_mutex_leave(void* mutex) {
  if (mutex) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

void sys_os_destroy_mutex(void* mutex) {
  if (!mutex) return;
  auto* m = static_cast<pthread_mutex_t*>(mutex);
  pthread_mutex_destroy(m);
  delete m;
}

void* sys_os_create_sig() {
  auto* ev = new (std::nothrow) Event;
  if (!ev) return nullptr;
  pthread_mutex_init(&ev->lock, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits compare against a deadline from monotonic_ns, so the condition must use the same
  // clock. Changes to the system time then do not affect them.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&ev->cond, &attr);
  pthread_condattr_destroy(&attr);
  ev->signalled = false;
  ev->waiters = 0;
  return ev;
}

void sys_os_sig_sign(void* sig) {
  if (!sig) return;
  auto* ev = static_cast<Event*>(sig);
  pthread_mutex_lock(&ev->lock);
  // A flag, not a counter: two signals before a wait release one wait.
  ev->signalled = true;
  if (ev->waiters > 0) pthread_cond_signal(&ev->cond);  // no syscall when nobody waits
  pthread_mutex_unlock(&ev->lock);
}

void sys_os_sig_wait(void* sig) {
  if (!sig) return;
  auto* ev = static_cast<Event*>(sig);
  pthread_mutex_lock(&ev->lock);
  ev->waiters++;
  while (!ev->signalled) pthread_cond_wait(&ev->cond, &ev->lock);
  ev->waiters--;
  ev->signalled = false;
  pthread_mutex_unlock(&ev->lock);
}

int sys_os_sig_wait_timeout(void* sig, uint32_t ms) {
  if (!sig) return 0;
  auto* ev = static_cast<Event*>(sig);
  uint64_t deadline = monotonic_ns() + uint64_t(ms) * 1000000ull;
  // The deadline is absolute, so looping after a spurious wake-up does not extend it. Starting at
  // 10.2 s with ms = 1500, it is 11.7 s: tv_sec 11, tv_nsec 700000000.
  timespec ts{time_t(deadline / 1000000000ull), long(deadline % 1000000000ull)};
  pthread_mutex_lock(&ev->lock);
  ev->waiters++;
  while (!ev->signalled) {
    if (pthread_cond_timedwait(&ev->cond, &ev->lock, &ts) == ETIMEDOUT) break;
  }
  ev->waiters--;
  // The flag decides, not the wait result, so a signal that arrives just at the time-out still
  // counts. With ms = 0 this polls the event.
  int got = ev->signalled ? 1 : 0;
  ev->signalled = false;
  pthread_mutex_unlock(&ev->lock);
  return got;
}

void sys_os_destroy_sig(void* sig) {
  if (!sig) return;
  auto* ev = static_cast<Event*>(sig);
  pthread_cond_destroy(&ev->cond);
  pthread_mutex_destroy(&ev->lock);
  delete ev;
}

uint32_t sys_os_get_uptime() { return uint32_t(monotonic_ns() / 1000000000ull); }

// Unsigned subtraction gives correct intervals across one wrap: from 4294967290 to 5 is 11 ms.
uint32_t sys_os_get_ms() { return uint32_t(monotonic_ns() / 1000000ull); }

uint64_t sys_os_get_us() { return monotonic_ns() / 1000ull; }

void sys_os_sleep_ms(uint32_t ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the remaining time in ts, so the retry sleeps just the rest.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

void sys_os_wait_thread_exit(volatile uint32_t* marker) {
  while (__atomic_load_n(marker, __ATOMIC_ACQUIRE) != 0) sys_os_sleep_ms(10);
}

// Wall clock derived from the monotonic counter: calibrated once against
// CLOCK_REALTIME, so later readings move with the counter and never step.
namespace {
std::atomic<int> g_tod_guard{0};
std::atomic<bool> g_tod_ready{false};
int64_t g_tod_offset_ns = 0;  // realtime - monotonic at calibration
}  // namespace

int sys_os_gettimeofday(sys_timeval* tv) {
  uint64_t counter = monotonic_ns();
  if (!g_tod_ready.load(std::memory_order_acquire)) {
    // The first caller calibrates and leaves its count in place, so later callers see a nonzero
    // guard and cannot calibrate again.
    if (g_tod_guard.fetch_add(1) == 0) {
      timespec rt;
      clock_gettime(CLOCK_REALTIME, &rt);
      int64_t sec = rt.tv_sec;
      int64_t usec = (rt.tv_nsec / 1000000) * 1000;  // millisecond wall clock, as calibrated
      // With real time 1000.123 s and counter 5 s the offset is 995.123 s; a reading at counter
      // 7.5 s then returns 1002.623 s.
      g_tod_offset_ns = sec * 1000000000ll + usec * 1000ll - int64_t(counter);
      // The release store publishes the plain offset above; a reader that sees true through its
      // acquire load also sees the offset.
      g_tod_ready.store(true, std::memory_order_release);
      if (tv) {
        tv->tv_sec = sec;
        tv->tv_usec = usec;
      }
      return 0;
    }
    g_tod_guard.fetch_sub(1);
    while (!g_tod_ready.load(std::memory_order_acquire)) sys_os_sleep_ms(1);
    // Read again because the time spent waiting would otherwise be missing from the result.
    counter = monotonic_ns();
  }
  int64_t now = g_tod_offset_ns + int64_t(counter);
  if (tv) {
    tv->tv_sec = now / 1000000000ll;
    tv->tv_usec = (now % 1000000000ll) / 1000ll;
  }
  return 0;
}
