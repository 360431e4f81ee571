// Load on the signaling server: holds registered idle connections (which
// answer the server's pings), runs the whole session flow for device/browser
// pairs, then relays trickle messages both ways at a fixed rate and prints
// relayed messages per second, relay latency (p50, p99), meetpoint's CPU and
// memory, and how many connections the server dropped.
//
//   meetpoint_load <meetpoint binary> [options]   starts meetpoint itself
//   meetpoint_load - --server HOST:PORT [options]  a meetpoint already running
// Options:
//   --pairs N (50)  --rate N msg/s (10000)  --seconds N (10)
//   --idle N        registered connections that only answer pings (0)
//   --hold N        seconds to hold everything after the relay (0): idle CPU
//   --browsers HOST:PORT  the browsers' meetpoint (another instance)
//   --source A.B.C.D      local address of the connections (more ports)
//   --pid PID       the running meetpoint to measure
//   --rx-threads N  threads reading the connections (4)
//
// Native on purpose: a scripted client's event loop and garbage collector add
// milliseconds to the tail it is trying to measure. Run it inside a
// loopback-only namespace (bench/meetpoint_load.sh does).
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ws_frame.h"

namespace {

// Monotonic, so a clock adjustment cannot distort an interval. Send and receive times both come
// from here, in one process, and can be subtracted directly.
int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Does not return, so callers go on as if the checked condition holds.
void fail(const char* what) {
  fprintf(stderr, "meetpoint_load: %s (%s)\n", what, strerror(errno));
  exit(1);
}

struct Endpoint {
  std::string host = "127.0.0.1";
  int port = 0;
};

// The first len bytes of buf are received but not yet consumed; buf.size() is only the capacity.
// The mutex makes a Conn immovable, which suits the epoll sets, as they keep its address.
struct Conn {
  int fd = -1;
  std::vector<char> buf;
  uint32_t len = 0;
  std::mutex tx;  // the receive thread's pongs and the sender's frames
};

// Local address that open_ws binds to; empty leaves the choice to the kernel. Set once in main
// before the first connection.
std::string g_source;

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      usleep(100);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

// The header's length depends on the payload's, so the payload goes at a fixed offset and the
// header ends right before it: the frame starts at payload - h. Texts over 4096 bytes are refused.
// Only the send is under the lock, which keeps frames from two threads from mixing on the wire.
bool send_frame(Conn& c, const char* text, size_t len, int opcode = WS_OP_TEXT) {
  char frame[WS_MAX_HEADER + 4096];
  if (len > sizeof(frame) - WS_MAX_HEADER) return false;
  char* payload = frame + WS_MAX_HEADER;
  memcpy(payload, text, len);
  int h = ws_encode_data(payload, (uint32_t)len, opcode, 1);
  if (h <= 0) return false;
  std::lock_guard<std::mutex> lock(c.tx);
  return send_all(c.fd, payload - h, (size_t)h + len);
}

bool send_text(Conn& c, const std::string& text) { return send_frame(c, text.data(), text.size()); }

// A pong to a ping: a masked client frame whose key is zero (the payload
// stays as it is), so that answering a crowd of pings costs no random draw.
bool send_pong(Conn& c, const std::string& payload) {
  // The protocol limits control frames to 125 bytes, which also lets the length fit the 7 bits
  // beside the mask bit.
  if (payload.size() > 125) return false;
  char frame[2 + 4 + 125];
  frame[0] = char(0x80 | WS_OP_PONG);
  frame[1] = char(0x80 | payload.size());
  memset(frame + 2, 0, 4);
  memcpy(frame + 6, payload.data(), payload.size());
  std::lock_guard<std::mutex> lock(c.tx);
  return send_all(c.fd, frame, 6 + payload.size());
}

// Takes one complete frame off the front of c.buf, if there is one.
bool next_frame(Conn& c, int* opcode, std::string* text) {
  if (c.len < 2) return false;
  WS_FRAME f{};
  f.data = c.buf.data();
  f.rlen = c.len;
  int r = ws_decode_data(&f);
  if (r < 0) fail("bad frame from meetpoint");
  if (r == 0) return false;
  // Header and payload leave the buffer together: an unmasked 300-byte text has a 4-byte header,
  // so 304 bytes go.
  uint32_t used = f.header_len + f.payload_len;
  *opcode = f.opcode;
  // Copy the payload out before memmove overwrites it. Bytes of a following frame move to the
  // front, so the buffer starts on a frame boundary again.
  text->assign(c.buf.data() + f.header_len, f.payload_len);
  memmove(c.buf.data(), c.buf.data() + used, c.len - used);
  c.len -= used;
  return true;
}

// Reads what is there; false when the server closed the connection.
bool fill(Conn& c) {
  if (c.buf.empty()) c.buf.resize(1 << 14);
  // Growing a full buffer keeps the space given to recv above zero; a zero-length read would
  // return 0 and look like a closed connection.
  if (c.len == c.buf.size()) c.buf.resize(c.buf.size() * 2);
  ssize_t n = recv(c.fd, c.buf.data() + c.len, c.buf.size() - c.len, 0);
  // Nothing read is not a failure: callers look for a complete frame and come back.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  c.len += (uint32_t)n;
  return true;
}

// Blocking read of the next text frame, used while setting up.
cJSON* read_json(Conn& c) {
  // Frames other than text are taken off and skipped, and any text after the first stays in c.buf
  // for the next call. The caller must cJSON_Delete the result.
  std::string text;
  int op = 0;
  for (;;) {
    while (next_frame(c, &op, &text)) {
      if (op != WS_OP_TEXT) continue;
      cJSON* j = cJSON_Parse(text.c_str());
      if (!j) fail("meetpoint sent text that is not JSON");
      return j;
    }
    if (!fill(c)) fail("meetpoint closed a connection during set-up");
  }
}

void open_ws(Conn& c, const Endpoint& e) {
  c.fd = socket(AF_INET, SOCK_STREAM, 0);
  if (c.fd < 0) fail("socket (raise the open files limit)");
  // The port stays 0, so the kernel picks one. Each source address has its own range of ports,
  // which raises the number of connections possible to one server.
  if (!g_source.empty()) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, g_source.c_str(), &s.sin_addr);
    if (bind(c.fd, (sockaddr*)&s, sizeof(s)) != 0) fail("bind to the source address");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)e.port);
  inet_pton(AF_INET, e.host.c_str(), &a.sin_addr);
  if (connect(c.fd, (sockaddr*)&a, sizeof(a)) != 0) fail("cannot connect to meetpoint");
  // Without this, Nagle's algorithm could hold back a small trickle until earlier data is
  // acknowledged, and that wait would show up as relay latency.
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  char req[256];
  int n = snprintf(req, sizeof(req),
                   "GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                   e.host.c_str(), e.port);
  send_all(c.fd, req, (size_t)n);
  for (;;) {
    if (!fill(c)) fail("upgrade refused");
    char* end = (char*)memmem(c.buf.data(), c.len, "\r\n\r\n", 4);
    // The response may arrive in pieces; the status is judged only once the blank line is there.
    if (!end) continue;
    if (strncmp(c.buf.data(), "HTTP/1.1 101", 12) != 0) fail("upgrade refused");
    // Whatever follows the blank line already belongs to the first WebSocket frame, so it is kept
    // and moved to the front for next_frame.
    uint32_t used = (uint32_t)(end + 4 - c.buf.data());
    memmove(c.buf.data(), c.buf.data() + used, c.len - used);
    c.len -= used;
    return;
  }
}

