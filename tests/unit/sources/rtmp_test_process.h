// Peers for the RTMP and SRT client tests: child processes (nginx, ffmpeg),
// free loopback ports, waiting for a peer's socket, and a sink that records
// a client's events and media for waiting on them.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

inline bool in_private_netns() {
  const char* v = getenv("VC_IN_NETNS");
  return v && v[0] == '1';
}

// A command run by /bin/sh; stopped (SIGTERM, then SIGKILL) when destroyed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  bool start(const std::string& cmd) {
    std::string line = "exec " + cmd;
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()), nullptr};
    return posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, environ) == 0;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Waits for the end by itself; false when still running after ms.
  bool wait_exit(int ms) {
    for (int i = 0; i < ms / 20; i++) {
      if (!running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !running();
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait_exit(3000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A loopback port nobody uses at this moment (SOCK_STREAM or SOCK_DGRAM).
inline int free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Whether /proc/net/<table> lists a socket bound to the local port (for TCP
// one in the listening state).
inline bool port_in_table(const char* table, int port, bool listening) {
  FILE* f = fopen(table, "r");
  if (!f) return false;
  char line[512];
  char want[16];
  snprintf(want, sizeof(want), ":%04X", port);
  bool found = false;
  while (!found && fgets(line, sizeof(line), f)) {
    char local[128], remote[128];
    unsigned state = 0;
    if (sscanf(line, "%*s %127s %127s %x", local, remote, &state) != 3) continue;
    std::string l(local);
    if (l.size() > 5 && l.compare(l.size() - 5, 5, want) == 0 && (!listening || state == 0x0A)) found = true;
  }
  fclose(f);
  return found;
}

inline bool wait_port(int port, bool udp, int ms) {
  for (int i = 0; i < ms / 20; i++) {
    if (udp && (port_in_table("/proc/net/udp", port, false) || port_in_table("/proc/net/udp6", port, false))) return true;
    if (!udp && (port_in_table("/proc/net/tcp", port, true) || port_in_table("/proc/net/tcp6", port, true))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Threads of this process. A sanitizer may add a helper thread of its own
// with the first thread the program starts: one is started and joined before
// the first count, so that the helper is counted from the start.
inline int thread_count() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (fgets(line, sizeof(line), f))
    if (sscanf(line, "Threads: %d", &n) == 1) break;
  fclose(f);
  return n;
}

// Waits until the process has at most n threads (libraries end theirs late).
inline bool wait_thread_count(int n, int ms) {
  for (int i = 0; i < ms / 20; i++) {
    if (thread_count() <= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return thread_count() <= n;
}

using Bytes = std::vector<uint8_t>;

struct MediaUnit {
  uint32_t ts;
  Bytes data;
};

// What a source client handed out, with waiting on it.
class ClientRecorder {
 public:
  static void on_event(int evt, void* user) { static_cast<ClientRecorder*>(user)->add_event(evt); }
  static void on_video(uint8_t* d, int n, uint32_t ts, void* user) {
    static_cast<ClientRecorder*>(user)->add(&ClientRecorder::video_, d, n, ts);
  }
  static void on_audio(uint8_t* d, int n, uint32_t ts, void* user) {
    static_cast<ClientRecorder*>(user)->add(&ClientRecorder::audio_, d, n, ts);
  }

  bool wait(const std::function<bool()>& pred, int ms) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
  bool wait_event(int evt, int ms) {
    return wait([&] { return has_event_locked(evt); }, ms);
  }
  bool has_event(int evt) {
    std::lock_guard<std::mutex> lock(m_);
    return has_event_locked(evt);
  }
  std::vector<int> events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  std::vector<MediaUnit> video() {
    std::lock_guard<std::mutex> lock(m_);
    return video_;
  }
  std::vector<MediaUnit> audio() {
    std::lock_guard<std::mutex> lock(m_);
    return audio_;
  }
  size_t video_count() {
    std::lock_guard<std::mutex> lock(m_);
    return video_.size();
  }
  size_t audio_count() {
    std::lock_guard<std::mutex> lock(m_);
    return audio_.size();
  }
  // Unlocked counts for predicates given to wait().
  size_t video_count_locked() const { return video_.size(); }
  size_t audio_count_locked() const { return audio_.size(); }
  bool has_event_locked(int evt) const {
    for (int e : events_)
      if (e == evt) return true;
    return false;
  }

 private:
  void add_event(int evt) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(evt);
    cv_.notify_all();
  }
  void add(std::vector<MediaUnit> ClientRecorder::*list, uint8_t* d, int n, uint32_t ts) {
    std::lock_guard<std::mutex> lock(m_);
    (this->*list).push_back({ts, Bytes(d, d + n)});
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> events_;
  std::vector<MediaUnit> video_;
  std::vector<MediaUnit> audio_;
};
