// The Redis link of a meetpoint among several: one thread writes (commands
// queued by any thread, sent pipelined), one reads this instance's channel.
// Keys: "meetpoint:instance:<id>" (heartbeat, its value the devices here),
// the set "meetpoint:instances", "device:<id>" (the instance holding that
// device); channel "meetpoint:bus:<id>".
#include "signaling/meetpoint/sig_redis.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "signaling/meetpoint/sig_clock.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_redis_tls.h"
#include "signaling/meetpoint/sig_remote.h"
#include "signaling/sig_random.h"

namespace {

constexpr uint32_t kHeartbeatMs = 1000;
// Five beats long, so a few late or failed heartbeats do not make this instance look gone.
constexpr int kHeartbeatTtlS = 5;
// Device keys outlive the keepalive's longest gap between two writes.
constexpr uint32_t kDeviceTtlClockS = 45;
// The wait doubles up to the maximum: 200, 400, 800, 1600, 3200, then 5000 ms.
constexpr uint32_t kRetryFirstMs = 200;
constexpr uint32_t kRetryMaxMs = 5000;
// Also the limit for each read and write on an open context, and for the wait in sig_redis_start.
constexpr int kConnectMs = 2000;

// A device's instance, when that instance is alive.
const char kLookupScript[] =
    "local i = redis.call('GET', KEYS[1]) "
    "if i and redis.call('EXISTS', 'meetpoint:instance:' .. i) == 1 then return i end "
    "return false";

enum class Op { Publish, SetDevice, DelDevice, Lookup };

struct Item {
  Op op;
  std::string a;  // channel, device id, or session
  std::string b;  // payload, or device id
  int tries = 0;        // look-ups: how often nobody was found
  uint64_t due_ms = 0;  // a look-up's next try
};

// A device that has just registered elsewhere may not have its key yet
// (that meetpoint writes it a moment later): a look-up that finds nobody
// is tried again a few times before the connect is refused.
constexpr int kLookupTries = 4;
// Four tries have three pauses, so a device nobody holds is refused after 150 ms at the earliest.
constexpr uint32_t kLookupRetryMs = 50;

// State shared by the writer, the reader and the callers. The mutex guards queue; what other
// threads read while the link runs is atomic; retries, known and last_counts belong to the writer
// and need no lock.
struct Link {
  SIG_REDIS_URL url;
  char instance[SIG_INSTANCE_MAX + 1] = "";
  void* mutex = nullptr;  // the queue
  void* sig = nullptr;    // wakes the writer
  std::deque<Item> queue;
  std::deque<Item> retries;  // look-ups waiting for their next try (writer only)
  std::atomic<bool> run{false};
  std::atomic<bool> up{false};
  // Set by the first report of an outage and cleared at the rejoin, so an outage is logged once.
  std::atomic<bool> lost_logged{false};
  std::atomic<uint32_t> cluster_devices{0};
  // The reader's subscribed socket, or -1; published so that sig_redis_stop can end a blocking
  // read.
  std::atomic<int> sub_fd{-1};
  // Each thread sets its id to 0 as its last act, which tells sig_redis_stop that it is done with
  // the Link.
  volatile uint32_t writer_tid = 0;
  volatile uint32_t reader_tid = 0;
  std::set<std::string> known;  // live instances seen at the last heartbeat (writer only)
  uint64_t last_counts[2] = {0, 0};
  // Messages per second: index 0 sent, 1 received.
  std::atomic<double> rates[2]{{0}, {0}};
};

// Null until sig_redis_start and after sig_redis_stop. It is set before the threads start and
// stays valid until both have ended.
Link* g_link = nullptr;

// --- connections ---------------------------------------------------------

void log_lost(const char* why) {
  Link* l = g_link;
  l->up = false;
  // Both threads may report the same outage; exchange lets one of them through to the log.
  if (l->lost_logged.exchange(true)) return;
  log_print(HT_LOG_WARN, "%s, lost the Redis at %s:%d (%s): serving the devices here only until it is back\r\n",
            "sig_redis", l->url.host, l->url.port, why);
}

// hiredis splits the format into arguments before it fills in the value, so spaces in a remain
// part of one argument.
redisReply* command(redisContext* c, const char* fmt, const char* a) {
  return static_cast<redisReply*>(redisCommand(c, fmt, a));
}

// A connected, authenticated context on the right database, or null.
redisContext* open_context() {
  Link* l = g_link;
  timeval tv{kConnectMs / 1000, (kConnectMs % 1000) * 1000};
  redisContext* c = nullptr;
  if (l->url.tls) {
    int fd = sig_redis_tls_open(l->url.host, l->url.port, kConnectMs);
    c = fd >= 0 ? redisConnectFd(fd) : nullptr;
  } else {
    c = redisConnectWithTimeout(l->url.host, l->url.port, tv);
  }
  if (c == nullptr || c->err) {
    if (c != nullptr) redisFree(c);
    return nullptr;
  }
  // Bounds later reads and writes too, so a silent server cannot hold the thread forever.
  redisSetTimeout(c, tv);
  if (l->url.password[0]) {
    redisReply* r = command(c, "AUTH %s", l->url.password);
    // A null reply means the link failed, an error reply that the server refused; either ends this
    // attempt, but the refusal alone is logged.
    bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r != nullptr && !ok) log_print(HT_LOG_ERR, "%s, AUTH refused: %s\r\n", "sig_redis", r->str ? r->str : "");
    if (r != nullptr) freeReplyObject(r);
    if (!ok) {
      redisFree(c);
      return nullptr;
    }
  }
  if (l->url.db != 0) {
    redisReply* r = static_cast<redisReply*>(redisCommand(c, "SELECT %d", l->url.db));
    bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r != nullptr) freeReplyObject(r);
    if (!ok) {
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}

uint32_t device_ttl_s() {
  uint32_t rate = sig_clock_rate();
  // Rounds up, with a floor of 2 seconds: rate 1 gives 45, rate 10 gives 5, rate 60 gives 1 and so
  // 2. The rate must not be zero.
  uint32_t s = (kDeviceTtlClockS + rate - 1) / rate;
  return s < 2 ? 2 : s;
}

// --- the writer ----------------------------------------------------------

void append_item(redisContext* c, const Item& it) {
  Link* l = g_link;
  switch (it.op) {
    case Op::Publish:
      redisAppendCommand(c, "PUBLISH %b %b", it.a.data(), it.a.size(), it.b.data(), it.b.size());
      break;
    case Op::SetDevice:
      redisAppendCommand(c, "SET device:%b %s EX %u", it.a.data(), it.a.size(), l->instance, device_ttl_s());
      break;
    case Op::DelDevice:
      redisAppendCommand(c, "DEL device:%b", it.a.data(), it.a.size());
      break;
    case Op::Lookup:
      redisAppendCommand(c, "EVAL %s 1 device:%b", kLookupScript, it.b.data(), it.b.size());
      break;
  }
}

void answer_lookup(const Item& it, redisReply* r, bool link_ok) {
  // The script's false arrives as a nil reply and so counts as not found, as does a name longer
  // than an instance id can be.
  bool found = r != nullptr && r->type == REDIS_REPLY_STRING && r->len > 0 && r->len <= SIG_INSTANCE_MAX;
  // A failed link is not worth a retry: the session gets its negative answer at once.
  if (!found && link_ok && it.tries + 1 < kLookupTries) {
    Item again = it;
    again.tries++;
    again.due_ms = sys_os_get_us() / 1000 + kLookupRetryMs;
    // Every entry gets the same delay, so the list stays in order of due time and the writer need
    // only look at its front.
    g_link->retries.push_back(std::move(again));
    return;
  }
  std::string instance = found ? std::string(r->str, r->len) : std::string();
  sig_remote_lookup_done(it.a.c_str(), found ? instance.c_str() : nullptr);
}

// Sends a batch pipelined; false when the link failed (the rest is dropped:
// what mattered is written again at the rejoin).
bool run_batch(redisContext* c, std::vector<Item>& batch) {
  for (const Item& it : batch) append_item(c, it);
  bool ok = true;
  // The first redisGetReply sends the whole buffer. After a failure no more replies are read, but
  // the loop goes on so that each remaining look-up is still answered.
  for (const Item& it : batch) {
    redisReply* r = nullptr;
    if (ok && redisGetReply(c, reinterpret_cast<void**>(&r)) != REDIS_OK) ok = false;
    if (it.op == Op::Lookup) answer_lookup(it, ok ? r : nullptr, ok);
    if (r != nullptr) freeReplyObject(r);
  }
  return ok;
}

// The devices registered here (keys to write again after a rejoin).
std::vector<std::string> local_devices() {
  std::vector<std::string> ids;
  // Copies the ids under the core lock, so that no Redis traffic happens while it is held.
  SysLock core(g_sig_srv.core_mutex);
  for (uint32_t i = 0; g_sig_srv.rua_fl && i < g_sig_srv.rua_num; i++) {
    SIG_RUA* rua = sig_rua_by_index(i);
    if (rua != nullptr && (rua->flags & SIG_FLAG_INUSE) && !rua->dead && rua->registered && rua->may_serve) {
      ids.emplace_back(rua->id);
    }
  }
  return ids;
}

bool heartbeat(redisContext* c) {
  Link* l = g_link;
  unsigned mine = __atomic_load_n(&g_sig_srv.devices, __ATOMIC_RELAXED);
  redisAppendCommand(c, "SET meetpoint:instance:%s %u EX %d", l->instance, mine, kHeartbeatTtlS);
  redisAppendCommand(c, "SADD meetpoint:instances %s", l->instance);
  redisAppendCommand(c, "SMEMBERS meetpoint:instances");
  redisReply* r = nullptr;
  // Three replies for three commands: the first two are freed unread, and the member list stays in
  // r.
  for (int i = 0; i < 3; i++) {
    if (r != nullptr) freeReplyObject(r);
    r = nullptr;
    if (redisGetReply(c, reinterpret_cast<void**>(&r)) != REDIS_OK) return false;
  }
  std::vector<std::string> members;
  if (r != nullptr && r->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < r->elements; i++) members.emplace_back(r->element[i]->str, r->element[i]->len);
  }
  if (r != nullptr) freeReplyObject(r);
  uint32_t devices = 0;
  std::set<std::string> alive;
  for (const std::string& m : members) {
    // The set has no expiry of its own, so each member's heartbeat key decides: present means
    // alive and adds its devices, absent removes the name from the set.
    redisReply* v = command(c, "GET meetpoint:instance:%s", m.c_str());
    if (v == nullptr) return false;
    if (v->type == REDIS_REPLY_STRING) {
      alive.insert(m);
      devices += static_cast<uint32_t>(strtoul(v->str, nullptr, 10));
    } else {
      freeReplyObject(command(c, "SREM meetpoint:instances %s", m.c_str()));
    }
    freeReplyObject(v);
  }
  l->cluster_devices = devices;
  // An instance whose heartbeat stopped: its ends of our sessions are gone.
  for (const std::string& k : l->known) {
    // With a and b known and just a alive, b is reported gone. This is reached only after every
    // member was queried, so a link failing midway declares nobody dead.
    if (!alive.count(k) && k != l->instance) sig_remote_instance_gone(k.c_str());
  }
  l->known = alive;
  return true;
}

