// Load on the signaling server: starts meetpoint, opens 100 connections
// (50 device/browser pairs), runs the whole session flow for every pair, then
// relays trickle messages both ways for 10 s at a fixed rate and prints
// relayed messages per second, relay latency (p50, p99), meetpoint's CPU
// seconds per 10,000 messages and its peak RSS.
//
//   meetpoint_load <meetpoint binary> [--pairs 50] [--rate 10000] [--seconds 10]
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
#include <string>
#include <thread>
#include <vector>

#include "runtime/ws_frame.h"

namespace {

int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void fail(const char* what) {
  fprintf(stderr, "meetpoint_load: %s\n", what);
  exit(1);
}

struct Conn {
  int fd = -1;
  std::vector<char> buf = std::vector<char>(1 << 16);
  uint32_t len = 0;
};

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

bool send_text(Conn& c, const char* text, size_t len) {
  char frame[WS_MAX_HEADER + 4096];
  if (len > sizeof(frame) - WS_MAX_HEADER) return false;
  char* payload = frame + WS_MAX_HEADER;
  memcpy(payload, text, len);
  int h = ws_encode_data(payload, (uint32_t)len, WS_OP_TEXT, 1);
  if (h <= 0) return false;
  return send_all(c.fd, payload - h, (size_t)h + len);
}

bool send_text(Conn& c, const std::string& text) { return send_text(c, text.data(), text.size()); }

// Takes one complete frame off the front of c.buf, if there is one.
bool next_frame(Conn& c, std::string* text) {
  if (c.len < 2) return false;
  WS_FRAME f{};
  f.data = c.buf.data();
  f.rlen = c.len;
  int r = ws_decode_data(&f);
  if (r < 0) fail("bad frame from meetpoint");
  if (r == 0) return false;
  uint32_t used = f.header_len + f.payload_len;
  text->assign(c.buf.data() + f.header_len, f.payload_len);
  memmove(c.buf.data(), c.buf.data() + used, c.len - used);
  c.len -= used;
  return true;
}

bool fill(Conn& c) {
  if (c.len == c.buf.size()) fail("frame larger than the receive buffer");
  ssize_t n = recv(c.fd, c.buf.data() + c.len, c.buf.size() - c.len, 0);
  if (n <= 0) return false;
  c.len += (uint32_t)n;
  return true;
}

// Blocking read of the next text frame, used while setting pairs up.
cJSON* read_json(Conn& c) {
  std::string text;
  while (!next_frame(c, &text)) {
    if (!fill(c)) fail("meetpoint closed a connection during set-up");
  }
  cJSON* j = cJSON_Parse(text.c_str());
  if (!j) fail("meetpoint sent text that is not JSON");
  return j;
}

Conn open_ws(int port) {
  Conn c;
  c.fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c.fd, (sockaddr*)&a, sizeof(a)) != 0) fail("cannot connect to meetpoint");
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  char req[256];
  int n = snprintf(req, sizeof(req),
                   "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                   port);
  send_all(c.fd, req, (size_t)n);
  for (;;) {
    if (!fill(c)) fail("upgrade refused");
    char* end = (char*)memmem(c.buf.data(), c.len, "\r\n\r\n", 4);
    if (!end) continue;
    if (strncmp(c.buf.data(), "HTTP/1.1 101", 12) != 0) fail("upgrade refused");
    uint32_t used = (uint32_t)(end + 4 - c.buf.data());
    memmove(c.buf.data(), c.buf.data() + used, c.len - used);
    c.len -= used;
    return c;
  }
}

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
void make_pair(Pair& p, int port) {
  p.dev = open_ws(port);
  p.br = open_ws(port);
  send_text(p.dev, R"({"jsonrpc":"2.0","method":"register","params":{"authorization":""},"id":1})");
  cJSON* j = read_json(p.dev);
  std::string dev_id = str_at(j, "result", "id");
  cJSON_Delete(j);
  send_text(p.br, R"({"jsonrpc":"2.0","method":"register","params":{},"id":1})");
  cJSON_Delete(read_json(p.br));
  send_text(p.br, R"({"jsonrpc":"2.0","method":"connect","params":{"deviceid":")" + dev_id +
                      R"(","streamid":"live/x"},"id":2})");
  j = read_json(p.dev);
  p.session = str_at(j, "params", "session");
  int conn_id = cJSON_GetObjectItemCaseSensitive(j, "id")->valueint;
  cJSON_Delete(j);
  cJSON_Delete(read_json(p.br));
  send_text(p.dev, R"({"jsonrpc":"2.0","result":{},"id":)" + std::to_string(conn_id) + "}");
  std::string offer = "v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n";
  for (int i = 0; i < 4; i++) offer += "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\\r\\n";
  send_text(p.dev, R"({"jsonrpc":"2.0","method":"invite","params":{"session":")" + p.session +
                       R"(","offer":")" + offer + R"("},"id":1})");
  j = read_json(p.br);
  int inv_id = cJSON_GetObjectItemCaseSensitive(j, "id")->valueint;
  cJSON_Delete(j);
  send_text(p.br, R"({"jsonrpc":"2.0","result":{"session":")" + p.session + R"(","answer":")" + offer +
                      R"("},"id":)" + std::to_string(inv_id) + "}");
  cJSON_Delete(read_json(p.dev));
}

