// A TLS front for a plain TCP server (what an rtmps server looks like from
// the client): accepts TLS with the given certificate and key and relays
// every connection's bytes to 127.0.0.1:target_port.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// One acceptor thread polls the listening socket and gives each connection its own relay thread,
// which does the TLS handshake, connects to the target and copies bytes both ways until a side
// ends or running_ turns false. The threads share ctx_ and target_, both set before the acceptor
// starts.
class TlsProxy {
 public:
  ~TlsProxy() { stop(); }

  bool start(const std::string& cert, const std::string& key, int port, int target_port) {
    target_ = target_port;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a = loopback(port);
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd_, 4) != 0) return false;
    // Set before the thread starts, since accept_loop() would otherwise see false and return at
    // once.
    running_ = true;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
  }

  // The acceptor is joined first because it alone appends to relays_; ctx_ is freed last because
  // relays create their SSL objects from it. The checks and resets make a second call, or one
  // after a failed start(), harmless.
  void stop() {
    running_ = false;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : relays_)
      if (t.joinable()) t.join();
    relays_.clear();
    if (lfd_ >= 0) close(lfd_);
    lfd_ = -1;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void accept_loop() {
    while (running_) {
      pollfd p = {lfd_, POLLIN, 0};
      // The timeout makes the loop look at running_ again at least every 100 ms while no client
      // comes.
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(lfd_, nullptr, nullptr);
      if (fd >= 0) relays_.emplace_back([this, fd] { relay(fd); });
    }
  }

  void relay(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    int up = -1;
    if (SSL_accept(ssl) == 1) {
      up = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(target_);
      if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) pump(ssl, fd, up);
    }
    SSL_free(ssl);
    close(fd);
    if (up >= 0) close(up);
  }

  void pump(SSL* ssl, int fd, int up) {
    char buf[16384];
    while (running_) {
      // Bytes already decrypted inside the SSL object don't show up in poll() on fd, so they are
      // read first without waiting.
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        if (poll(p, 2, 100) < 0) return;
        // Any revents bit counts, so a hangup also reaches recv(), whose 0 or error ends the
        // relay.
        if (p[1].revents) {
          ssize_t n = recv(up, buf, sizeof(buf), 0);
          if (n <= 0 || SSL_write(ssl, buf, int(n)) <= 0) return;
        }
        if (!p[0].revents) continue;
      }
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0) {
        // No application data is ready yet, which is not the end of the connection.
        if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
        return;
      }
      if (send(up, buf, size_t(n), MSG_NOSIGNAL) != n) return;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  int target_ = 0;
  std::atomic<bool> running_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};