// Runs after a heartbeat, because kLookupScript ignores a device key whose instance has no
// heartbeat key.
void rejoin(redisContext* c) {
  Link* l = g_link;
  std::vector<Item> keys;
  for (std::string& id : local_devices()) keys.push_back(Item{Op::SetDevice, id, ""});
  if (!run_batch(c, keys)) return;
  if (l->lost_logged.exchange(false)) {
    log_print(HT_LOG_INFO, "%s, the Redis at %s:%d is back: %zu device keys written again\r\n", "sig_redis", l->url.host,
              l->url.port, keys.size());
  }
  // Set last, so publications and look-ups are refused until the device keys are back.
  l->up = true;
}

void update_rates(uint32_t elapsed_ms) {
  Link* l = g_link;
  uint64_t counts[2];
  sig_remote_counts(&counts[0], &counts[1]);
  for (int i = 0; i < 2; i++) {
    // 150 messages in 1500 ms give 100 per second.
    double per_s = elapsed_ms ? double(counts[i] - l->last_counts[i]) * 1000.0 / elapsed_ms : 0;
    l->rates[i] = per_s;
    l->last_counts[i] = counts[i];
  }
}

// Answers the look-ups of a batch that could not be sent: nobody found.
void fail_batch(std::vector<Item>& batch) {
  for (const Item& it : batch) {
    if (it.op == Op::Lookup) sig_remote_lookup_done(it.a.c_str(), nullptr);
  }
}

