// A small fixed pool of worker threads for the lookups that block (mDNS of
// ".local" candidates, the system resolver for host names), so that the
// network thread never waits for one. Each job carries its deadline; one
// that is due before a worker takes it fails at once.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/sys_thread.h"
#include "webrtc/ice_agent.h"

enum {
  NET_RESOLVER_THREADS = 2,
  NET_RESOLVER_QUEUE = 64,
};

struct NET_LOOKUP {
  uint64_t owner;  // names who asked (a peer connection's id)
  char name[ICE_NAME_SIZE];
  uint64_t deadline_us;  // sys_os_get_us time
  int found;
  TRANSPORT_ADDR addr;
};

// Where answers go (on a worker thread).
typedef void (*net_lookup_done_fn)(const NET_LOOKUP* answer, void* ctx);
// The lookup itself (ice_lookup_name; tests put theirs).
typedef int (*net_lookup_fn)(const char* name, uint64_t deadline_us, TRANSPORT_ADDR* out);

class NetResolver {
 public:
  NetResolver(net_lookup_done_fn done, void* ctx, net_lookup_fn lookup = ice_lookup_name);
  ~NetResolver();
  NetResolver(const NetResolver&) = delete;
  NetResolver& operator=(const NetResolver&) = delete;

  // Starts the workers; false when one could not be made.
  bool start();
  // Ends the workers; queued jobs are dropped unanswered.
  void stop();
  // Queues a job; false (nothing will be answered) when the queue is full.
  bool submit(const NET_LOOKUP& job);

 private:
  static void* worker(void* arg);
  void run();

  net_lookup_done_fn done_;
  void* ctx_;
  net_lookup_fn lookup_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  NET_LOOKUP queue_[NET_RESOLVER_QUEUE];
  int head_ = 0;
  int count_ = 0;
  SysThread threads_[NET_RESOLVER_THREADS];
};
