#include "velocast/rtc_job_pool.h"

#include <unistd.h>

#include <cstdio>

#include "runtime/sys_log.h"

namespace {

struct StartArg {
  RtcJobPool* pool;
  int slot;
};

thread_local int t_slot = -1;
thread_local const RtcJobPool* t_pool = nullptr;

}  // namespace

int rtc_pool_threads(int per_thread, int min, int max) {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  int n = per_thread > 0 && cores > 0 ? (int)(cores / per_thread) : min;
  if (n < min) n = min;
  if (n > max) n = max;
  return n;
}

bool RtcJobPool::start(int threads, const char* name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_run) return true;
  if (threads < 1) threads = 1;
  if (threads > kMaxThreads) threads = kMaxThreads;
  snprintf(m_name, sizeof(m_name), "%s", name ? name : "");
  m_run = true;
  for (int i = 0; i < threads; i++) {
    SysThread* t = new SysThread();
    // The argument lives as long as the thread; freed by the thread.
    StartArg* arg = new StartArg{this, i};
    if (!t->start(thread_main, arg)) {
      delete arg;
      delete t;
      break;
    }
    m_threads.push_back(t);
  }
  if (m_threads.empty()) {
    m_run = false;
    log_print(HT_LOG_ERR, "%s, %s: no thread could be made\r\n", "rtc_job_pool", m_name);
    return false;
  }
  return true;
}

void RtcJobPool::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_run) return;
    m_run = false;
    m_wake.notify_all();
  }
  // Each thread runs what is queued before it ends; the join (in the
  // destructor) has no bound: jobs are short and each waits only within its
  // own bound.
  for (SysThread* t : m_threads) delete t;
  m_threads.clear();
}

bool RtcJobPool::running() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_run;
}

bool RtcJobPool::post(JobFn fn, void* owner) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_run) return false;
  for (const Job& j : m_queue)
    if (j.fn == fn && j.owner == owner) return true;
  m_queue.push_back(Job{fn, owner});
  m_wake.notify_one();
  return true;
}

void RtcJobPool::forget(void* owner) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (auto it = m_queue.begin(); it != m_queue.end();) {
    if (it->owner == owner)
      it = m_queue.erase(it);
    else
      ++it;
  }
  int own = t_pool == this ? t_slot : -1;
  m_done.wait(lock, [&] {
    for (int i = 0; i < kMaxThreads; i++)
      if (i != own && m_running[i] == owner) return false;
    return true;
  });
}

int RtcJobPool::pending() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  int n = (int)m_queue.size();
  for (void* r : m_running) n += r != nullptr;
  return n;
}

std::deque<RtcJobPool::Job>::iterator RtcJobPool::runnable() {
  // One job of an owner at a time: its jobs share its state.
  for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
    bool busy = false;
    for (void* r : m_running) busy = busy || r == it->owner;
    if (!busy) return it;
  }
  return m_queue.end();
}

void* RtcJobPool::thread_main(void* arg) {
  StartArg a = *static_cast<StartArg*>(arg);
  delete static_cast<StartArg*>(arg);
  t_slot = a.slot;
  t_pool = a.pool;
  a.pool->run(a.slot);
  return nullptr;
}

void RtcJobPool::run(int slot) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    auto next = m_queue.end();
    m_wake.wait(lock, [&] {
      next = runnable();
      return next != m_queue.end() || (!m_run && m_queue.empty());
    });
    if (next == m_queue.end()) return;  // stopping with nothing left
    Job job = *next;
    m_queue.erase(next);
    m_running[slot] = job.owner;
    lock.unlock();
    job.fn(job.owner);
    lock.lock();
    m_running[slot] = nullptr;
    m_done.notify_all();
    // Its owner's next job may wait for it.
    m_wake.notify_all();
  }
}
