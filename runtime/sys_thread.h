// A joinable thread that its owner ends with a bounded wait: a thread that
// overruns is reported to the owner, which decides whether it may go on.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "runtime/sys_os.h"

class SysThread {
 public:
  SysThread() = default;
  // A thread still joinable here is joined without bound: owners join with a
  // bound first and keep what the thread uses until it ended.
  ~SysThread();
  SysThread(const SysThread&) = delete;
  SysThread& operator=(const SysThread&) = delete;

  // Starts func(arg); false (logged) when the thread could not be made or one
  // is already running.
  bool start(sys_thread_func func, void* arg);
  // Waits up to timeout_ms for the thread to end and joins it. True when it
  // ended (or none was started); false when it still runs.
  bool join(uint32_t timeout_ms);
  // Gives up on a thread that overran for good (the process is ending).
  void detach();
  bool joinable() const { return m_started; }

 private:
  pthread_t m_thread{};
  bool m_started = false;
};
