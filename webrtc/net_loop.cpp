// The network thread: one epoll loop that receives for every peer
// connection (each on a socket of its own, or all on the shared port, told
// apart by NetDemux), runs their state machines on one timer heap, takes
// what other threads hand over (new peer connections, answers, trickled
// candidates, ends) and the lookup worker's answers.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "runtime/sys_thread.h"
#include "webrtc/net_demux.h"
#include "webrtc/net_resolver.h"
#include "webrtc/net_timer.h"
#include "webrtc/peer_connection_internal.h"
#include "webrtc/udp_recv_batch.h"

namespace {

constexpr int kDefaultMaxPeers = 256;
constexpr int kKeysPerPeer = 32;  // ufrag, transaction IDs, remote addresses
constexpr int kMaxEvents = 64;
constexpr int kBatchesPerWake = 4;  // per socket, then the others get their turn
constexpr int kAnswerSlots = 128;

uint64_t now_ms() { return sys_os_get_us() / 1000; }

class NetLoop {
 public:
  explicit NetLoop(const PC_NET_OPTIONS& o)
      : max_peers_(o.max_peers > 0 ? o.max_peers : kDefaultMaxPeers),
        heap_(max_peers_),
        resolver_(on_answer, this),
        port_(o.udp_port) {
    shared_.fd = -1;
  }
  ~NetLoop() {
    if (epfd_ >= 0) close(epfd_);
    if (wakefd_ >= 0) close(wakefd_);
    udp_socket_close(&shared_);
    delete demux_;
    free(batch_);
  }

  bool start();
  // Ends the thread and the workers; what is left is freed (ended ones) or
  // let go (the rest). Under g_mu.
  void finish();
  void quit();
  bool adopt(PEER_CONNECTION* pc);  // under g_mu
  void poke(PEER_CONNECTION* pc);   // under g_mu
  void wake();
  void stats(PC_NET_STATS* s) const;

 private:
  static void* thread_main(void* arg);
  static void on_answer(const NET_LOOKUP* answer, void* ctx);
  bool open_shared();
  void run();
  void take_pending();
  void take_answers();
  void handle_inbox(PEER_CONNECTION* pc);
  void run_timers();
  void drain_own(PEER_CONNECTION* pc);
  void drain_shared();
  template <class F>
  void work(PEER_CONNECTION* pc, F f);
  void after(PEER_CONNECTION* pc);
  void add(PEER_CONNECTION* pc);
  void remove(PEER_CONNECTION* pc);
  PEER_CONNECTION* by_id(uint64_t id) const;

  int max_peers_;
  NetTimerHeap heap_;
  NetResolver resolver_;
  uint16_t port_;
  UDP_SOCKET shared_ = {};
  NetDemux* demux_ = nullptr;
  UDP_RX_BATCH* batch_ = nullptr;
  int epfd_ = -1;
  int wakefd_ = -1;
  SysThread thread_;
  uint64_t now_ = 0;

  // The thread's own.
  PEER_CONNECTION* peers_ = nullptr;
  int peer_count_ = 0;

  // Under g_mu.
  PEER_CONNECTION* pending_ = nullptr;
  bool quit_ = false;
  NET_LOOKUP answers_[kAnswerSlots];
  int answer_count_ = 0;
  uint64_t next_id_ = 1;

  int adopted_ = 0;         // handed over and not freed; atomic access
  uint64_t unmatched_ = 0;  // atomic access
  uint64_t wakeups_ = 0;    // atomic access
  int peers_now_ = 0;       // atomic access
};

// The loop, and what other threads hand it, under one lock.
std::mutex g_mu;
NetLoop* g_loop = nullptr;

bool NetLoop::open_shared() {
  int rc = ice_get_options()->ipv6 ? udp_socket_open_dual(&shared_) : udp_socket_open(&shared_);
  if (rc != 0) return false;
  udp_socket_set_timeout(&shared_, 0, 0);
  if (udp_socket_bind(&shared_, port_) != 0) {
    log_print(HT_LOG_ERR, "Failed to bind udpsocket\r\n");
    log_print(HT_LOG_ERR, "%s, UDP port %u is taken\r\n", "pc_net_start", port_);
    udp_socket_close(&shared_);
    return false;
  }
  demux_ = new NetDemux(max_peers_ * kKeysPerPeer);
  return demux_->ok();
}

bool NetLoop::start() {
  batch_ = static_cast<UDP_RX_BATCH*>(calloc(1, sizeof(UDP_RX_BATCH)));
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!batch_ || !heap_.ok() || epfd_ < 0 || wakefd_ < 0) return false;
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) return false;
  if (port_) {
    if (!open_shared()) return false;
    ev.data.ptr = &shared_;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, shared_.fd, &ev) != 0) return false;
  }
  if (!resolver_.start()) return false;
  return thread_.start(thread_main, this);
}

