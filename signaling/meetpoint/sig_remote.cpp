// Sessions across meetpoints: a browser's instance keeps the session with
// its browser, the device's instance keeps one by the same id with its
// device, and every message of it crosses as a bus message. Neither end
// sees anything but the messages of one meetpoint.
#include "signaling/meetpoint/sig_remote.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "signaling/meetpoint/sig_bus.h"
#include "signaling/meetpoint/sig_ice_grant.h"
#include "signaling/meetpoint/sig_metrics.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_task.h"
#include "signaling/meetpoint/sig_ws.h"
#include "signaling/sig_ice.h"
#include "signaling/sig_msg.h"

namespace {

// Seconds (keepalive clock) between writes of a device's key.
constexpr uint32_t kKeyRefreshS = 15;
// Latency samples kept; once full, a new sample overwrites the oldest.
constexpr size_t kLatencyRing = 1024;

// What the connect message will need, kept by session id while the device's instance is being
// looked up.
struct Pending {
  std::string device;
  std::string streamid;
  std::string authorization;
};

// The state shared by the functions here. The mutex covers pending and the latency ring; sent and
// received are atomics, so they can be counted and read without it.
struct Remote {
  const SIG_BUS_OPS* ops = nullptr;
  char instance[SIG_INSTANCE_MAX + 1] = "";
  void* mutex = nullptr;  // pending connects and the latency ring
  std::unordered_map<std::string, Pending> pending;
  uint32_t latency[kLatencyRing] = {};
  size_t latency_n = 0;
  // Counts messages the transport accepted for publishing.
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
};

Remote& remote() {
  static Remote r;
  return r;
}

// Wall clock, not a monotonic one, because the value is compared with the clock of another
// machine.
uint64_t wall_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The next request id for this connection, taken by compare-and-swap so that two threads never get
// the same one from the same value. A failed swap reloads cur and tries again. After INT32_MAX
// comes 1, so from a start of 0 the ids stay positive.
int32_t next_req_id(SIG_RUA* rua) {
  int32_t cur = __atomic_load_n(&rua->req_id, __ATOMIC_RELAXED);
  int32_t next;
  do {
    next = cur == INT32_MAX ? 1 : cur + 1;
  } while (!__atomic_compare_exchange_n(&rua->req_id, &cur, next, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  return next;
}

// A quick look without a lock: the connection may still end right after it, which is why senders
// also check the result of the send.
bool gone(SIG_RUA* rua) {
  return __atomic_load_n(&rua->stopping, __ATOMIC_RELAXED) || __atomic_load_n(&rua->dead, __ATOMIC_RELAXED) ||
         __atomic_load_n(&rua->cln_closed, __ATOMIC_RELAXED);
}

// Sends a built message to a held local end and lets go of it.
void deliver(SIG_RUA* to, const char* name, SIG_TXBUF* b, int built, int metric) {
  if (built && !b->failed && !gone(to)) {
    if (ws_send_text(to, name, b)) {
      sig_metrics_relayed(metric);
    } else {
      log_print(HT_LOG_WARN, "%s, message send failed, closing the receiving connection\r\n", name);
      signal_srv_stop_rua(to);
    }
  }
  sig_txbuf_free(b);
  sig_rua_put(to);
}

void start_buf(SIG_TXBUF* b) {
  sig_txbuf_init(b);
  b->limit = WS_MAXMESSAGE;
}

void record_latency(uint64_t sent_us) {
  uint64_t now = wall_us();
  // The sender's clock may run ahead of this one; the difference would then wrap to a huge number,
  // so it counts as 0.
  uint64_t us = now > sent_us ? now - sent_us : 0;
  Remote& r = remote();
  r.received++;
  SysLock lock(r.mutex);
  // latency_n keeps counting past the ring's size: with 1025 samples already taken, the next goes
  // to slot 1. Values too big for 32 bits are capped.
  r.latency[r.latency_n % kLatencyRing] = us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us);
  r.latency_n++;
}

// The session of a message from `from` and its end here, held (core lock
// taken inside). Null when it has ended here.
SIG_RUA* local_end(const SIG_BUS_MSG& m, SIG_SUA** out, char* session, size_t size) {
  SIG_SUA* sua = sig_sua_find_by_id(m.field[0]);
  // The id alone is not enough: the message must come from the instance this session is paired
  // with, or it is treated as unknown.
  if (sua == nullptr || strcmp(sua->remote, m.from) != 0) return nullptr;
  SIG_RUA* end = sua->p_browser != nullptr ? sua->p_browser : sua->p_device;
  if (end == nullptr || !sig_rua_hold(end)) return nullptr;
  // The id is copied out because sua may be used only under the core lock, while the message is
  // built after it. On success the caller owns the hold on end and must put it.
  snprintf(session, size, "%s", sua->id);
  *out = sua;
  return end;
}

// The ICE servers as configured now, with TURN credentials of rua's own.
void build_ice(SIG_TXBUF* ice, const SIG_RUA* rua) {
  sig_txbuf_init(ice);
  sig_build_ice_list_for(ice, rua);
}

// A browser elsewhere connects to a device here.
void on_connect(const SIG_BUS_MSG& m) {
  SIG_RUA* device = nullptr;
  bool refused = false;
  {
    SysLock core(g_sig_srv.core_mutex);
    SIG_RUA* d = sig_rua_find_by_id(m.field[1]);
    bool serves = d != nullptr && !d->stopping && !d->cln_closed && d->may_serve;
    // Looked at again here, since the device may have left, or this instance begun draining, after
    // the lookup was answered.
    if (!serves || (g_sig_srv.flags & SIG_SRV_DRAINING)) {
      // A session already known by this id means the connect came twice: nothing is made, device
      // stays null, and the function ends without an answer.
      refused = true;
    } else if (sig_sua_find_by_id(m.field[0]) == nullptr) {
      SIG_SUA* sua = sig_sua_get_idle_sua();
      if (sua == nullptr) {
        refused = true;
      } else {
        sua->p_device = d;
        sua->state = SIG_SUA_CONNECTED;
        snprintf(sua->id, sizeof(sua->id), "%s", m.field[0]);
        // Recorded before the device hears of the session, so that its replies find their way back
        // and later messages from there pass local_end.
        snprintf(sua->remote, sizeof(sua->remote), "%s", m.from);
        sig_sua_link(sua);
        // The hold keeps the device's connection usable after the core lock is left; deliver
        // releases it.
        sig_rua_hold(d);
        device = d;
      }
    }
  }
  if (refused) {
    log_print(HT_LOG_INFO, "%s, device %s not here for session %s\r\n", "sig_remote_connect", m.field[1], m.field[0]);
    // The browser's instance takes this close in on_close and ends its side of the session.
    sig_remote_send(m.from, SIG_BUS_CLOSE, m.field[0], "", nullptr);
    return;
  }
  if (device == nullptr) return;  // the same connect again
  SIG_TXBUF ice;
  build_ice(&ice, device);
  SIG_TXBUF b;
  start_buf(&b);
  int built = sig_build_connect_req_auth(&b, m.field[0], m.field[2], sig_txbuf_text(&ice), m.field[3],
                                         next_req_id(device));
  sig_txbuf_free(&ice);
  deliver(device, "ws_handle_connect", &b, built, SIG_RELAY_CONNECT);
}

void on_invite(const SIG_BUS_MSG& m) {
  SIG_SUA* sua = nullptr;
  char session[sizeof(SIG_SUA::id)];
  SIG_RUA* browser;
  {
    SysLock core(g_sig_srv.core_mutex);
    browser = local_end(m, &sua, session, sizeof(session));
    if (browser == nullptr) return;
    // An invite is for a browser. If the end here is the device, the message is dropped and the
    // hold given back.
    if (sua->p_browser != browser) {
      sig_rua_put(browser);
      return;
    }
    sua->state = SIG_SUA_OFFERED;
  }
  SIG_TXBUF b;
  start_buf(&b);
  int built = sig_build_invite_relay(&b, session, m.field[1], next_req_id(browser));
  deliver(browser, "ws_handle_invite", &b, built, SIG_RELAY_INVITE);
}

void on_answer(const SIG_BUS_MSG& m) {
  SIG_SUA* sua = nullptr;
  char session[sizeof(SIG_SUA::id)];
  SIG_RUA* device;
  int32_t invite_id;
  {
    SysLock core(g_sig_srv.core_mutex);
    device = local_end(m, &sua, session, sizeof(session));
    if (device == nullptr) return;
    if (sua->p_device != device) {
      sig_rua_put(device);
      return;
    }
    sua->state = SIG_SUA_ANSWERED;
    // Read under the lock for use after it: the answer goes to the device under the session's
    // invite id, not a new request id.
    invite_id = sua->invite_id;
  }
  SIG_TXBUF b;
  start_buf(&b);
  int built = sig_build_answer_relay(&b, session, m.field[1], invite_id);
  deliver(device, "ws_handle_result", &b, built, SIG_RELAY_ANSWER);
}

// Candidates travel in both directions, so whichever end is here receives them, and the state
// stays as it is.
void on_trickle(const SIG_BUS_MSG& m) {
  SIG_SUA* sua = nullptr;
  char session[sizeof(SIG_SUA::id)];
  SIG_RUA* to;
  {
    SysLock core(g_sig_srv.core_mutex);
    to = local_end(m, &sua, session, sizeof(session));
  }
  if (to == nullptr) return;
  SIG_TXBUF b;
  start_buf(&b);
  int built = sig_build_trickle(&b, session, m.field[1]);
  deliver(to, "ws_handle_trickle", &b, built, SIG_RELAY_TRICKLE);
}

void on_close(const SIG_BUS_MSG& m) {
  SIG_SUA* sua = nullptr;
  char session[sizeof(SIG_SUA::id)];
  SIG_RUA* to;
  {
    SysLock core(g_sig_srv.core_mutex);
    to = local_end(m, &sua, session, sizeof(session));
    if (sua != nullptr) {
      // With remote empty, sig_bus_session_gone sends nothing, so the close is not sent back to
      // where it came from.
      sua->remote[0] = '\0';  // the close came from there
      sig_sua_set_idle_sua(sua);
    } else {
      // A connect refused there, or a session that waited for it.
      SIG_SUA* waiting = sig_sua_find_by_id(m.field[0]);
      // Reached when local_end found no end it could hold. The sender must still match before the
      // session is freed.
      if (waiting != nullptr && strcmp(waiting->remote, m.from) == 0) {
        waiting->remote[0] = '\0';
        sig_sua_set_idle_sua(waiting);
      }
    }
  }
  if (to == nullptr) return;
  SIG_TXBUF b;
  start_buf(&b);
  int built = sig_build_close_relay(&b, session, m.field[1]);
  deliver(to, "ws_handle_close", &b, built, SIG_RELAY_CLOSE);
}

// The browser's connect is refused after all: 480, and its connection ends.
void refuse_browser(SIG_RUA* browser) {
  char refusal[128];
  int n = sig_make_refusal(refusal, sizeof(refusal), SIG_UNAVAILABLE_CODE, SIG_UNAVAILABLE_TEXT);
  sig_metrics_refused(SIG_REFUSED_NO_DEVICE);
  if (n > 0 && !gone(browser)) ws_send_raw(browser, refusal, n);
  signal_srv_stop_rua(browser);
  sig_rua_put(browser);
}

}  // namespace

// Null ops turns sessions across instances off and empties the id. Either way pending lookups,
// latency samples and counters start afresh; the mutex is made once and kept.
void sig_remote_set(const SIG_BUS_OPS* ops, const char* instance) {
  Remote& r = remote();
  if (r.mutex == nullptr) r.mutex = sys_os_create_mutex();
  r.ops = ops;
  snprintf(r.instance, sizeof(r.instance), "%s", ops != nullptr && instance != nullptr ? instance : "");
  SysLock lock(r.mutex);
  r.pending.clear();
  r.latency_n = 0;
  r.sent = 0;
  r.received = 0;
}

bool sig_remote_on() { return remote().ops != nullptr; }

const char* sig_remote_instance() { return remote().instance; }

const char* sig_bus_instance() { return remote().instance; }

int sig_remote_send(const char* instance, char kind, const char* session, const char* a, const char* b,
                    const char* c) {
  Remote& r = remote();
  if (r.ops == nullptr || instance == nullptr || instance[0] == '\0') return 0;
  const char* fields[SIG_BUS_FIELDS] = {session, a, b, c};
  // A connect carries session, device, stream id and authorization; the other kinds carry the
  // session and one text, so b and c are not sent for them.
  int n = kind == SIG_BUS_CONNECT ? 4 : 2;
  SIG_TXBUF buf;
  sig_txbuf_init(&buf);
  int ok = sig_bus_format(&buf, kind, r.instance, wall_us(), fields, n) &&
           r.ops->publish(instance, sig_txbuf_text(&buf), buf.len);
  sig_txbuf_free(&buf);
  if (ok) r.sent++;
  return ok;
}

int sig_remote_connect(SIG_SUA* sua, const char* device, const char* streamid, const char* authorization) {
  Remote& r = remote();
  if (r.ops == nullptr) return 0;
  sua->lookup = 1;
  {
    // Stored before the lookup starts, as the answer may arrive on another thread before lookup
    // returns. The mutex is left first because sig_remote_lookup_done takes it too.
    SysLock lock(r.mutex);
    r.pending[sua->id] = Pending{device, streamid ? streamid : "", authorization ? authorization : ""};
  }
  if (r.ops->lookup(sua->id, device)) return 1;
  // The lookup could not be started, so no answer will fetch this entry.
  SysLock lock(r.mutex);
  r.pending.erase(sua->id);
  return 0;
}

void sig_remote_lookup_done(const char* session, const char* instance) {
  Remote& r = remote();
  Pending p;
  {
    SysLock lock(r.mutex);
    auto it = r.pending.find(session);
    if (it == r.pending.end()) return;
    p = it->second;
    // Taking the entry out makes a second answer for the same session end at the search above.
    r.pending.erase(it);
  }
  SIG_RUA* browser = nullptr;
  // An answer naming this instance counts as not found too: there is no other meetpoint to pass
  // the connect to.
  bool found = instance != nullptr && instance[0] != '\0' && strcmp(instance, r.instance) != 0;
  int32_t connect_id = 0;
  {
    SysLock core(g_sig_srv.core_mutex);
    SIG_SUA* sua = sig_sua_find_by_id(session);
    // The browser may have left while the lookup ran, or the id may now belong to a session that
    // is not waiting for one.
    if (sua == nullptr || !sua->lookup || sua->p_browser == nullptr) return;
    sua->lookup = 0;
    if (!sig_rua_hold(sua->p_browser)) return;
    browser = sua->p_browser;
    connect_id = sua->connect_id;
    if (found) {
      // Set before the connect is sent, or a quick reply from that instance would fail the sender
      // check in local_end.
      snprintf(sua->remote, sizeof(sua->remote), "%s", instance);
    } else {
      // The session is freed under the lock; the hold on browser lets the refusal be sent after
      // it.
      sig_sua_set_idle_sua(sua);
    }
  }
  if (!found) {
    log_print(HT_LOG_INFO, "%s, device not registered\r\n", "ws_handle_connect");
    refuse_browser(browser);
    return;
  }
  sig_remote_send(instance, SIG_BUS_CONNECT, session, p.device.c_str(), p.streamid.c_str(), p.authorization.c_str());
  SIG_TXBUF ice;
  build_ice(&ice, browser);
  SIG_TXBUF b;
  start_buf(&b);
  int built = sig_build_connect_res(&b, session, sig_txbuf_text(&ice), connect_id);
  sig_txbuf_free(&ice);
  if (built && !gone(browser) && !ws_send_text(browser, "ws_handle_connect", &b)) signal_srv_stop_rua(browser);
  sig_txbuf_free(&b);
  sig_rua_put(browser);
}

void sig_remote_receive(char* data, size_t len) {
  SIG_BUS_MSG m;
  if (!sig_bus_parse(data, len, &m)) {
    log_print(HT_LOG_WARN, "%s, unreadable message of %zu bytes from the bus\r\n", __func__, len);
    return;
  }
  // Runs before the kind is looked at, so a message of an unknown kind is counted and timed, then
  // dropped.
  record_latency(m.sent_us);
  switch (m.kind) {
    case SIG_BUS_CONNECT:
      on_connect(m);
      break;
    case SIG_BUS_INVITE:
      on_invite(m);
      break;
    case SIG_BUS_ANSWER:
      on_answer(m);
      break;
    case SIG_BUS_TRICKLE:
      on_trickle(m);
      break;
    case SIG_BUS_CLOSE:
      on_close(m);
      break;
    default:
      break;
  }
}

// Works in two passes. Under the core lock the sessions paired with that instance are freed, and
// their local ends are held and listed with a copy of the session id; the closes are sent after
// the lock is left, so slow connections don't hold up other handlers.
void sig_remote_instance_gone(const char* instance) {
  struct Ending {
    SIG_RUA* end;
    std::string session;
  };
  std::vector<Ending> endings;
  {
    SysLock core(g_sig_srv.core_mutex);
    for (uint32_t i = 0; i < g_sig_srv.sua_num; i++) {
      SIG_SUA* sua = sig_sua_by_index(i);
      if (sua == nullptr || !(sua->flags & SIG_FLAG_INUSE) || strcmp(sua->remote, instance) != 0) continue;
      SIG_RUA* end = sua->p_browser != nullptr ? sua->p_browser : sua->p_device;
      if (end != nullptr && sig_rua_hold(end)) endings.push_back(Ending{end, sua->id});
      // Cleared first, so that freeing the session sends no close to an instance that is gone.
      sua->remote[0] = '\0';
      sig_sua_set_idle_sua(sua);
    }
  }
  if (!endings.empty()) {
    log_print(HT_LOG_WARN, "%s, meetpoint %s is gone: %zu sessions end\r\n", __func__, instance, endings.size());
  }
  for (Ending& e : endings) {
    if (!gone(e.end)) ws_send_session_close(e.end, e.session.c_str());
    sig_rua_put(e.end);
  }
}

void sig_remote_counts(uint64_t* sent, uint64_t* received) {
  *sent = remote().sent.load();
  *received = remote().received.load();
}

// The q-quantile of the kept samples, q from 0 to 1, or 0 when there are none. The samples are
// copied under the mutex and sorted outside it, so receiving is not held up.
double sig_remote_latency_us(double q) {
  Remote& r = remote();
  if (r.mutex == nullptr) return 0;
  std::vector<uint32_t> v;
  {
    SysLock lock(r.mutex);
    size_t n = std::min(r.latency_n, kLatencyRing);
    v.assign(r.latency, r.latency + n);
  }
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank: 5 samples and q 0.5 give 0.5 * 4 + 0.5 = 2.5, cut to index 2, the
  // middle one.
  size_t at = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void sig_bus_device_up(SIG_RUA* rua) {
  Remote& r = remote();
  if (r.ops == nullptr || r.ops->device == nullptr) return;
  // Starts the refresh interval, so sig_bus_device_refresh doesn't write the key again at once.
  rua->key_time = __atomic_load_n(&rua->last_time, __ATOMIC_RELAXED);
  r.ops->device(rua->id, 1);
}

void sig_bus_device_refresh(SIG_RUA* rua, uint32_t now) {
  Remote& r = remote();
  if (r.ops == nullptr || r.ops->device == nullptr || !rua->may_serve) return;
  // The signed difference survives the clock's wrap: key_time 4294967290 and now 9 are 15 s apart,
  // so the key is written. A key_time slightly ahead of now gives a negative number and waits.
  if (static_cast<int32_t>(now - rua->key_time) < static_cast<int32_t>(kKeyRefreshS)) return;
  rua->key_time = now;
  r.ops->device(rua->id, 1);
}

void sig_bus_device_down(SIG_RUA* rua) {
  Remote& r = remote();
  // A connection that did not register must not delete the key, which may belong to another
  // connection with the same id.
  if (r.ops == nullptr || r.ops->device == nullptr || !rua->registered || !rua->may_serve) return;
  r.ops->device(rua->id, 0);
}

void sig_bus_session_gone(SIG_SUA* sua) {
  Remote& r = remote();
  // An empty remote means there is no other side to tell: the session is local, or the close came
  // from there. Must be called while sua still has its id and remote.
  if (r.ops == nullptr || sua->remote[0] == '\0') return;
  char instance[sizeof(sua->remote)];
  snprintf(instance, sizeof(instance), "%s", sua->remote);
  sig_remote_send(instance, SIG_BUS_CLOSE, sua->id, "", nullptr);
}