struct Meetpoint {
  pid_t pid = -1;
  std::string dir;
};

Meetpoint start_meetpoint(const char* path, int port) {
  Meetpoint m;
  char bin[PATH_MAX];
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
          "<ice_servers><url>stun://127.0.0.1:3478</url></ice_servers></config>",
          port);
  fclose(f);
  int out[2];
  if (pipe(out) != 0) fail("pipe");
  m.pid = fork();
  if (m.pid == 0) {
    if (chdir(m.dir.c_str()) != 0) _exit(127);
    dup2(out[1], 1);
    close(out[0]);
    execl(bin, bin, "-c", "meetpoint.cfg", (char*)nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char b[512];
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
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char line[1024];
  size_t n = fread(line, 1, sizeof(line) - 1, f);
  fclose(f);
  line[n] = 0;
  const char* p = strrchr(line, ')');
  if (!p) return 0;
  unsigned long ut = 0, st = 0;
  // Fields after the name: state is 3rd; utime and stime are the 14th and 15th.
  sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

long peak_rss_kb(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (fgets(line, sizeof(line), f)) {
    if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  fclose(f);
  return kb;
}

double client_cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int arg_int(int argc, char** argv, const char* name, int def) {
  for (int i = 2; i + 1 < argc; i++) {
    if (strcmp(argv[i], name) == 0) return atoi(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: meetpoint_load <meetpoint binary> [--pairs N] [--rate N] [--seconds N]");
  int pairs_n = arg_int(argc, argv, "--pairs", 50);
  int rate = arg_int(argc, argv, "--rate", 10000);
  int seconds = arg_int(argc, argv, "--seconds", 10);
  srand((unsigned)now_us());
  int port = 20000 + rand() % 30000;
  Meetpoint mp = start_meetpoint(argv[1], port);

  int64_t t0 = now_us();
  std::vector<Pair> pairs((size_t)pairs_n);
  for (Pair& p : pairs) make_pair(p, port);
  double setup_ms = (double)(now_us() - t0) / 1000.0;

  // Receiver: one epoll set over every connection, latency from the send
  // time carried in the candidate text.
  const int64_t total = (int64_t)rate * seconds;
  std::vector<int32_t> lat((size_t)total);
  std::atomic<int64_t> received{0};
  int ep = epoll_create1(0);
  std::vector<Conn*> conns;
  for (Pair& p : pairs) {
    conns.push_back(&p.dev);
    conns.push_back(&p.br);
  }
  for (size_t i = 0; i < conns.size(); i++) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i]->fd, &ev);
  }
  std::atomic<bool> stop{false};
  std::thread rx([&] {
    epoll_event evs[64];
    std::string text;
    while (!stop.load(std::memory_order_relaxed)) {
      int n = epoll_wait(ep, evs, 64, 50);
      int64_t t = now_us();
      for (int i = 0; i < n; i++) {
        Conn& c = *conns[evs[i].data.u64];
        if (!fill(c)) fail("meetpoint closed a connection under load");
        while (next_frame(c, &text)) {
          const char* k = strstr(text.c_str(), "\"candidate\": \"t");
          if (!k) continue;
          int64_t sent = strtoll(k + 15, nullptr, 10);
          int64_t r = received.load(std::memory_order_relaxed);
          if (r < total) lat[(size_t)r] = (int32_t)(t - sent);
          received.store(r + 1, std::memory_order_release);
        }
      }
    }
  });

  // Sender: message i leaves at start + i / rate, alternating direction per
  // round over the pairs.
  double cpu0 = cpu_seconds(mp.pid);
  double client0 = client_cpu_seconds();
  int64_t start = now_us();
  for (int64_t i = 0; i < total; i++) {
    int64_t due = start + i * 1000000 / rate;
    int64_t now = now_us();
    if (due > now) {
      timespec ts{(time_t)((due - now) / 1000000), (long)((due - now) % 1000000) * 1000};
      nanosleep(&ts, nullptr);
    }
    Pair& p = pairs[(size_t)(i % pairs_n)];
    Conn& from = ((i / pairs_n) & 1) ? p.dev : p.br;
    char msg[256];
    int n = snprintf(msg, sizeof(msg),
                     R"({"jsonrpc":"2.0","method":"trickle","params":{"session":"%s","candidate":"t%lld"}})",
                     p.session.c_str(), (long long)now_us());
    if (n <= 0 || (size_t)n >= sizeof(msg) || !send_text(from, msg, (size_t)n)) fail("send failed under load");
  }
  int64_t deadline = now_us() + 3000000;
  while (received.load(std::memory_order_acquire) < total && now_us() < deadline) usleep(1000);
  stop = true;
  rx.join();
  double elapsed = (double)(now_us() - start) / 1e6;
  double cpu = cpu_seconds(mp.pid) - cpu0;
  double client_cpu = client_cpu_seconds() - client0;
  long rss = peak_rss_kb(mp.pid);

  for (Pair& p : pairs) {
    close(p.dev.fd);
    close(p.br.fd);
  }
  kill(mp.pid, SIGINT);
  int status = 0;
  waitpid(mp.pid, &status, 0);
  unlink((mp.dir + "/meetpoint.cfg").c_str());
  rmdir(mp.dir.c_str());

  int64_t got = std::min(received.load(), total);
  std::sort(lat.begin(), lat.begin() + got);
  auto pct = [&](double q) {
    if (got == 0) return 0.0;
    return lat[(size_t)std::min<int64_t>(got - 1, (int64_t)(q / 100.0 * (double)got))] / 1000.0;
  };
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  printf("meetpoint load: %d connections, %d pairs, full flow in %.0f ms\n", pairs_n * 2, pairs_n, setup_ms);
  printf("  offered rate         %d msg/s for %d s\n", rate, seconds);
  printf("  relayed              %lld of %lld (%.0f msg/s)\n", (long long)got, (long long)total,
         (double)got / elapsed);
  printf("  relay latency        p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", pct(50), pct(99),
         got ? lat[(size_t)got - 1] / 1000.0 : 0.0);
  printf("  meetpoint CPU        %.3f s per 10,000 messages (%.2f s in all)\n",
         cpu * 10000.0 / (double)std::max<int64_t>(1, got), cpu);
  printf("  load client CPU      %.2f s\n", client_cpu);
  printf("  meetpoint peak RSS   %.1f MiB\n", (double)rss / 1024.0);
  printf("  meetpoint exit code  %d\n", code);
  return got == total && code == 0 ? 0 : 1;
}
