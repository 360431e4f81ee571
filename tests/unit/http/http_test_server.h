// A test server over HTTPSRV that records what the application sees, plus
// raw-socket and curl helpers.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http/http_msg.h"
#include "http/http_parse.h"
#include "http/http_srv.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_os.h"

// A copy of the request, because the HTTPMSG is freed once answered. cln may name a connection
// that has since been released, so use it to tell connections apart.
struct RxMessage {
  HTTPCLN* cln;
  uint32_t method;
  std::string target;
  std::string body;
  int keep_alive;
};

// A callback the test thread may replace while the server's threads call
// it: they take a copy under the lock, so a replacement neither races with a
// call nor destroys a callback that is still running.
template <class Sig>
class GuardedFn {
 public:
  GuardedFn() = default;
  template <class F>
  GuardedFn(F f) : fn_(std::move(f)) {}
  GuardedFn(const GuardedFn&) = delete;
  GuardedFn& operator=(const GuardedFn&) = delete;
  template <class F>
  GuardedFn& operator=(F f) {
    std::function<Sig> next(std::move(f));
    std::lock_guard<std::mutex> lock(m_);
    fn_.swap(next);  // the old one is destroyed outside the lock
    return *this;
  }
  std::function<Sig> get() const {
    std::lock_guard<std::mutex> lock(m_);
    return fn_;
  }

 private:
  mutable std::mutex m_;
  std::function<Sig> fn_;
};

class TestServer {
 public:
  // Decides after the answer whether the connection stays; default: like a
  // web server, HTTP/1.1 stays unless "Connection: close", HTTP/1.0 only
  // with keep-alive.
  GuardedFn<bool(HTTPMSG*)> keep = [](HTTPMSG* msg) {
    HDRV* conn = http_get_headline(msg, "Connection");
    if (conn && strcasecmp(conn->value_string, "close") == 0) return false;
    return msg->keep_alive || strstr(msg->value_string, "HTTP/1.1") != nullptr;
  };
  // Optional hook before the default answer; returns -1 to go on, else the
  // callback's result.
  GuardedFn<int(HTTPCLN*, HTTPMSG*)> hook;
  GuardedFn<void(HTTPCLN*, const std::string&)> on_data;

  HTTPSRV srv{};

  // The buffer pools must exist before http_srv_init, so start calls this first.
  static void init_pools() {
    sys_buf_init(16, 0);
    http_msg_buf_init(64);
  }

  bool start(int capacity = 16, bool https = false, const std::string& cert = "", const std::string& key = "") {
    init_pools();
    // Port 0 lets the system choose a free port, which port() returns afterwards.
    if (!http_srv_init(&srv, "127.0.0.1", 0, capacity, https ? 1 : 0, cert.c_str(), key.c_str(), 0)) return false;
    started_ = true;
    // Each callback and its user pointer are set under the server's mutex, so code holding it
    // never sees one without the other.
    SysLock lock(srv.mutex);
    srv.msg_cb = &TestServer::msg_cb;
    srv.msg_user = this;
    srv.data_cb = &TestServer::data_cb;
    srv.data_user = this;
    return true;
  }
  ~TestServer() {
    // Only a server that start brought up is shut down; after a failed start there is nothing to
    // undo here.
    if (started_) http_srv_deinit(&srv);
  }
  uint16_t port() { return http_srv_port(&srv); }