void* writer_thread(void*) {
  Link* l = g_link;
  redisContext* c = nullptr;
  uint64_t next_beat = 0;
  uint64_t next_try = 0;
  uint32_t retry = kRetryFirstMs;
  uint64_t last_rate = sys_os_get_us() / 1000;
  std::vector<Item> batch;
  for (;;) {
    // Read once per pass, so the exit test below refers to a pass that began after the stop and
    // has drained the queue.
    bool stopping = !l->run.load();
    batch.clear();
    uint64_t now = sys_os_get_us() / 1000;
    // When stopping, waiting look-ups go out early, so that their sessions still get an answer.
    while (!l->retries.empty() && (l->retries.front().due_ms <= now || stopping)) {
      batch.push_back(std::move(l->retries.front()));
      l->retries.pop_front();
    }
    {
      SysLock lock(l->mutex);
      // The cap keeps a batch moderate; what is left goes out in the next pass, which then follows
      // without a wait.
      while (!l->queue.empty() && batch.size() < 1024) {
        batch.push_back(std::move(l->queue.front()));
        l->queue.pop_front();
      }
    }
    if (c == nullptr && now >= next_try) {
      c = open_context();
      if (c == nullptr) {
        log_lost("no connection");
        // Counted from the start of the pass, so the time spent on the attempt is part of the
        // pause.
        next_try = now + retry;
        retry = retry * 2 > kRetryMaxMs ? kRetryMaxMs : retry * 2;
      } else {
        retry = kRetryFirstMs;
        next_beat = 0;
        if (!heartbeat(c)) {
          redisFree(c);
          c = nullptr;
        } else {
          rejoin(c);
        }
      }
    }
    if (c == nullptr) {
      // Publications and key changes are dropped here. A lost registration is written again at the
      // rejoin; a key whose removal was lost runs out with its expiry.
      fail_batch(batch);
    } else if (!batch.empty() && !run_batch(c, batch)) {
      // run_batch has already answered the look-ups, so fail_batch must not be called for them
      // again.
      log_lost("write failed");
      redisFree(c);
      c = nullptr;
      next_try = now;
    }
    if (c != nullptr && now >= next_beat) {
      if (!heartbeat(c)) {
        log_lost("heartbeat failed");
        redisFree(c);
        c = nullptr;
        next_try = now;
      }
      next_beat = now + kHeartbeatMs;
    }
    if (now - last_rate >= 1000) {
      update_rates(static_cast<uint32_t>(now - last_rate));
      last_rate = now;
    }
    bool empty;
    {
      SysLock lock(l->mutex);
      empty = l->queue.empty();
    }
    // Retries are included, because answer_lookup may have put a look-up back during this very
    // pass.
    if (stopping && empty && l->retries.empty()) break;
    // The time-out keeps heartbeats, rates and reconnects going when nothing is queued, and bounds
    // the delay if a signal falls between the test and the wait.
    if (empty) sys_os_sig_wait_timeout(l->sig, l->retries.empty() ? 100 : kLookupRetryMs);
  }
  // Lets the others notice the departure at their next heartbeat, without waiting up to 5 seconds
  // for the key to expire.
  if (c != nullptr) {
    // A stopping instance takes its heartbeat along.
    freeReplyObject(command(c, "DEL meetpoint:instance:%s", l->instance));
    freeReplyObject(command(c, "SREM meetpoint:instances %s", l->instance));
    redisFree(c);
  }
  // Must remain the last use of l, which sig_redis_stop deletes after this.
  __atomic_store_n(&l->writer_tid, 0, __ATOMIC_RELEASE);
  return nullptr;
}