void NetLoop::wake() {
  uint64_t one = 1;
  ssize_t n = write(wakefd_, &one, sizeof(one));
  (void)n;  // a counter already set wakes the loop as well
}

void NetLoop::quit() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    quit_ = true;
  }
  wake();
  thread_.join(UINT32_MAX);
  resolver_.stop();
}

void NetLoop::finish() {
  // Handed over but never taken by the thread.
  for (PEER_CONNECTION* pc = pending_; pc;) {
    PEER_CONNECTION* next = pc->pending_next;
    pc->pending = 0;
    if (!pc->listed) add(pc);
    pc = next;
  }
  pending_ = nullptr;
  while (peers_) {
    PEER_CONNECTION* pc = peers_;
    remove(pc);
    if (pc->destroy_requested) {
      pc_release(pc);
    } else {
      // Left to pc_destroy, which frees it at once from now on.
      ice_agent_close(&pc->agent);
      log_print(HT_LOG_WARN, "%s, a peer connection was not destroyed before the stop\r\n", "pc_net_stop");
    }
  }
}

bool NetLoop::adopt(PEER_CONNECTION* pc) {
  if (quit_ || __atomic_load_n(&adopted_, __ATOMIC_RELAXED) >= max_peers_) return false;
  pc->id = next_id_++;
  __atomic_add_fetch(&adopted_, 1, __ATOMIC_RELAXED);
  poke(pc);
  return true;
}

void NetLoop::poke(PEER_CONNECTION* pc) {
  if (pc->pending) return;
  pc->pending = 1;
  pc->pending_next = pending_;
  pending_ = pc;
}

void NetLoop::stats(PC_NET_STATS* s) const {
  s->unmatched_datagrams = __atomic_load_n(&unmatched_, __ATOMIC_RELAXED);
  s->wakeups = __atomic_load_n(&wakeups_, __ATOMIC_RELAXED);
  s->peers = __atomic_load_n(&peers_now_, __ATOMIC_RELAXED);
  s->udp_port = port_;
}

void* NetLoop::thread_main(void* arg) {
  static_cast<NetLoop*>(arg)->run();
  return nullptr;
}

void NetLoop::on_answer(const NET_LOOKUP* answer, void* ctx) {
  auto* loop = static_cast<NetLoop*>(ctx);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (loop->answer_count_ >= kAnswerSlots) return;  // the candidate stays unresolved
    loop->answers_[loop->answer_count_++] = *answer;
  }
  loop->wake();
}

void NetLoop::add(PEER_CONNECTION* pc) {
  pc->listed = 1;
  pc->net_next = peers_;
  peers_ = pc;
  peer_count_++;
  __atomic_store_n(&peers_now_, peer_count_, __ATOMIC_RELAXED);
}

void NetLoop::remove(PEER_CONNECTION* pc) {
  for (PEER_CONNECTION** p = &peers_; *p; p = &(*p)->net_next) {
    if (*p != pc) continue;
    *p = pc->net_next;
    pc->net_next = nullptr;
    pc->listed = 0;
    peer_count_--;
    break;
  }
  __atomic_store_n(&peers_now_, peer_count_, __ATOMIC_RELAXED);
  heap_.cancel(&pc->timer);
  if (demux_) demux_->release_owner(pc);
  if (pc->agent.io == &pc->agent.sock && pc->agent.sock.fd > 0)
    epoll_ctl(epfd_, EPOLL_CTL_DEL, pc->agent.sock.fd, nullptr);
  __atomic_sub_fetch(&adopted_, 1, __ATOMIC_RELAXED);
}