// Returns the id the server assigned, which make_pair uses as the deviceid to connect to. The
// string is copied before cJSON_Delete frees the tree it lives in.
std::string register_conn(Conn& c) {
  send_text(c, R"({"jsonrpc":"2.0","method":"register","params":{"authorization":""},"id":1})");
  cJSON* j = read_json(c);
  cJSON* r = cJSON_GetObjectItemCaseSensitive(j, "result");
  cJSON* id = r ? cJSON_GetObjectItemCaseSensitive(r, "id") : nullptr;
  std::string out = cJSON_IsString(id) ? id->valuestring : "";
  cJSON_Delete(j);
  if (out.empty()) fail("register without an id");
  return out;
}

// The returned pointer belongs to j, so the caller has to copy the text before deleting j.
const char* str_at(cJSON* j, const char* a, const char* b) {
  cJSON* o = cJSON_GetObjectItemCaseSensitive(j, a);
  cJSON* s = o ? cJSON_GetObjectItemCaseSensitive(o, b) : nullptr;
  if (!cJSON_IsString(s)) fail("unexpected message during set-up");
  return s->valuestring;
}

struct Pair {
  Conn dev, br;
  std::string session;
};

// One device/browser pair through register, connect, invite and answer.
void make_pair(Pair& p, const Endpoint& devs, const Endpoint& brs) {
  open_ws(p.dev, devs);
  open_ws(p.br, brs);
  std::string dev_id = register_conn(p.dev);
  register_conn(p.br);
  send_text(p.br, R"({"jsonrpc":"2.0","method":"connect","params":{"deviceid":")" + dev_id +
                      R"(","streamid":"live/x"},"id":2})");
  cJSON* j = read_json(p.dev);
  p.session = str_at(j, "params", "session");
  // The request that reaches the device carries an id that its reply below must repeat.
  int conn_id = cJSON_GetObjectItemCaseSensitive(j, "id")->valueint;
  cJSON_Delete(j);
  // Takes one text off the browser's connection, so that the next read there yields the invite.
  cJSON_Delete(read_json(p.br));
  send_text(p.dev, R"({"jsonrpc":"2.0","result":{},"id":)" + std::to_string(conn_id) + "}");
  // The doubled backslashes put the JSON escapes \r\n in the message; raw line breaks are not
  // allowed inside a JSON string.
  std::string offer = "v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n";
  for (int i = 0; i < 4; i++) offer += "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\\r\\n";
  send_text(p.dev, R"({"jsonrpc":"2.0","method":"invite","params":{"session":")" + p.session +
                       R"(","offer":")" + offer + R"("},"id":1})");
  j = read_json(p.br);
  int inv_id = cJSON_GetObjectItemCaseSensitive(j, "id")->valueint;
  cJSON_Delete(j);
  send_text(p.br, R"({"jsonrpc":"2.0","result":{"session":")" + p.session + R"(","answer":")" + offer +
                      R"("},"id":)" + std::to_string(inv_id) + "}");
  // Waits until the device has been sent its next text, so the pair is through the whole flow
  // before trickles start.
  cJSON_Delete(read_json(p.dev));
}

