/*
 * Runs blocking name lookups on worker threads fed from a ring of jobs under one mutex. submit
 * adds at the tail, run takes from the head and hands the finished job to the callback.
 */
#include "webrtc/net_resolver.h"

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

NetResolver::NetResolver(net_lookup_done_fn done, void* ctx, net_lookup_fn lookup)
    : done_(done), ctx_(ctx), lookup_(lookup) {}

NetResolver::~NetResolver() { stop(); }

bool NetResolver::start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }
  for (SysThread& t : threads_) {
    if (!t.start(worker, this)) {
      stop();
      return false;
    }
  }
  return true;
}

void NetResolver::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    count_ = 0;
  }
  cv_.notify_all();
  // A lookup under way ends by its deadline (mDNS) or when the system
  // resolver answers.
  for (SysThread& t : threads_) t.join(UINT32_MAX);
}

bool NetResolver::submit(const NET_LOOKUP& job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || count_ >= NET_RESOLVER_QUEUE) return false;
    // The tail wraps around the ring: with head_ 62 and count_ 3 the job goes to slot 65 % 64 = 1.
    queue_[(head_ + count_) % NET_RESOLVER_QUEUE] = job;
    count_++;
  }
  cv_.notify_one();
  return true;
}

void* NetResolver::worker(void* arg) {
  static_cast<NetResolver*>(arg)->run();
  return nullptr;
}

void NetResolver::run() {
  for (;;) {
    NET_LOOKUP job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || count_ > 0; });
      // Checked before the queue, so stopping wins over waiting jobs.
      if (stopping_) return;
      job = queue_[head_];
      head_ = (head_ + 1) % NET_RESOLVER_QUEUE;
      count_--;
    }
    // From here the worker owns a copy and holds no lock, so submit goes on during a slow lookup
    // or callback.
    job.found = 0;
    if (sys_os_get_us() < job.deadline_us) job.found = lookup_(job.name, job.deadline_us, &job.addr) == 0;
    done_(&job, ctx_);
  }
}
