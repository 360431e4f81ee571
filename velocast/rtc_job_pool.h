// A fixed set of threads that run short jobs for sessions: reading files
// ahead of the pacer, applying answers, destroying ended sessions. Their
// number never follows the number of viewers. A session that goes makes the
// pool forget it: its queued jobs are dropped and its running ones waited
// for, so no job touches it afterwards. An owner's jobs never run at the
// same time.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/sys_thread.h"

class RtcJobPool {
 public:
  typedef void (*JobFn)(void* owner);
  RtcJobPool() = default;
  ~RtcJobPool() { stop(); }
  RtcJobPool(const RtcJobPool&) = delete;
  RtcJobPool& operator=(const RtcJobPool&) = delete;

  // Starts threads (1 to kMaxThreads); false when none could be made. name
  // goes into the log.
  bool start(int threads, const char* name);
  // Runs what is queued, then ends the threads.
  void stop();
  bool running() const;
  // Queues fn(owner); a job of the same fn and owner already queued is not
  // queued again. False once the pool is stopping or not started.
  bool post(JobFn fn, void* owner);
  // Drops the owner's queued jobs and waits until none of its jobs runs,
  // except the caller's own (a job may forget its own owner).
  void forget(void* owner);
  // Jobs queued or running (tests).
  int pending() const;
  int thread_count() const { return (int)m_threads.size(); }

  static constexpr int kMaxThreads = 8;

 private:
  struct Job {
    JobFn fn;
    void* owner;
  };
  static void* thread_main(void* arg);
  void run(int slot);
  // The first queued job whose owner has none running; end() when none.
  std::deque<Job>::iterator runnable();

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::deque<Job> m_queue;
  void* m_running[kMaxThreads] = {};
  std::vector<SysThread*> m_threads;
  bool m_run = false;
  char m_name[32] = "";
};

// Threads for a pool sized by the machine's cores: cores / per_thread,
// within [min, max].
int rtc_pool_threads(int per_thread, int min, int max);
