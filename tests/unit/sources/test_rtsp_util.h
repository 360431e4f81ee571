// Helpers of the RTSP client tests: the GStreamer test server as a child
// process, and a recorder of a client's events and units.
#pragma once
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sources/rtsp_client.h"

namespace rtsp_test {

using Bytes = std::vector<uint8_t>;

inline std::string repo_root() {
  std::string f = __FILE__;
  size_t pos = f.rfind("/tests/unit/");
  return pos == std::string::npos ? "." : f.substr(0, pos);
}

// tests/rtsp_server.py on a free loopback port.
class GstServer {
 public:
  ~GstServer() { stop(); }
  bool start(const std::vector<std::string>& extra) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::string script = repo_root() + "/tests/rtsp_server.py";
    std::vector<std::string> args = {"python3", script, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Ends with the test program, also when a sanitizer stops it at once:
      // a server left behind would hold the test's output open.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv("/usr/bin/python3", argv.data());
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {0};
    bool ok = out && fgets(line, sizeof(line), out) && sscanf(line, "ready %d", &port_) == 1;
    if (out) fclose(out);
    if (!ok) stop();
    return ok;
  }
  void stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "rtsp",
                  const std::string& userinfo = "") const {
    return scheme + "://" + userinfo + "127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Unit {
  Bytes data;
  uint32_t ts;
  uint16_t seq;
};

// Events and the first units a client delivered.
class Recorder {
 public:
  static constexpr size_t kKeep = 400;

  void attach(CRtspClient* c) {
    c->set_notify_callback(on_event, this);
    c->set_video_callback(on_video);
    c->set_audio_callback(on_audio);
  }
  bool wait(const std::function<bool()>& done, int seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), done);
  }
  bool has_event(int e) {
    for (int x : events) if (x == e) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> events;
  std::vector<Unit> video, audio;
  size_t video_count = 0, audio_count = 0;

 private:
  static void on_event(int e, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r->mu_);
    r->events.push_back(e);
    r->cv_.notify_all();
  }
  static void add(std::vector<Unit>* list, size_t* count, uint8_t* d, int len, uint32_t ts, uint16_t seq) {
    if (list->size() < kKeep) list->push_back({Bytes(d, d + len), ts, seq});
    (*count)++;
  }
  static void on_video(uint8_t* d, int len, uint32_t ts, uint16_t seq, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r->mu_);
    add(&r->video, &r->video_count, d, len, ts, seq);
    r->cv_.notify_all();
  }
  static void on_audio(uint8_t* d, int len, uint32_t ts, uint16_t seq, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r->mu_);
    add(&r->audio, &r->audio_count, d, len, ts, seq);
    r->cv_.notify_all();
  }
};

// The netns has only loopback; multicast needs a route over it. True when
// multicast can be used here.
inline bool enable_loopback_multicast() {
  const char* in_ns = getenv("VC_IN_NETNS");
  if (!in_ns || strcmp(in_ns, "1") != 0 || geteuid() != 0) return false;
  if (system("ip link set lo multicast on") != 0) return false;
  int r = system("ip route replace 224.0.0.0/4 dev lo 2>/dev/null");
  return r == 0;
}

}  // namespace rtsp_test
