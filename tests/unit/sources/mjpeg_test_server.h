// A small scripted HTTP server for the MJPEG client tests: it listens on a
// loopback port, reads each request and hands the connection to the test's
// handler (one thread per connection). Also: multipart part text, JPEG
// pictures made by ffmpeg, and a recorder of client events and pictures.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

typedef std::vector<uint8_t> MjpegBytes;

inline bool mjpeg_send_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

inline bool mjpeg_send_str(int fd, const std::string& s) { return mjpeg_send_all(fd, s.data(), s.size()); }

// One multipart part: boundary line, headers, picture, CR LF.
inline std::string mjpeg_part(const std::string& boundary_line, const MjpegBytes& pic, bool with_length = true,
                              const char* type = "image/jpeg") {
  std::string s = boundary_line + "\r\nContent-Type: " + type + "\r\n";
  if (with_length) s += "Content-Length: " + std::to_string(pic.size()) + "\r\n";
  s += "\r\n";
  s.append(pic.begin(), pic.end());
  s += "\r\n";
  return s;
}

class MjpegTestServer {
 public:
  // handler(fd, request text, connection number from 0)
  typedef std::function<void(int, const std::string&, int)> Handler;

  explicit MjpegTestServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, (sockaddr*)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~MjpegTestServer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : conns_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/video") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Set by handlers that wait for the client to go away.
  std::atomic<bool> stop_{false};

 private:
  void accept_loop() {
    int n = 0;
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int index = n++;
      conns_.emplace_back([this, c, index] {
        std::string req = read_request(c);
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(req);
        }
        handler_(c, req, index);
        close(c);
      });
    }
  }
  static std::string read_request(int c) {
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      req.append(buf, (size_t)n);
    }
    return req;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Waits until the peer closes (or the server stops), so that a handler's
// connection stays open while the client reads.
inline void mjpeg_wait_peer_close(int fd, const std::atomic<bool>& stop, int max_ms = 10000) {
  char buf[256];
  for (int waited = 0; !stop && waited < max_ms; waited += 50) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof(buf), 0) <= 0) return;
  }
}

// Events and pictures as the client reports them.
struct MjpegRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> events;
  std::vector<MjpegBytes> pictures;

  static void on_event(int evt, void* user) {
    auto* r = static_cast<MjpegRecorder*>(user);
    std::lock_guard<std::mutex> lock(r->mu);
    r->events.push_back(evt);
    r->cv.notify_all();
  }
  static void on_video(uint8_t* data, int len, void* user) {
    auto* r = static_cast<MjpegRecorder*>(user);
    std::lock_guard<std::mutex> lock(r->mu);
    r->pictures.emplace_back(data, data + len);
    r->cv.notify_all();
  }
  bool wait_event(int evt, int timeout_ms = 8000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (int e : events)
        if (e == evt) return true;
      return false;
    });
  }
  bool wait_pictures(size_t n, int timeout_ms = 8000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pictures.size() >= n; });
  }
  std::vector<int> event_list() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  std::vector<MjpegBytes> picture_list() {
    std::lock_guard<std::mutex> lock(mu);
    return pictures;
  }
};

// n JPEG pictures of the test pattern at w x h, made by ffmpeg.
inline std::vector<MjpegBytes> mjpeg_make_pictures(int w, int h, int n) {
  char dir[] = "/tmp/vc_mjpeg_XXXXXX";
  std::vector<MjpegBytes> out;
  if (!mkdtemp(dir)) return out;
  std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=" + std::to_string(w) +
                    "x" + std::to_string(h) + ":rate=10 -frames:v " + std::to_string(n) + " -q:v 5 " + dir +
                    "/%03d.jpg 2>/dev/null";
  if (system(cmd.c_str()) == 0) {
    for (int i = 1; i <= n; i++) {
      char path[96];
      snprintf(path, sizeof(path), "%s/%03d.jpg", dir, i);
      FILE* f = fopen(path, "rb");
      if (!f) continue;
      MjpegBytes b;
      uint8_t buf[65536];
      size_t k;
      while ((k = fread(buf, 1, sizeof(buf), f)) > 0) b.insert(b.end(), buf, buf + k);
      fclose(f);
      out.push_back(b);
    }
  }
  std::string rm = std::string("rm -rf ") + dir;
  if (system(rm.c_str()) != 0) {
  }
  return out;
}