// --- the reader ----------------------------------------------------------

void read_channel(redisContext* c) {
  for (;;) {
    redisReply* r = nullptr;
    if (redisGetReply(c, reinterpret_cast<void**>(&r)) != REDIS_OK) {
      return;
    }
    // A channel message has three parts: the word "message", the channel and the payload. Other
    // replies are freed and ignored.
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && r->element[2]->type == REDIS_REPLY_STRING &&
        strcmp(r->element[0]->str, "message") == 0) {
      sig_remote_receive(r->element[2]->str, r->element[2]->len);
    }
    freeReplyObject(r);
  }
}

// Keeps a connection of its own, since a subscribed one cannot carry the writer's ordinary
// commands.
void* reader_thread(void*) {
  Link* l = g_link;
  uint32_t retry = kRetryFirstMs;
  while (l->run.load()) {
    redisContext* c = open_context();
    if (c == nullptr) {
      // Sleeps in slices of 50 ms, so a stop need not wait out a pause of up to 5 seconds.
      for (uint32_t slept = 0; slept < retry && l->run.load(); slept += 50) sys_os_sleep_ms(50);
      retry = retry * 2 > kRetryMaxMs ? kRetryMaxMs : retry * 2;
      continue;
    }
    retry = kRetryFirstMs;
    redisReply* r = command(c, "SUBSCRIBE meetpoint:bus:%s", l->instance);
    if (r != nullptr) {
      // Messages come when they come: no read time-out from here on.
      redisSetTimeout(c, timeval{0, 0});
      freeReplyObject(r);
      // Published before run is tested again, while sig_redis_stop clears run before it reads the
      // descriptor: either the reader sees the stop or the stop sees the socket.
      l->sub_fd = c->fd;
      // The stop shuts this socket down to end the read.
      if (l->run.load()) read_channel(c);
      // Withdrawn before redisFree closes the socket, as its number may soon belong to another
      // one.
      l->sub_fd = -1;
    }
    redisFree(c);
    if (l->run.load()) log_lost("subscription ended");
  }
  __atomic_store_n(&l->reader_tid, 0, __ATOMIC_RELEASE);
  return nullptr;
}

