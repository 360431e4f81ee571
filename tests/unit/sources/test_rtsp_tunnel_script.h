// A scripted TCP server for the tunnel, WebSocket and probe tests: the test
// accepts connections and reads and writes their bytes itself.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace tunnel_test {

class ScriptServer {
 public:
  ScriptServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 8);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptServer() {
    for (int c : conns_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

  // Next connection within ms, or -1.
  int accept_one(int ms = 5000) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) conns_.push_back(c);
    return c;
  }

  // Bytes until the text ends with end (or ms pass); "" on nothing.
  static std::string read_until(int c, const std::string& end, int ms = 5000) {
    std::string got;
    while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      char ch;
      if (recv(c, &ch, 1, 0) != 1) break;
      got += ch;
    }
    return got;
  }

  // Exactly n bytes (or fewer when the peer stops).
  static std::string read_n(int c, size_t n, int ms = 5000) {
    std::string got;
    while (got.size() < n) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      char buf[4096];
      size_t want = n - got.size() < sizeof(buf) ? n - got.size() : sizeof(buf);
      ssize_t k = recv(c, buf, want, 0);
      if (k <= 0) break;
      got.append(buf, (size_t)k);
    }
    return got;
  }

  static void write_all(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t k = send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (k <= 0) return;
      off += (size_t)k;
    }
  }

  // The value of a header line of a request, "" when absent.
  static std::string header(const std::string& req, const std::string& name) {
    std::string lower = req;
    for (char& ch : lower) ch = (char)tolower((unsigned char)ch);
    std::string key = "\r\n";
    for (char ch : name) key += (char)tolower((unsigned char)ch);
    key += ":";
    size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    size_t v = at + key.size();
    while (v < req.size() && req[v] == ' ') v++;
    size_t e = req.find("\r\n", v);
    return req.substr(v, e == std::string::npos ? std::string::npos : e - v);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
};

// A WebSocket frame as a server sends it (unmasked, FIN).
inline std::string ws_server_frame(int opcode, const std::string& payload, bool fin = true) {
  std::string f;
  f += (char)((fin ? 0x80 : 0) | opcode);
  if (payload.size() < 126) {
    f += (char)payload.size();
  } else if (payload.size() < 65536) {
    f += (char)126;
    f += (char)(payload.size() >> 8);
    f += (char)(payload.size() & 0xFF);
  } else {
    f += (char)127;
    for (int i = 7; i >= 0; i--) f += (char)((uint64_t)payload.size() >> (8 * i));
  }
  return f + payload;
}

// Reads one client frame (masked): opcode and unmasked payload; false when
// none came or it was not masked.
inline bool ws_read_client_frame(int c, int* opcode, std::string* payload) {
  std::string h = ScriptServer::read_n(c, 2);
  if (h.size() != 2) return false;
  *opcode = h[0] & 0x0F;
  bool masked = (h[1] & 0x80) != 0;
  uint64_t len = h[1] & 0x7F;
  if (len == 126) {
    std::string e = ScriptServer::read_n(c, 2);
    len = ((uint8_t)e[0] << 8) | (uint8_t)e[1];
  } else if (len == 127) {
    std::string e = ScriptServer::read_n(c, 8);
    len = 0;
    for (char ch : e) len = (len << 8) | (uint8_t)ch;
  }
  if (!masked) return false;
  std::string key = ScriptServer::read_n(c, 4);
  std::string p = ScriptServer::read_n(c, (size_t)len);
  for (size_t i = 0; i < p.size(); i++) p[i] = (char)(p[i] ^ key[i % 4]);
  *payload = p;
  return p.size() == len;
}

}  // namespace tunnel_test