PEER_CONNECTION* NetLoop::by_id(uint64_t id) const {
  for (PEER_CONNECTION* pc = peers_; pc; pc = pc->net_next)
    if (pc->id == id) return pc;
  return nullptr;
}

// Work on one peer connection: under its gate (pc_destroy waits for it),
// skipped once pc_destroy began; then what the work left to do.
template <class F>
void NetLoop::work(PEER_CONNECTION* pc, F f) {
  SysLock gate(pc->gate_mutex);
  if (!pc_is_running(pc)) return;
  f();
  after(pc);
}

void NetLoop::after(PEER_CONNECTION* pc) {
  pc_machine_trickle(pc);
  char name[ICE_NAME_SIZE];
  uint64_t deadline_ms = 0;
  while (ice_take_lookup(&pc->agent, name, &deadline_ms)) {
    NET_LOOKUP job = {};
    job.owner = pc->id;
    memcpy(job.name, name, sizeof(job.name));
    job.deadline_us = deadline_ms * 1000;  // the loop's clock is sys_os_get_us in ms
    if (!resolver_.submit(job)) pc_machine_resolved(pc, name, nullptr, now_);
  }
  // Never sooner than the next millisecond: work that is due now was done.
  uint64_t due = pc_machine_due(pc, now_);
  if (due != NET_TIMER_NEVER && due <= now_) due = now_ + 1;
  heap_.set(&pc->timer, due);
}

void NetLoop::handle_inbox(PEER_CONNECTION* pc) {
  PC_INBOX_TAKE take;
  pc_take_inbox(pc, &take);
  if (take.destroy) {
    free(take.answer);
    {
      // Freed only after the destroy's own poke and with no poke queued:
      // a queued one would name a freed record. Until then the next take
      // comes back here.
      std::lock_guard<std::mutex> lock(g_mu);
      if (!pc->destroy_poked || pc->pending) return;
    }
    remove(pc);
    pc_release(pc);
    return;
  }
  if (!pc->started) {
    work(pc, [&] { pc_machine_start(pc, port_ ? &shared_ : nullptr, demux_, now_); });
    if (pc->agent.io == &pc->agent.sock && pc->agent.sock.fd > 0) {
      epoll_event ev = {};
      ev.events = EPOLLIN;
      ev.data.ptr = pc;
      epoll_ctl(epfd_, EPOLL_CTL_ADD, pc->agent.sock.fd, &ev);
    }
  }
  work(pc, [&] { pc_apply_inbox(pc, &take, now_); });
  free(take.answer);
}

void NetLoop::take_pending() {
  PEER_CONNECTION* list;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    list = pending_;
    pending_ = nullptr;
    // Once its flag is clear a peer connection may be poked again, which
    // rewrites pending_next: the walk below follows a link of its own.
    for (PEER_CONNECTION* pc = list; pc; pc = pc->pending_next) {
      pc->taken_next = pc->pending_next;
      pc->pending = 0;
    }
  }
  while (list) {
    PEER_CONNECTION* pc = list;
    list = pc->taken_next;
    if (!pc->listed) add(pc);
    handle_inbox(pc);
  }
}

void NetLoop::take_answers() {
  NET_LOOKUP got[kAnswerSlots];
  int n;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    n = answer_count_;
    memcpy(got, answers_, sizeof(got[0]) * size_t(n));
    answer_count_ = 0;
  }
  for (int i = 0; i < n; i++) {
    PEER_CONNECTION* pc = by_id(got[i].owner);
    if (!pc) continue;  // ended meanwhile
    work(pc, [&] { pc_machine_resolved(pc, got[i].name, got[i].found ? &got[i].addr : nullptr, now_); });
  }
}

void NetLoop::run_timers() {
  while (NET_TIMER* t = heap_.pop_due(now_)) {
    auto* pc = static_cast<PEER_CONNECTION*>(t->owner);
    work(pc, [&] { pc_machine_timer(pc, now_); });
  }
}

void NetLoop::drain_own(PEER_CONNECTION* pc) {
  SysLock gate(pc->gate_mutex);
  bool running = pc_is_running(pc);
  for (int b = 0; b < kBatchesPerWake; b++) {
    int n = udp_socket_recv_batch(&pc->agent.sock, batch_);
    for (int i = 0; running && i < n; i++) {
      if (batch_->len[i] > 0)
        pc_machine_datagram(pc, batch_->data[i], batch_->len[i], &batch_->from[i], &batch_->dst[i], now_);
    }
    if (n < UDP_RX_COUNT) break;
  }
  if (running) after(pc);
}

