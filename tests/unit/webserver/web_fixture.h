// A web server on 127.0.0.1 with fake program hooks, a temporary "html"
// folder, and curl / raw-socket clients.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "http/http_msg.h"
#include "http/http_parse.h"
#include "http/http_srv.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "webserver/httpd.h"

// What the program would answer through the hooks.
struct FakeProgram {
  std::mutex m;
  bool need_auth = false;
  std::map<std::string, std::string> users;
  std::string device_id = "0012D687-41C6";
  std::string ws_url = "ws://127.0.0.1:8080/";
  std::string wss_url;
  std::string ticket;    // handed out with the device id; empty: none
  std::string sessions;  // the status endpoint's array
  // Counts each call of the lookup hook, whether or not the user is found.
  int lookups = 0;

  // The server thread reads these through the hooks: change and read them
  // under the lock.
  template <class F>
  void update(F change) {
    std::lock_guard<std::mutex> lock(m);
    // Runs with the lock held. std::mutex is not recursive, so change must not call update() or
    // lookup_count().
    change();
  }
  int lookup_count() {
    std::lock_guard<std::mutex> lock(m);
    return lookups;
  }

  static void lookup(const DIGEST_INFO* info, int* need_auth, int* found, char* password, int size, void* user) {
    auto* self = static_cast<FakeProgram*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->lookups++;
    *need_auth = self->need_auth;
    auto it = self->users.find(info->auth_name);
    *found = it != self->users.end() && info->auth_name[0];
    if (*found) snprintf(password, size_t(size), "%s", it->second.c_str());
  }
  static void text(const std::string& s, char* out, int size) { snprintf(out, size_t(size), "%s", s.c_str()); }
  static void device(char* out, int size, void* user) {
    auto* self = static_cast<FakeProgram*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    text(self->device_id, out, size);
  }
  static void ws(char* out, int size, void* user) {
    auto* self = static_cast<FakeProgram*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    text(self->ws_url, out, size);
  }
  static void wss(char* out, int size, void* user) {
    auto* self = static_cast<FakeProgram*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    text(self->wss_url, out, size);
  }
  static void ticket_text(char* out, int size, void* user) {
    auto* self = static_cast<FakeProgram*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    text(self->ticket, out, size);
  }
  static void sessions_text(char* out, int size, void* user) {
    auto* self = static_cast<FakeProgram*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    text(self->sessions, out, size);
  }
};

struct Reply {
  int status = 0;
  // The header block as curl stored it, status line included. With --digest it can hold the 401
  // and the final answer one after the other.
  std::string headers;
  std::string body;
  // Value of the first header with this name (any case), or "".
  std::string header(const std::string& name) const {
    // The newline in front ties the key to the start of a line, so "Type" does not hit
    // "Content-Type". Lowering keeps the length, so positions found in the copy also fit the
    // original.
    std::string lower_h = lower(headers), key = "\n" + lower(name) + ":";
    size_t p = lower_h.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    while (p < headers.size() && headers[p] == ' ') p++;
    size_t e = headers.find("\r\n", p);
    return headers.substr(p, e == std::string::npos ? std::string::npos : e - p);
  }
  int count(const std::string& text) const {
    int n = 0;
    for (size_t p = headers.find(text); p != std::string::npos; p = headers.find(text, p + 1)) n++;
    return n;
  }
  static std::string lower(std::string s) {
    // The cast is needed because tolower is undefined for negative char values.
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

// Returns what the command prints; its exit code is dropped, and "" comes back if it cannot be
// started.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // Waits for the command to end, so the files it writes are complete when the caller reads them.
  pclose(p);
  return out;
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_buf_init(16, 0);
    http_msg_buf_init(64);
    ASSERT_EQ(mkdir("html", 0755), 0);
    httpd_ = httpd_init();
    ASSERT_NE(httpd_, nullptr);
    HTTPD_HOOKS hooks = {};
    hooks.user_lookup = &FakeProgram::lookup;
    hooks.get_device_id = &FakeProgram::device;
    hooks.get_ws_url = &FakeProgram::ws;
    hooks.get_wss_url = &FakeProgram::wss;
    hooks.get_ticket = &FakeProgram::ticket_text;
    hooks.get_sessions = &FakeProgram::sessions_text;
    hooks.user = &program_;
    httpd_set_hooks(httpd_, &hooks);
  }
  void TearDown() override {
    if (started_) http_srv_deinit(&srv_);
    httpd_deinit(httpd_);
  }

  // Starts the listener; https needs cert.pem and key.pem in the folder.
  void start(bool https = false) {
    // Port 0 lets the system choose a free port, which http_srv_port reports. On failure the
    // ASSERT leaves here with started_ still false.
    ASSERT_EQ(http_srv_init(&srv_, "127.0.0.1", 0, 16, https ? 1 : 0, "cert.pem", "key.pem", 0), 1);
    started_ = true;
    // The listener may already be running, so the callback and its argument are set together under
    // its lock.
    SysLock lock(srv_.mutex);
    srv_.msg_cb = httpd_request_cb;
    srv_.msg_user = httpd_;
  }
  std::string url(const std::string& path, bool https = false) {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(http_srv_port(&srv_)) + path;
  }

  // One curl request; args go before the URL. Paths are sent as written.
  Reply curl(const std::string& path, const std::string& args = "", bool https = false) {
    // The body goes to a file, which leaves the status code alone on the output. args reaches the
    // shell unquoted, so callers quote it themselves.
    std::string cmd = "curl -s --noproxy '*' --path-as-is --max-time 20 -D head.txt -o body.bin -w '%{http_code}' " +
                      args + " '" + url(path, https) + "'";
    Reply r;
    // Without an answer curl prints 000, which becomes status 0.
    r.status = atoi(run_command(cmd).c_str());
    r.headers = read_file("head.txt");
    r.body = read_file("body.bin");
    // Removed so that a later request that fails does not read the files of this one.
    unlink("head.txt");
    unlink("body.bin");
    return r;
  }

  // Sends raw request text and reads until the server closes (or 10 s).
  std::string raw(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(http_srv_port(&srv_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    // A failed connect or a partial send skips the reading and returns "". MSG_NOSIGNAL turns a
    // closed connection into an error instead of a signal that would end the test program.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        // The remaining time is worked out anew each round, so the 10 seconds cover the whole
        // exchange and not each read.
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count());
        pollfd p{fd, POLLIN, 0};
        // The time is tested before poll, because a negative timeout would make it wait for ever.
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // 0 means the server closed and a negative value an error; what came before is returned in
        // both cases.
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    }
    close(fd);
    return got;
  }

  ScopedTempDir dir_;
  FakeProgram program_;
  HTTPD* httpd_ = nullptr;
  HTTPSRV srv_{};
  // Tells TearDown whether srv_ was initialised and needs to be shut down.
  bool started_ = false;
};
