/*
 * Keeps the event counters and builds the answer to a metrics request. Other code reports events
 * through sig_metrics_relayed, sig_metrics_refused and sig_metrics_upgraded, which raise atomics
 * without a lock. sig_metrics_answer recognises the request, has sig_metrics_text write the body,
 * and sends head and body through g_sig_srv.ops. For the gauges, sig_metrics_text first walks the
 * record pools under the core lock into a Gauges snapshot, then formats from that snapshot with
 * the lock released.
 */
#include "signaling/meetpoint/sig_metrics.h"

#include <strings.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_parse.h"
#include "runtime/sys_os.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_redis.h"
#include "signaling/meetpoint/sig_remote.h"

#ifndef VC_VERSION
#define VC_VERSION "0"
#endif

namespace {

std::atomic<uint64_t> g_relayed[SIG_RELAY_KINDS];
std::atomic<uint64_t> g_refused[SIG_REFUSED_KINDS];
std::atomic<uint64_t> g_upgrades{0};

// Position ties a name to its counter: entry k labels g_relayed[k] or g_refused[k]. A new kind in
// the header needs its name at the same place here; a missing one would be a null pointer handed
// to %s.
const char* const kRelayNames[SIG_RELAY_KINDS] = {"connect", "invite", "answer", "trickle", "close"};
const char* const kRefusalNames[SIG_REFUSED_KINDS] = {"register_token",    "no_device",
                                                      "session_limit",     "websocket_version",
                                                      "address_session_limit", "session_pool"};

// Room for head and body together: sig_metrics_answer keeps the first 512 bytes for the head,
// which leaves 7680 for the body with its terminator.
constexpr int SIG_METRICS_MAX = 8192;

// A bounded text under construction. pos is the index of the terminating NUL and stays at or below
// size - 1.
struct Text {
  char* out;
  int size;
  int pos;
};

void add(Text* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(Text* t, const char* fmt, ...) {
  if (t->pos >= t->size - 1) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(t->out + t->pos, (size_t)(t->size - t->pos), fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the text would have had, so a piece that does not fit puts pos on
  // the last index. With size 10, pos 6 and n 8, three characters and the NUL are written and pos
  // becomes 9; later calls then return at once. A negative result leaves pos alone.
  if (n > 0) t->pos = n < t->size - t->pos ? t->pos + n : t->size - 1;
}

void head(Text* t, const char* name, const char* type, const char* help) {
  add(t, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

struct Gauges {
  uint32_t connections;
  uint32_t devices;
  uint32_t browsers;
  uint32_t unregistered;
  uint32_t sessions[3];  // connected, offered, answered
};

// Counted under the core lock, which every change of the records holds.
void count_records(Gauges* g) {
  memset(g, 0, sizeof(*g));
  SysLock core(g_sig_srv.core_mutex);
  // The loop visits every slot of the pool, free ones included, hence the flag test below. A pool
  // that does not exist counts as empty.
  for (uint32_t i = 0; g_sig_srv.rua_fl && i < g_sig_srv.rua_num; i++) {
    const SIG_RUA* rua = sig_rua_by_index(i);
    if (rua == nullptr || !(rua->flags & SIG_FLAG_INUSE) || rua->dead) continue;
    g->connections++;
    // The three branches exclude each other, so unregistered + devices + browsers equals
    // connections. A connection that may serve but has sent_connect set counts as a browser.
    if (!rua->registered) {
      g->unregistered++;
    } else if (rua->may_serve && !rua->sent_connect) {
      g->devices++;
    } else {
      g->browsers++;
    }
  }
  for (uint32_t i = 0; g_sig_srv.sua_fl && i < g_sig_srv.sua_num; i++) {
    const SIG_SUA* sua = sig_sua_by_index(i);
    if (sua == nullptr || !(sua->flags & SIG_FLAG_INUSE)) continue;
    if (sua->state == SIG_SUA_CONNECTED) g->sessions[0]++;
    if (sua->state == SIG_SUA_OFFERED) g->sessions[1]++;
    if (sua->state == SIG_SUA_ANSWERED) g->sessions[2]++;
  }
}

void add_gauges(Text* t, const Gauges& g) {
  head(t, "meetpoint_connections", "gauge", "WebSocket connections open, registered or not yet.");
  // Cannot wrap below zero: unregistered was counted among connections in the same pass.
  add(t, "meetpoint_connections{registered=\"yes\"} %u\n", g.connections - g.unregistered);
  add(t, "meetpoint_connections{registered=\"no\"} %u\n", g.unregistered);
  head(t, "meetpoint_connection_limit", "gauge", "WebSocket connections meetpoint holds at most.");
  add(t, "meetpoint_connection_limit %u\n", g_sig_srv.rua_num);
  head(t, "meetpoint_registered", "gauge", "Registered connections by role: devices (may be connected to), browsers.");
  add(t, "meetpoint_registered{role=\"device\"} %u\n", g.devices);
  add(t, "meetpoint_registered{role=\"browser\"} %u\n", g.browsers);
  head(t, "meetpoint_sessions", "gauge", "Browser-device sessions by state.");
  // Same order as Gauges::sessions, which the loop indexes with the same i.
  static const char* const states[] = {"connected", "offered", "answered"};
  for (int i = 0; i < 3; i++) add(t, "meetpoint_sessions{state=\"%s\"} %u\n", states[i], g.sessions[i]);
  head(t, "meetpoint_session_limit", "gauge", "Sessions meetpoint holds at most.");
  add(t, "meetpoint_session_limit %u\n", g_sig_srv.sua_num);
}

// The cluster: this instance, the devices of all, what crossed and how fast.
void add_cluster(Text* t, const Gauges& g) {
  // Without a cluster these figures are left out altogether, not reported as zero.
  if (!sig_remote_on()) return;
  head(t, "meetpoint_instance", "gauge", "This meetpoint's id among those sharing the Redis.");
  add(t, "meetpoint_instance{id=\"%s\"} 1\n", sig_remote_instance());
  head(t, "meetpoint_cluster_devices", "gauge", "Devices registered, here and on every meetpoint sharing the Redis.");
  add(t, "meetpoint_cluster_devices{where=\"here\"} %u\n", g.devices);
  // This total dates from the last heartbeat, while the one above was counted just now, so the two
  // can disagree for a moment.
  add(t, "meetpoint_cluster_devices{where=\"cluster\"} %u\n", sig_redis_cluster_devices());
  head(t, "meetpoint_cluster_up", "gauge", "1 while the Redis answers.");
  add(t, "meetpoint_cluster_up %d\n", sig_redis_up() ? 1 : 0);
  uint64_t sent, received;
  sig_remote_counts(&sent, &received);
  head(t, "meetpoint_cluster_messages_total", "counter", "Messages of sessions that crossed to or from another meetpoint.");
  add(t, "meetpoint_cluster_messages_total{direction=\"sent\"} %" PRIu64 "\n", sent);
  add(t, "meetpoint_cluster_messages_total{direction=\"received\"} %" PRIu64 "\n", received);
  head(t, "meetpoint_cluster_messages_per_second", "gauge", "Messages that crossed in the last whole second.");
  add(t, "meetpoint_cluster_messages_per_second{direction=\"sent\"} %.0f\n", sig_redis_rate(0));
  add(t, "meetpoint_cluster_messages_per_second{direction=\"received\"} %.0f\n", sig_redis_rate(1));
  head(t, "meetpoint_cluster_latency_seconds", "summary",
       "From publication on the other meetpoint to receipt here, over the last 1024 messages.");
  // The latency comes in microseconds and is shown in seconds: 1500 becomes 0.001500.
  add(t, "meetpoint_cluster_latency_seconds{quantile=\"0.5\"} %.6f\n", sig_remote_latency_us(0.5) / 1e6);
  add(t, "meetpoint_cluster_latency_seconds{quantile=\"0.99\"} %.6f\n", sig_remote_latency_us(0.99) / 1e6);
}

void add_counters(Text* t) {
  head(t, "meetpoint_upgrades_total", "counter", "Connections upgraded to WebSocket.");
  add(t, "meetpoint_upgrades_total %" PRIu64 "\n", g_upgrades.load());
  head(t, "meetpoint_messages_relayed_total", "counter", "Messages relayed to the other end of a session, by method.");
  for (int k = 0; k < SIG_RELAY_KINDS; k++) {
    add(t, "meetpoint_messages_relayed_total{method=\"%s\"} %" PRIu64 "\n", kRelayNames[k], g_relayed[k].load());
  }
  head(t, "meetpoint_refusals_total", "counter", "Requests refused, by reason.");
  for (int k = 0; k < SIG_REFUSED_KINDS; k++) {
    add(t, "meetpoint_refusals_total{reason=\"%s\"} %" PRIu64 "\n", kRefusalNames[k], g_refused[k].load());
  }
  head(t, "meetpoint_build_info", "gauge", "The running program's version.");
  add(t, "meetpoint_build_info{version=\"%s\"} 1\n", VC_VERSION);
}

// A GET whose target (without its query) is /metrics.
bool is_metrics_request(HTTPMSG* msg) {
  if (strcasecmp(msg->first_line, "GET") != 0) return false;
  const char* target = msg->value_string;
  if (target == nullptr) return false;
  // The target ends at a space or a question mark: "/metrics?x=1" gives 8 and matches,
  // "/metricsfoo" gives 11 and does not. Without the length test, longer paths with this prefix
  // would match too.
  size_t n = strcspn(target, " ?");
  return n == 8 && strncmp(target, "/metrics", 8) == 0;
}

}  // namespace

void sig_metrics_relayed(int kind) {
  // A kind outside the enum is dropped, since it would index past the array.
  if (kind >= 0 && kind < SIG_RELAY_KINDS) g_relayed[kind]++;
}

void sig_metrics_refused(int kind) {
  if (kind >= 0 && kind < SIG_REFUSED_KINDS) g_refused[kind]++;
}

void sig_metrics_upgraded() { g_upgrades++; }

int sig_metrics_text(char* out, int size) {
  if (out == nullptr || size < 1) return 0;
  Text t = {out, size, 0};
  // Keeps the result a valid empty string even with size 1, where add writes nothing.
  out[0] = '\0';
  Gauges g;
  count_records(&g);
  add_gauges(&t, g);
  add_cluster(&t, g);
  add_counters(&t);
  return t.pos;
}

// Returns 1 once the request is dealt with. A failed allocation returns 0 like a foreign request,
// with nothing sent and cln still open.
int sig_metrics_answer(HTTPCLN* cln, HTTPMSG* msg) {
  if (msg == nullptr || !is_metrics_request(msg)) return 0;
  char* text = static_cast<char*>(malloc(SIG_METRICS_MAX));
  if (text == nullptr) return 0;
  // The body is written first, because the head needs its length, and leaves a gap of 512 bytes in
  // front.
  int blen = sig_metrics_text(text + 512, SIG_METRICS_MAX - 512);
  char head[512];
  // With a four-digit length the head has 141 characters, so the answer starts at text + 371 and
  // runs into the body without a break.
  int hlen = snprintf(head, sizeof(head),
                      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                      "Content-Length: %d\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n",
                      blen);
  // Head and body in one piece, in front of the body already written.
  char* answer = text + 512 - hlen;
  memcpy(answer, head, (size_t)hlen);
  // The buffer is freed right after this call, so tx must be finished with it when it returns.
  if (g_sig_srv.ops.tx) g_sig_srv.ops.tx(cln, answer, hlen + blen);
  free(text);
  if (g_sig_srv.ops.close) g_sig_srv.ops.close(cln);
  return 1;
}

// The counters are cleared one by one, so an event reported meanwhile may survive or be lost.
void sig_metrics_reset() {
  for (auto& c : g_relayed) c = 0;
  for (auto& c : g_refused) c = 0;
  g_upgrades = 0;
}
