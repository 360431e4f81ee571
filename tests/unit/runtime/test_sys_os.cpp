#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/sys_os.h"

namespace {

struct Worker {
  volatile uint32_t running_marker = 0;
  std::atomic<bool> run{true};
  std::atomic<bool> freed{false};
};

void* worker_main(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  while (w->run) sys_os_sleep_ms(5);
  sys_os_sleep_ms(30);  // still using the object after the flag was cleared
  EXPECT_FALSE(w->freed.load());
  __atomic_store_n(&w->running_marker, 0, __ATOMIC_RELEASE);
  return nullptr;
}

TEST(SysOs, ThreadIdsAreNonZeroAndStopWaitsForMarker) {
  Worker w;
  w.running_marker = sys_os_create_thread(worker_main, &w);
  ASSERT_NE(0u, w.running_marker);
  w.run = false;
  sys_os_wait_thread_exit(&w.running_marker);
  w.freed = true;
  EXPECT_EQ(0u, w.running_marker);
}

TEST(SysOs, RecursiveMutexAndNullArguments) {
  void* m = sys_os_create_mutex();
  sys_os_mutex_enter(m);
  sys_os_mutex_enter(m);
  sys_os_mutex_leave(m);
  sys_os_mutex_leave(m);
  sys_os_destroy_mutex(m);
  sys_os_mutex_enter(nullptr);
  sys_os_mutex_leave(nullptr);
  sys_os_destroy_mutex(nullptr);
}

TEST(SysOs, AutoResetEventRemembersOneSignal) {
  void* ev = sys_os_create_sig();
  sys_os_sig_sign(ev);
  sys_os_sig_sign(ev);
  EXPECT_EQ(1, sys_os_sig_wait_timeout(ev, 0));
  EXPECT_EQ(0, sys_os_sig_wait_timeout(ev, 20));  // reset after one wait
  std::thread t([ev] {
    sys_os_sleep_ms(20);
    sys_os_sig_sign(ev);
  });
  sys_os_sig_wait(ev);
  t.join();
  sys_os_destroy_sig(ev);
}

TEST(SysOs, GettimeofdayConcurrentFirstCallsAndMonotonic) {
  std::vector<std::thread> threads;
  std::vector<sys_timeval> first(8);
  for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { sys_os_gettimeofday(&first[i]); });
  for (auto& t : threads) t.join();
  time_t now = time(nullptr);
  for (auto& tv : first) {
    EXPECT_LE(std::llabs(int64_t(now) - tv.tv_sec), 2);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
  }
  sys_timeval prev;
  sys_os_gettimeofday(&prev);
  for (int i = 0; i < 1000; i++) {
    sys_timeval cur;
    sys_os_gettimeofday(&cur);
    EXPECT_GE(cur.tv_sec * 1000000 + cur.tv_usec, prev.tv_sec * 1000000 + prev.tv_usec);
    prev = cur;
  }
}

}  // namespace
