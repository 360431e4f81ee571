/*
 * Keeps one POSIX thread behind a flag that says whether its handle still needs a join or a
 * detach. start sets it, a finished join or a detach clears it, and the destructor waits when it
 * is still set.
 */
#include "runtime/sys_thread.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "runtime/sys_log.h"

SysThread::~SysThread() {
  if (m_started) pthread_join(m_thread, nullptr);
}

bool SysThread::start(sys_thread_func func, void* arg) {
  if (m_started) return false;
  int err = pthread_create(&m_thread, nullptr, func, arg);
  if (err != 0) {
    log_print(HT_LOG_ERR, "%s, pthread_create failed: %s\r\n", __func__, strerror(err));
    return false;
  }
  m_started = true;
  return true;
}

bool SysThread::join(uint32_t timeout_ms) {
  if (!m_started) return true;
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  // pthread_timedjoin_np takes an absolute time: 2500 ms becomes now plus 2 s and 500000000 ns.
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  int err = pthread_timedjoin_np(m_thread, nullptr, &deadline);
  if (err == ETIMEDOUT || err == EBUSY) return false;
  m_started = false;
  return true;
}

void SysThread::detach() {
  if (!m_started) return;
  pthread_detach(m_thread);
  m_started = false;
}