// --- the transport of the routing ----------------------------------------

void push(Item&& it) {
  Link* l = g_link;
  {
    SysLock lock(l->mutex);
    l->queue.push_back(std::move(it));
  }
  // Signalled after the mutex is released, so the woken writer does not run straight into it.
  sys_os_sig_sign(l->sig);
}

// Returns 1 when the message is queued, which does not yet mean it was delivered; 0 means the link
// is down and nothing was kept.
int op_publish(const char* instance, const char* data, size_t len) {
  if (!g_link->up.load()) return 0;
  push(Item{Op::Publish, std::string("meetpoint:bus:") + instance, std::string(data, len)});
  return 1;
}

// After a 1 the answer comes later, from the writer thread through sig_remote_lookup_done; after a
// 0 it never comes, and the caller has to act itself.
int op_lookup(const char* session, const char* device) {
  if (!g_link->up.load()) return 0;
  push(Item{Op::Lookup, session, device});
  return 1;
}

void op_device(const char* id, int up) {
  if (!g_link->up.load() && up) return;  // written again at the rejoin
  // Removals are queued even while the link is down, unlike registrations.
  push(Item{up ? Op::SetDevice : Op::DelDevice, id, ""});
}

const SIG_BUS_OPS kOps = {op_publish, op_lookup, op_device};

