// A scripted RTSP server on loopback for the client's fault cases: each test
// gives a function that reads the client's requests and writes exactly the
// bytes it wants, in the pieces it wants.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace rtsp_test {

struct Req {
  std::string method;
  std::string uri;
  int cseq = 0;
  std::string text;
  std::string header(const std::string& name) const {
    size_t p = text.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    p += name.size() + 4;
    return text.substr(p, text.find("\r\n", p) - p);
  }
};

class FakeConn {
 public:
  explicit FakeConn(int fd) : fd_(fd) {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  // Next request (header block only), false on time-out or close.
  bool read_request(Req* r, int timeout_ms = 8000) {
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        r->text = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        size_t sp = r->text.find(' ');
        r->method = r->text.substr(0, sp);
        r->uri = r->text.substr(sp + 1, r->text.find(' ', sp + 1) - sp - 1);
        std::string cseq = r->header("CSeq");
        r->cseq = cseq.empty() ? 0 : atoi(cseq.c_str());
        requests.push_back(*r);
        return true;
      }
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char tmp[4096];
      ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) return false;
      buf_.append(tmp, size_t(n));
    }
  }
  // A request if one arrived, without waiting.
  bool poll_request(Req* r) { return read_request(r, 0); }
  void send(const std::string& s) { write_all(s.data(), s.size()); }
  void send(const std::vector<uint8_t>& b) { write_all(b.data(), b.size()); }
  void reply(const Req& r, const std::string& status, const std::string& headers = "",
             const std::string& body = "") {
    std::string s = "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(r.cseq) + "\r\n" + headers;
    if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    s += "\r\n" + body;
    send(s);
  }
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  std::vector<Req> requests;

 private:
  void write_all(const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0 && fd_ >= 0) {
      ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
      if (n <= 0) return;
      p += n;
      len -= size_t(n);
    }
  }
  int fd_;
  std::string buf_;
};

class FakeServer {
 public:
  explicit FakeServer(std::function<void(FakeConn&)> script) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(lfd_, 4);
    thread_ = std::thread([this, script] {
      pollfd p = {lfd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      int fd = accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      FakeConn conn(fd);
      script(conn);
      requests = conn.requests;
      // Hold the connection until the client is done with it.
      while (!stop_ && conn.fd() >= 0) {
        char tmp[4096];
        pollfd q = {conn.fd(), POLLIN, 0};
        if (poll(&q, 1, 50) > 0 && recv(conn.fd(), tmp, sizeof(tmp), 0) <= 0) break;
      }
      conn.close_now();
      done_ = true;
    });
  }
  ~FakeServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(lfd_);
  }
  std::string url(const std::string& path = "/live") const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
  }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Req> requests;  // valid after join()

 private:
  int lfd_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
};

// RTP packet of one single-NAL H.264 unit (type 1) whose bytes tell its index.
inline std::vector<uint8_t> h264_rtp(uint16_t seq, uint32_t ts, int index, size_t size = 200) {
  std::vector<uint8_t> p = {0x80, 0xE0, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                            uint8_t(ts >> 8), uint8_t(ts), 0x12, 0x34, 0x56, 0x78, 0x41};
  for (size_t i = 0; i < size; i++) p.push_back(uint8_t(index + i * 7));
  return p;
}

inline std::vector<uint8_t> interleaved(int channel, const std::vector<uint8_t>& pkt) {
  std::vector<uint8_t> f = {'$', uint8_t(channel), uint8_t(pkt.size() >> 8), uint8_t(pkt.size())};
  f.insert(f.end(), pkt.begin(), pkt.end());
  return f;
}

inline std::vector<uint8_t> cat_bytes(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline const char* h264_sdp() {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=fake\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
         "a=rtpmap:96 H264/90000\r\na=control:track1\r\n";
}

}  // namespace rtsp_test