void NetLoop::drain_shared() {
  for (int b = 0; b < kBatchesPerWake; b++) {
    int n = udp_socket_recv_batch(&shared_, batch_);
    for (int i = 0; i < n; i++) {
      if (batch_->len[i] <= 0) continue;
      auto* pc = static_cast<PEER_CONNECTION*>(demux_->route(batch_->data[i], batch_->len[i], &batch_->from[i]));
      if (!pc) {
        uint64_t count = __atomic_add_fetch(&unmatched_, 1, __ATOMIC_RELAXED);
        if (count == 1 || count % 1000 == 0)
          log_print(HT_LOG_DBG, "%s, datagram of no session dropped (%llu so far)\r\n", "net_demux",
                    (unsigned long long)count);
        continue;
      }
      work(pc, [&] {
        pc_machine_datagram(pc, batch_->data[i], batch_->len[i], &batch_->from[i], &batch_->dst[i], now_);
      });
    }
    if (n < UDP_RX_COUNT) break;
  }
}

void NetLoop::run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      if (quit_) return;
    }
    uint64_t due = heap_.next_due();
    uint64_t now = now_ms();
    int timeout = -1;
    if (due != NET_TIMER_NEVER) timeout = due <= now ? 0 : (due - now > 60000 ? 60000 : int(due - now));
    int n = epoll_wait(epfd_, events, kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) {
      log_print(HT_LOG_ERR, "%s, epoll_wait failed: %s\r\n", __func__, strerror(errno));
      sys_os_sleep_ms(10);
    }
    __atomic_add_fetch(&wakeups_, 1, __ATOMIC_RELAXED);
    now_ = now_ms();
    for (int i = 0; i < n; i++) {
      void* tag = events[i].data.ptr;
      if (tag == this) {
        uint64_t count;
        ssize_t r = read(wakefd_, &count, sizeof(count));
        (void)r;
      } else if (tag == &shared_) {
        drain_shared();
      } else {
        drain_own(static_cast<PEER_CONNECTION*>(tag));
      }
    }
    take_pending();
    take_answers();
    now_ = now_ms();
    run_timers();
  }
}

}  // namespace

int pc_net_start(const PC_NET_OPTIONS* options) {
  PC_NET_OPTIONS o = {};
  if (options) o = *options;
  std::unique_ptr<NetLoop> loop(new NetLoop(o));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_loop) {
      log_print(HT_LOG_ERR, "%s, already running\r\n", __func__);
      return -1;
    }
  }
  if (!loop->start()) {
    log_print(HT_LOG_ERR, "%s, the network thread could not start\r\n", __func__);
    loop->quit();
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_loop = loop.release();
  log_print(HT_LOG_INFO, "%s, network thread up%s%u\r\n", __func__, o.udp_port ? ", every session on UDP port " : "",
            o.udp_port ? unsigned(o.udp_port) : 0u);
  return 0;
}

void pc_net_stop() {
  NetLoop* loop;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    loop = g_loop;
  }
  if (!loop) return;
  loop->quit();
  std::lock_guard<std::mutex> lock(g_mu);
  loop->finish();
  g_loop = nullptr;
  delete loop;
}

void pc_net_get_stats(PC_NET_STATS* stats) {
  if (!stats) return;
  memset(stats, 0, sizeof(*stats));
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_loop) g_loop->stats(stats);
}

// The wake-up goes under the lock too: once it is let go, a stop may free
// the loop.
bool pc_net_adopt(PEER_CONNECTION* pc) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_loop || !g_loop->adopt(pc)) return false;
  g_loop->wake();
  return true;
}

bool pc_net_poke(PEER_CONNECTION* pc) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_loop) return false;
  g_loop->poke(pc);
  g_loop->wake();
  return true;
}

bool pc_net_poke_destroy(PEER_CONNECTION* pc) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_loop) return false;
  pc->destroy_poked = 1;
  g_loop->poke(pc);
  g_loop->wake();
  return true;
}