struct Meetpoint {
  pid_t pid = -1;
  std::string dir;
};

Meetpoint start_meetpoint(const char* path, int port, int connections, int sessions) {
  Meetpoint m;
  char bin[PATH_MAX];
  // Made absolute because the child changes directory before execl, where a relative path would no
  // longer resolve.
  if (!realpath(path, bin)) fail("meetpoint binary not found");
  char tmpl[] = "/tmp/meetpoint-load-XXXXXX";
  if (!mkdtemp(tmpl)) fail("mkdtemp");
  m.dir = tmpl;
  std::string cfg = m.dir + "/meetpoint.cfg";
  FILE* f = fopen(cfg.c_str(), "w");
  if (!f) fail("cannot write the configuration");
  fprintf(f,
          "<config><http_enable>1</http_enable><http_server_ip>127.0.0.1</http_server_ip>"
          "<http_port>%d</http_port><log_enable>0</log_enable>"
          // every load connection comes from 127.0.0.1
          "<max_connections_per_address>0</max_connections_per_address>"
          "<max_sessions_per_address>0</max_sessions_per_address>"
          "<max_connections>%d</max_connections><max_sessions>%d</max_sessions>"
          "<ice_servers><url>stun://127.0.0.1:3478</url></ice_servers></config>",
          port, connections, sessions);
  fclose(f);
  int out[2];
  if (pipe(out) != 0) fail("pipe");
  m.pid = fork();
  if (m.pid == 0) {
    // The configuration is named relative to this directory. The child leaves through _exit on
    // failure, so it neither flushes stdio buffers copied from the parent nor runs its exit
    // handlers.
    if (chdir(m.dir.c_str()) != 0) _exit(127);
    dup2(out[1], 1);
    close(out[0]);
    execl(bin, bin, "-c", "meetpoint.cfg", (char*)nullptr);
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 if the child dies early; otherwise the loop
  // below could wait forever.
  close(out[1]);
  std::string text;
  char b[512];
  // Searches everything read so far, because the line may be split between two reads.
  while (text.find("Signal server run at") == std::string::npos) {
    ssize_t n = read(out[0], b, sizeof(b));
    if (n <= 0) fail("meetpoint did not start");
    text.append(b, (size_t)n);
  }
  // Keep draining its console so it never blocks on a full pipe.
  std::thread([fd = out[0]] {
    char sink[512];
    while (read(fd, sink, sizeof(sink)) > 0) {
    }
  }).detach();
  return m;
}

double cpu_seconds(pid_t pid) {
  // Without a known pid the CPU figures come out as 0.
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char line[1024];
  size_t n = fread(line, 1, sizeof(line) - 1, f);
  fclose(f);
  line[n] = 0;
  // The process name stands in parentheses and may itself contain spaces or parentheses, so
  // parsing starts after the last one.
  const char* p = strrchr(line, ')');
  if (!p) return 0;
  unsigned long ut = 0, st = 0;
  // Fields after the name: state is 3rd; utime and stime are the 14th and 15th.
  sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
  // Clock ticks to seconds: 250 ticks at 100 a second are 2.5 s.
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

long status_kb(pid_t pid, const char* field) {
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  size_t flen = strlen(field);
  while (fgets(line, sizeof(line), f)) {
    // The colon check keeps a field from matching a longer name that begins the same way. atol
    // then skips the blanks and stops at the unit.
    if (strncmp(line, field, flen) == 0 && line[flen] == ':') {
      kb = atol(line + flen + 1);
      break;
    }
  }
  fclose(f);
  return kb;
}

// Covers all threads of this process, the receivers included, but not a meetpoint started as a
// child.
double client_cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

const char* arg_text(int argc, char** argv, const char* name, const char* def) {
  // Starts at 2 because argv[1] is the binary or "-". An option without a value at the end is
  // ignored, and the first of several equal options wins.
  for (int i = 2; i + 1 < argc; i++) {
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return def;
}

int arg_int(int argc, char** argv, const char* name, int def) {
  const char* t = arg_text(argc, argv, name, nullptr);
  return t ? atoi(t) : def;
}

// Missing text or a missing colon leaves *e untouched; main relies on that to keep the --server
// address for the browsers when --browsers is absent.
bool parse_endpoint(const char* text, Endpoint* e) {
  if (!text) return false;
  const char* colon = strrchr(text, ':');
  if (!colon) return false;
  e->host.assign(text, (size_t)(colon - text));
  e->port = atoi(colon + 1);
  return e->port > 0;
}

// The connections read by a few threads, each over its share: pings
// answered, trickles timed, connections the server closed counted.
struct Receiver {
  // Latencies in microseconds, in order of arrival. Sized before the threads start and not resized
  // while they run, so they can write separate slots without a lock. An int32_t reaches about 35
  // minutes.
  std::vector<int32_t> lat;
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> pings{0};
  std::atomic<int64_t> dropped{0};
  std::atomic<bool> stop{false};
  // One epoll set per thread. A connection sits in just one of them, so a single thread reads it
  // and its buf needs no lock.
  std::vector<int> eps;
  std::vector<std::thread> threads;
  size_t added = 0;

  // Threads first: an idle connection answers pings while the others are
  // still being set up.
  void start(int nthreads) {
    for (int k = 0; k < nthreads; k++) eps.push_back(epoll_create1(0));
    for (int ep : eps) threads.emplace_back([this, ep] { run(ep); });
  }

  // Deals connections out in turn: with 4 sets, the sixth goes to set 1. From here on the receive
  // thread owns reading, so set-up reads must be finished, and *c must stay in place until join.
  void add(Conn* c) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(eps[added++ % eps.size()], EPOLL_CTL_ADD, c->fd, &ev);
  }

  // Each thread notices stop within one epoll timeout of 50 ms, or after its current batch.
  void join() {
    stop = true;
    for (auto& t : threads) t.join();
  }

  // t is taken once per epoll wake-up, before the sockets are read, so time spent on earlier
  // connections of the batch does not count as relay latency.
  void handle(Conn& c, int64_t t) {
    std::string text;
    int op = 0;
    while (next_frame(c, &op, &text)) {
      if (op == WS_OP_PING) {
        pings++;
        send_pong(c, text);
        continue;
      }
      // Not counted here: the drop is recorded when fill sees the end of the stream.
      if (op == WS_OP_CLOSE) continue;
      // The needle includes a space after the colon, which the message built in main lacks, so it
      // matches the relayed form. It is 15 characters long, and the digits after it are the send
      // time: t5000 seen at 5350 gives 350 µs.
      const char* k = strstr(text.c_str(), "\"candidate\": \"t");
      if (!k) continue;
      int64_t sent = strtoll(k + 15, nullptr, 10);
      // fetch_add hands each message its own slot, and messages beyond the expected total are
      // counted but not stored. The slot is filled after the count rises, so lat is complete only
      // after join.
      int64_t r = received.fetch_add(1, std::memory_order_acq_rel);
      if (r < (int64_t)lat.size()) lat[(size_t)r] = (int32_t)(t - sent);
    }
  }

  void run(int ep) {
    epoll_event evs[256];
    while (!stop.load(std::memory_order_relaxed)) {
      int n = epoll_wait(ep, evs, 256, 50);
      int64_t t = now_us();
      for (int i = 0; i < n; i++) {
        Conn& c = *static_cast<Conn*>(evs[i].data.ptr);
        // One read per wake-up is enough: the sets are level-triggered, so unread data wakes the
        // thread again.
        if (!fill(c)) {
          dropped++;
          // A closed socket stays readable, so leaving it in the set would count the same drop on
          // every pass. main closes the descriptor later.
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          continue;
        }
        handle(c, t);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: meetpoint_load <meetpoint binary | -> [--server H:P] [--pairs N] [--rate N] ...");
  signal(SIGPIPE, SIG_IGN);
  int pairs_n = arg_int(argc, argv, "--pairs", 50);
  int rate = arg_int(argc, argv, "--rate", 10000);
  int seconds = arg_int(argc, argv, "--seconds", 10);
  int idle_n = arg_int(argc, argv, "--idle", 0);
  int hold = arg_int(argc, argv, "--hold", 0);
  g_source = arg_text(argc, argv, "--source", "");
  // Every connection is a socket: take what the hard limit allows.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  Meetpoint mp;
  Endpoint devs, brs;
  if (strcmp(argv[1], "-") == 0) {
    if (!parse_endpoint(arg_text(argc, argv, "--server", nullptr), &devs)) fail("--server HOST:PORT is needed");
    mp.pid = arg_int(argc, argv, "--pid", -1);
  } else {
    srand((unsigned)now_us());
    // A random port from 20000 to 49999 makes a clash with another run unlikely.
    devs.port = 20000 + rand() % 30000;
    // Limits leave 100 spare: 50 pairs and no idle connections give 200 connections and 150
    // sessions.
    mp = start_meetpoint(argv[1], devs.port, idle_n + 2 * pairs_n + 100, pairs_n + 100);
  }
  brs = devs;
  parse_endpoint(arg_text(argc, argv, "--browsers", nullptr), &brs);

  // Zero when there is no rate or no pair, which skips the send loop and with it the division by
  // rate and the modulo by pairs_n.
  const int64_t total = rate > 0 && pairs_n > 0 ? (int64_t)rate * seconds : 0;
  Receiver rx;
  rx.lat.resize((size_t)std::max<int64_t>(total, 1));
  rx.start(arg_int(argc, argv, "--rx-threads", 4));
  int64_t t0 = now_us();
  // Sized once and not resized, since the epoll sets hold pointers to the elements. The same goes
  // for pairs.
  std::vector<Conn> idle((size_t)idle_n);
  for (Conn& c : idle) {
    open_ws(c, devs);
    register_conn(c);
    rx.add(&c);
  }
  double idle_ms = (double)(now_us() - t0) / 1000.0;
  t0 = now_us();
  std::vector<Pair> pairs((size_t)pairs_n);
  for (Pair& p : pairs) make_pair(p, devs, brs);
  double setup_ms = (double)(now_us() - t0) / 1000.0;

  // Only now, because make_pair reads these sockets itself and a receive thread would take its
  // replies.
  for (Pair& p : pairs) {
    rx.add(&p.dev);
    rx.add(&p.br);
  }

  // Sender: message i leaves at start + i / rate, alternating direction per
  // round over the pairs.
  double cpu0 = cpu_seconds(mp.pid);
  double client0 = client_cpu_seconds();
  int64_t start = now_us();
  for (int64_t i = 0; i < total; i++) {
    // Due times count from start, not from the previous message, so delays do not add up: at 10000
    // msg/s message 25 is due after 2500 µs. A late sender skips the sleep until it has caught up.
    int64_t due = start + i * 1000000 / rate;
    int64_t now = now_us();
    if (due > now) {
      timespec ts{(time_t)((due - now) / 1000000), (long)((due - now) % 1000000) * 1000};
      nanosleep(&ts, nullptr);
    }
    Pair& p = pairs[(size_t)(i % pairs_n)];
    // With 50 pairs, messages 0 to 49 go from the browsers, 50 to 99 from the devices, and so on.
    Conn& from = ((i / pairs_n) & 1) ? p.dev : p.br;
    char msg[256];
    // Stamped with the actual time, not the due time, so a sender that lags does not inflate the
    // relay latency.
    int n = snprintf(msg, sizeof(msg),
                     R"({"jsonrpc":"2.0","method":"trickle","params":{"session":"%s","candidate":"t%lld"}})",
                     p.session.c_str(), (long long)now_us());
    if (n <= 0 || (size_t)n >= sizeof(msg) || !send_frame(from, msg, (size_t)n)) fail("send failed under load");
  }
  // Gives the last messages up to 3 s to arrive, so a lost one cannot hang the run. The wait is
  // part of elapsed and so of the relayed rate.
  int64_t deadline = now_us() + 3000000;
  while (rx.received.load(std::memory_order_acquire) < total && now_us() < deadline) usleep(1000);
  double elapsed = (double)(now_us() - start) / 1e6;
  double cpu = cpu_seconds(mp.pid) - cpu0;
  double client_cpu = client_cpu_seconds() - client0;

  // Hold: nothing sent, the server only keeps the connections alive.
  double hold_cpu = 0;
  if (hold > 0) {
    double c0 = cpu_seconds(mp.pid);
    sleep((unsigned)hold);
    hold_cpu = cpu_seconds(mp.pid) - c0;
  }
  // Read while the connections are still open and the process still exists, so the figure includes
  // their cost.
  long rss = status_kb(mp.pid, "VmRSS");
  long hwm = status_kb(mp.pid, "VmHWM");
  // Before the sockets are closed and lat is sorted: the threads use both until they have ended.
  rx.join();
  int64_t dropped = rx.dropped.load();

  for (Conn& c : idle) close(c.fd);
  for (Pair& p : pairs) {
    close(p.dev.fd);
    close(p.br.fd);
  }
  int code = 0;
  // dir is set only for a meetpoint started here; one that was already running is left alone.
  if (!mp.dir.empty()) {
    kill(mp.pid, SIGINT);
    int status = 0;
    waitpid(mp.pid, &status, 0);
    unlink((mp.dir + "/meetpoint.cfg").c_str());
    rmdir(mp.dir.c_str());
    // Death by a signal becomes -1, which also makes this program's own exit code nonzero.
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // received may exceed total, while lat holds only total measurements.
  int64_t got = std::min(rx.received.load(), total);
  std::sort(rx.lat.begin(), rx.lat.begin() + got);
  // Picks from the sorted list at q percent of got, capped at the last entry: for 200 values p99
  // is index 198. Converts microseconds to milliseconds.
  auto pct = [&](double q) {
    if (got == 0) return 0.0;
    return rx.lat[(size_t)std::min<int64_t>(got - 1, (int64_t)(q / 100.0 * (double)got))] / 1000.0;
  };
  printf("meetpoint load: %d idle registered connections in %.0f ms, %d pairs (full flow) in %.0f ms%s\n", idle_n,
         idle_ms, pairs_n, setup_ms, brs.port != devs.port ? ", browsers on another meetpoint" : "");
  if (total > 0) {
    printf("  offered rate         %d msg/s for %d s\n", rate, seconds);
    printf("  relayed              %lld of %lld (%.0f msg/s)\n", (long long)got, (long long)total,
           (double)got / elapsed);
    printf("  relay latency        p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", pct(50), pct(99),
           got ? rx.lat[(size_t)got - 1] / 1000.0 : 0.0);
    printf("  meetpoint CPU        %.3f s per 10,000 messages (%.2f s in all)\n",
           cpu * 10000.0 / (double)std::max<int64_t>(1, got), cpu);
    printf("  load client CPU      %.2f s\n", client_cpu);
  }
  if (hold > 0) printf("  idle for %d s        meetpoint CPU %.2f %% of a core\n", hold, hold_cpu * 100.0 / hold);
  printf("  pings answered       %lld\n", (long long)rx.pings.load());
  printf("  dropped by server    %lld\n", (long long)dropped);
  if (mp.pid > 0) printf("  meetpoint RSS        %.1f MiB now, %.1f MiB peak\n", rss / 1024.0, hwm / 1024.0);
  if (!mp.dir.empty()) printf("  meetpoint exit code  %d\n", code);
  // Success needs every trickle relayed, no connection dropped and a clean meetpoint exit, so a
  // script can test the result.
  return got == total && dropped == 0 && code == 0 ? 0 : 1;
}