// A fresh id no live instance has.
void pick_instance(char* out, size_t size) {
  // Chosen before connecting, so there is an id even when the Redis cannot be reached.
  snprintf(out, size, "%08x", sig_random_u32());
  redisContext* c = open_context();
  if (c == nullptr) return;
  for (int tries = 0; tries < 8; tries++) {
    redisReply* r = static_cast<redisReply*>(
        redisCommand(c, "SET meetpoint:instance:%s 0 NX EX %d", out, kHeartbeatTtlS));
    // With NX the server answers nil when the key exists, so nil means another instance has this
    // id. Otherwise the key reserves the id for 5 seconds, until the first heartbeat renews it.
    bool taken = r != nullptr && r->type == REDIS_REPLY_NIL;
    if (r != nullptr) freeReplyObject(r);
    if (!taken) break;
    snprintf(out, size, "%08x", sig_random_u32());
  }
  redisFree(c);
}

}  // namespace

int sig_redis_start(const char* url) {
  char why[64];
  auto* l = new Link;
  if (!sig_redis_parse_url(url, &l->url, why, sizeof(why))) {
    log_print(HT_LOG_ERR, "%s, redis_url %s: %s\r\n", "sig_redis_start", url, why);
    delete l;
    return 0;
  }
  l->mutex = sys_os_create_mutex();
  l->sig = sys_os_create_sig();
  // Has to precede pick_instance, whose open_context reads the URL through g_link.
  g_link = l;
  if (l->url.tls && !sig_redis_tls_init()) {
    log_print(HT_LOG_ERR, "%s, no TLS context for rediss://\r\n", "sig_redis_start");
  }
  pick_instance(l->instance, sizeof(l->instance));
  sig_remote_set(&kOps, l->instance);
  // Set before the threads are created, as the reader would otherwise leave its loop at once.
  l->run = true;
  // The first connection is made before connections are taken.
  l->up = false;
  __atomic_store_n(&l->writer_tid, sys_os_create_thread(writer_thread, nullptr), __ATOMIC_RELEASE);
  __atomic_store_n(&l->reader_tid, sys_os_create_thread(reader_thread, nullptr), __ATOMIC_RELEASE);
  // Waits up to 2 seconds for the writer's first rejoin. An unreachable Redis is no failure: the
  // start still returns 1 and the writer keeps trying.
  for (int waited = 0; waited < kConnectMs && !l->up.load(); waited += 10) sys_os_sleep_ms(10);
  log_print(HT_LOG_INFO, "%s, instance %s on %s:%d%s\r\n", "sig_redis_start", l->instance, l->url.host, l->url.port,
            l->up.load() ? "" : " (not reached yet)");
  return 1;
}

void sig_redis_stop() {
  Link* l = g_link;
  if (l == nullptr) return;
  l->run = false;
  sys_os_sig_sign(l->sig);
  int fd = l->sub_fd.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  sys_os_wait_thread_exit(&l->writer_tid);
  // The reader may have subscribed after the first look at sub_fd, so the shutdown is repeated
  // until its id is cleared.
  while (__atomic_load_n(&l->reader_tid, __ATOMIC_ACQUIRE) != 0) {
    fd = l->sub_fd.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    sys_os_sleep_ms(10);
  }
  // The transport is withdrawn before the Link goes, since its operations use g_link. No other
  // thread may still be using the link by then.
  sig_remote_set(nullptr, nullptr);
  sys_os_destroy_sig(l->sig);
  sys_os_destroy_mutex(l->mutex);
  delete l;
  g_link = nullptr;
  sig_redis_tls_deinit();
}

// Queues the removals and leaves them to the writer, so it has to be called before sig_redis_stop,
// which lets the queue run empty.
void sig_redis_drain_keys() {
  if (g_link == nullptr) return;
  for (std::string& id : local_devices()) push(Item{Op::DelDevice, id, ""});
}

bool sig_redis_up() { return g_link != nullptr && g_link->up.load(); }

// The total of the last complete heartbeat; during an outage it keeps its old value.
uint32_t sig_redis_cluster_devices() { return g_link != nullptr ? g_link->cluster_devices.load() : 0; }

double sig_redis_rate(int received) {
  if (g_link == nullptr) return 0;
  // Any value other than zero selects the received rate.
  return g_link->rates[received ? 1 : 0].load();
}
