// A scripted TCP server on 127.0.0.1 for the signaling client tests: for
// each accepted connection it reads one HTTP request and writes the next
// scripted answer (then keeps the connection open until told to stop).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeWsServer {
 public:
  explicit FakeWsServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, (sockaddr*)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeWsServer() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // The connection of the last accepted client (for sending frames).
  int last_conn() {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_.empty() ? -1 : conns_.back();
  }

 private:
  void run() {
    size_t next = 0;
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q = {c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        req.append(buf, (size_t)n);
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
        conns_.push_back(c);
      }
      if (next < answers_.size()) {
        const std::string& a = answers_[next++];
        if (send(c, a.data(), a.size(), MSG_NOSIGNAL) < 0) {
        }
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::vector<std::string> answers_;
  std::vector<std::string> requests_;
  std::vector<int> conns_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