  // n is the total since the server started, not the number of new messages. Messages that came
  // before the call count too, and false means the time ran out.
  bool wait_messages(size_t n, int seconds = 10) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return msgs_.size() >= n; });
  }
  bool wait_closes(size_t n, int seconds = 10) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return closes_.size() >= n; });
  }
  // Here n counts bytes, not calls of data_cb.
  bool wait_data(size_t n, int seconds = 10) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return data_.size() >= n; });
  }
  // Waits until the connection table holds n records.
  bool wait_used(uint32_t n, int seconds = 10) {
    // Nothing signals a change of the table, so it is polled every 10 ms, 100 times per second of
    // waiting.
    for (int i = 0; i < seconds * 100; i++) {
      if (pps_node_count(srv.cln_ul) == n) return true;
      usleep(10000);
    }
    return false;
  }
  // Returns a copy made under the lock, so a test can go through it while more messages arrive.
  std::vector<RxMessage> messages() {
    std::lock_guard<std::mutex> lock(m_);
    return msgs_;
  }
  std::vector<HTTPCLN*> closes() {
    std::lock_guard<std::mutex> lock(m_);
    return closes_;
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(m_);
    return data_;
  }

  static std::string answer_for(const RxMessage& m) {
    // For target "/x" and a 3-byte body the text is "got /x 3", which gives Content-Length 8.
    std::string body = "got " + m.target + " " + std::to_string(m.body.size());
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

 private:
  static int msg_cb(HTTPCLN* cln, HTTPMSG* msg, void* user) {
    auto* self = static_cast<TestServer*>(user);
    if (!msg) {
      {
        std::lock_guard<std::mutex> lock(self->m_);
        self->closes_.push_back(cln);
      }
      self->cv_.notify_all();
      http_free_used_cln(&self->srv, cln);
      return 1;
    }
    // The hook in force when the message arrived handles it, even when the
    // test replaces it as soon as it sees the message recorded.
    auto hook = self->hook.get();
    RxMessage rx{cln, msg->msg_sub_type, "", "", msg->keep_alive};
    const char* rest = msg->value_string ? msg->value_string : "";
    rx.target.assign(rest, strcspn(rest, " "));
    if (char* body = http_get_ctt(msg)) rx.body.assign(body, msg->ctt_len);
    {
      std::lock_guard<std::mutex> lock(self->m_);
      self->msgs_.push_back(rx);
    }
    self->cv_.notify_all();
    if (hook) {
      int ret = hook(cln, msg);
      if (ret >= 0) {
        if (ret) http_free_msg(msg);
        return ret;
      }
    }
    std::string out = answer_for(rx);
    http_srv_cln_tx(cln, out.data(), int(out.size()));
    auto keep_fn = self->keep.get();
    bool keep = !keep_fn || keep_fn(msg);
    http_free_msg(msg);
    if (!keep) http_free_used_cln(&self->srv, cln);
    return 1;
  }
  static void data_cb(HTTPCLN* cln, char* data, int len, void* user) {
    auto* self = static_cast<TestServer*>(user);
    std::string bytes(data, size_t(len));
    {
      std::lock_guard<std::mutex> lock(self->m_);
      self->data_ += bytes;
    }
    self->cv_.notify_all();
    if (auto on_data = self->on_data.get()) on_data(cln, bytes);
  }

  bool started_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<RxMessage> msgs_;
  std::vector<HTTPCLN*> closes_;
  std::string data_;
};

// Plain TCP client on 127.0.0.1.
class RawClient {
 public:
  // from: source address on the loopback network (127.0.0.x), or null.
  // rcvbuf: receive buffer size before connecting (0: the default).
  explicit RawClient(uint16_t port, const char* from = nullptr, int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof(src));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  ~RawClient() { close_now(); }
  bool connected() const { return connected_; }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool send_all(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // Reads until `n` complete responses (by Content-Length) arrived, the peer
  // closed, or the time ran out.
  std::string read_responses(int n, int timeout_ms = 10000) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count_responses(got) < n) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      char buf[8192];
      ssize_t r = recv(fd_, buf, sizeof(buf), 0);
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    return got;
  }
  // True when the server closed the connection within the time.
  bool closed_by_peer(int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t r = recv(fd_, buf, sizeof(buf), 0);
      if (r <= 0) return true;
    }
  }
  int fd() const { return fd_; }
  // Everything until the server closes (or the time runs out); *reset set
  // when the end was a reset rather than an orderly close.
  std::string read_until_closed(int timeout_ms = 10000, bool* reset = nullptr) {
    std::string got;
    if (reset) *reset = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return got;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return got;
      char buf[65536];
      ssize_t r = recv(fd_, buf, sizeof(buf), 0);
      if (r < 0 && reset) *reset = true;
      if (r <= 0) return got;
      got.append(buf, size_t(r));
    }
  }

  static int count_responses(const std::string& s) {
    int n = 0;
    size_t pos = 0;
    for (;;) {
      size_t end = s.find("\r\n\r\n", pos);
      if (end == std::string::npos) return n;
      size_t cl = s.find("Content-Length: ", pos);
      // The length counts only if it stands before the end of this header block; otherwise it
      // belongs to a body or a later response, and 0 is used. 16 is the length of "Content-Length:
      // ", which is matched with exactly this spelling.
      size_t len = (cl != std::string::npos && cl < end) ? size_t(atoi(s.c_str() + cl + 16)) : 0;
      // With the blank line at 60 and a length of 5, 69 bytes are needed. With fewer, the response
      // is not counted; otherwise the next search starts at 69, past the body.
      if (s.size() < end + 4 + len) return n;
      pos = end + 4 + len;
      n++;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Runs a shell command and returns its standard output.
inline std::string run_cmd(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // When the shell cannot be started the result is empty and *status is left unchanged.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // This is the wait status from pclose, not the plain exit code; WEXITSTATUS extracts that.
  if (status) *status = st;
  return out;
}

inline std::string base_url(const char* scheme, uint16_t port) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}
