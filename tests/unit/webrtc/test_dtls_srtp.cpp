// DTLS-SRTP server's handshake machine, run over loopback UDP against
// openssl s_client: cookies, GCM and AES-CM profiles, fragmented ClientHello,
// client certificate fingerprint check, exported keys, SRTP sessions,
// application data, and a browser that moves to another address mid-way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "webrtc/dtls_srtp.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Returns what the shell command wrote to its standard output, or an empty string when it could
// not be started. The exit status is dropped, so callers have to judge success by the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Turns two digits at a time into a byte, so "0A1F" gives 0x0A, 0x1F. An odd last digit is left
// out, and writing the bound as i + 1 < size keeps an empty string from wrapping below zero.
Bytes from_hex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return b;
}

// A client certificate made once for the whole suite.
struct ClientCert {
  // dir holds the two PEM files named by cert and key and is removed with them at the end of the
  // suite. fingerprint is the SHA-256 text as openssl prints it, upper-case pairs joined by
  // colons.
  std::string dir, cert, key, fingerprint;
};

// Allocated in SetUpTestSuite and deleted in TearDownTestSuite, so it is valid only while tests of
// the DtlsSrtpTest suite run.
ClientCert* g_client = nullptr;

// ---- plain UDP transport of the server under test ----
struct UdpEnd {
  int fd = -1;
  sockaddr_in peer{};
  DTLS_SRTP* dtls = nullptr;  // told of a new peer address, as the peer connection does
  int peer_moves = 0;
  uint64_t give_up_us = 0;  // recv aborts the handshake after this
  std::vector<Bytes> inject;  // handed out before anything received
  // Datagrams read from the socket, in order of arrival. They are kept so that a test can feed
  // them again as retransmissions.
  std::vector<Bytes> received;
  int recv_calls = 0;
};

// Sends to whatever peer is at this moment. Since udp_recv rewrites that field when the sender
// changes, replies move to the new address with no further step.
int udp_send(void* user, const uint8_t* data, int len) {
  UdpEnd* u = static_cast<UdpEnd*>(user);
  ssize_t n = sendto(u->fd, data, size_t(len), 0, reinterpret_cast<sockaddr*>(&u->peer), sizeof(u->peer));
  return n < 0 ? -1 : int(n);
}

// Returns the datagram's length, 0 when nothing came within timeout_ms, and -1 on a socket error
// or once give_up_us has passed. The deadline is looked at only on entry, so a single call can
// overrun it by timeout_ms.
int udp_recv(void* user, uint8_t* buf, int size, uint32_t timeout_ms) {
  UdpEnd* u = static_cast<UdpEnd*>(user);
  u->recv_calls++;
  if (sys_os_get_us() > u->give_up_us) return -1;
  // Injected datagrams skip the socket: they are not added to received and cannot move the peer.
  if (!u->inject.empty()) {
    Bytes d = u->inject.front();
    u->inject.erase(u->inject.begin());
    memcpy(buf, d.data(), d.size());
    return int(d.size());
  }
  pollfd p = {u->fd, POLLIN, 0};
  if (poll(&p, 1, int(timeout_ms)) <= 0) return 0;
  sockaddr_in from{};
  socklen_t l = sizeof(from);
  ssize_t n = recvfrom(u->fd, buf, size_t(size), 0, reinterpret_cast<sockaddr*>(&from), &l);
  if (n <= 0) return n < 0 ? -1 : 0;
  // Both sides are in network byte order and can be compared as they are. In the call below the
  // address stays in network order while the port is converted to host order, the same form
  // handshake() uses.
  if (from.sin_port != u->peer.sin_port || from.sin_addr.s_addr != u->peer.sin_addr.s_addr) {
    // Data from another address the browser checked: the replies follow it.
    u->peer = from;
    u->peer_moves++;
    if (u->dtls) dtls_srtp_set_peer_address(u->dtls, from.sin_addr.s_addr, ntohs(from.sin_port));
  }
  u->received.push_back(Bytes(buf, buf + n));
  return int(n);
}

// The port is left at zero in the address, so the kernel picks a free one, and getsockname reads
// back which it was. The caller gets it in host byte order and owns the descriptor.
int udp_bind_loopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

// Sends what the context has waiting.
void udp_flush(DTLS_SRTP* d, UdpEnd* u) {
  uint8_t buf[DTLS_DATAGRAM_MAX];
  // Only a return of 0 ends the loop. A negative result sends nothing and the next datagram is
  // asked for.
  for (int n; (n = dtls_srtp_take_datagram(d, buf, sizeof(buf))) != 0;)
    if (n > 0) udp_send(u, buf, n);
}

// Runs the server's handshake machine over the socket to its end: each
// datagram fed, the time-outs handled, what it sends sent. 0 when done,
// the handshake's error otherwise.
int run_handshake(DTLS_SRTP* d, UdpEnd* u) {
  // A refused start returns before the socket is touched, which HandshakeNeedsPeerAddress relies
  // on.
  int ret = dtls_srtp_start(d);
  if (ret != 0) return ret;
  uint8_t buf[DTLS_DATAGRAM_MAX];
  while (d->handshake == DtlsHandshake::Running) {
    int wait = dtls_srtp_timeout_ms(d);
    // A negative or long wait is cut to one second, so that udp_recv gets to check its overall
    // deadline regularly even when no handshake timer is due soon.
    if (wait < 0 || wait > 1000) wait = 1000;
    int n = udp_recv(u, buf, sizeof(buf), uint32_t(wait));
    // A passed deadline and a socket error both come back as -1, so the caller sees either of them
    // as a time-out.
    if (n < 0) return DTLS_ERR_TIMEOUT;
    if (n > 0) dtls_srtp_feed(d, buf, n);
    // Called after each wait, with or without a datagram, so that a timer that ran out meanwhile
    // is handled before the flush sends what it produced.
    dtls_srtp_handle_timeout(d);
    udp_flush(d, u);
  }
  // Covers a handshake that is already over when dtls_srtp_start returns, in which case the loop
  // body never ran.
  udp_flush(d, u);
  return d->handshake == DtlsHandshake::Done ? 0 : d->error;
}

// Waits for the first datagram and makes its sender the peer.
bool learn_peer(UdpEnd* u, int timeout_ms) {
  pollfd p = {u->fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  uint8_t b[1];
  socklen_t l = sizeof(u->peer);
  // MSG_PEEK leaves the datagram in the queue, so run_handshake still reads the whole first
  // ClientHello. One byte of buffer is enough, as only the sender's address is wanted.
  return recvfrom(u->fd, b, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&u->peer), &l) >= 0;
}

// ---- openssl s_client as the DTLS client ----
class SClient {
 public:
  // Forks and runs the command with its stdin on a pipe, which send_line writes to, and with
  // stdout and stderr in one file, which output() reads back. A true result means only that the
  // fork worked; a command that cannot be run shows up later as missing output or a missing first
  // datagram.
  bool start(const std::vector<std::string>& args, const std::string& out_path) {
    int in[2];
    if (pipe(in) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      // The child must not keep the write end of its own stdin. With it open, the parent's close
      // in finish() would never reach s_client as an end of file.
      close(in[1]);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execvp needs a null pointer after the last argument. The other pointers refer to the
      // strings in args, which stay alive in the child until the exec.
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // Reached only when execvp failed. _exit rather than exit keeps the child from running the
      // test process's exit handlers and flushing its copied stdio buffers a second time.
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
    out_path_ = out_path;
    return pid_ > 0;
  }
  // The text goes out as given, so the caller supplies the line end. s_client sends what it reads
  // on stdin to the server as application data.
  void send_line(const std::string& s) {
    if (write(stdin_, s.data(), s.size()) < 0) {
    }
  }
  // Closing stdin tells s_client to end. It gets 300 rounds of 10 ms, about three seconds, before
  // it is killed, and both ways reap the process. Both fields go back to -1, so a second call,
  // such as the destructor's after a test's own, does nothing.
  void finish() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    for (int i = 0; i < 300 && pid_ > 0; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Waits until the output contains text (or the time-out).
  bool wait_for(const std::string& text, int ms) {
    // Reads the whole output file again every 10 ms, so 5000 ms means up to 500 looks. The file is
    // written by another process, and its text may appear well after the server's side has
    // finished.
    for (int i = 0; i < ms / 10; i++) {
      if (output().find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
  std::string output() const { return read_file(out_path_); }
  ~SClient() { finish(); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string out_path_;
};

// ---- a relay that delivers ClientHello fragments reversed and duplicated ----
class ShufflingRelay {
 public:
  // The socket, port_ and server_ are set before the thread starts, because loop() reads them
  // without a lock. From then on the two threads share only the atomics for changing state.
  ShufflingRelay(uint16_t server_port) {
    fd_ = udp_bind_loopback(&port_);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ShufflingRelay() {
    // The thread has to be joined before the socket is closed, since it may still be polling it.
    // It sees the flag within about 50 ms, the length of its poll.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int shuffled() const { return shuffled_; }

 private:
  static bool is_hello_fragment(const uint8_t* d, int n, uint32_t* total, uint32_t* flen) {
    // A DTLS record header takes 13 bytes and the handshake header 12, hence the minimum of 25.
    // Type 22 is a handshake record, bytes 3 and 4 are the epoch, zero while nothing is encrypted,
    // and handshake type 1 is a ClientHello.
    if (n < 25 || d[0] != 22 || d[3] || d[4] || d[13] != 1) return false;
    *total = uint32_t(d[14]) << 16 | d[15] << 8 | d[16];
    *flen = uint32_t(d[22]) << 16 | d[23] << 8 | d[24];
    // Both lengths are 24-bit big-endian: 0, 3, 0x52 means 3 * 256 + 82 = 850. A message sent
    // whole has a fragment length equal to the total and is not a fragment here.
    return *flen < *total;
  }
  void loop() {
    sockaddr_in client{};
    std::vector<Bytes> held;
    uint32_t held_bytes = 0;
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[4096];
      sockaddr_in from{};
      socklen_t l = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n <= 0) continue;
      // The port alone tells the server from the client, as both are on the loopback address. What
      // the server sends is passed on unchanged.
      if (from.sin_port == server_.sin_port) {
        sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
        continue;
      }
      // Remembered for the way back, because the client's port is known only from what it sends.
      client = from;
      uint32_t total, flen;
      if (!is_hello_fragment(buf, int(n), &total, &flen)) {
        sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&server_), sizeof(server_));
        continue;
      }
      held.push_back(Bytes(buf, buf + n));
      held_bytes += flen;
      // Nothing is passed on until the fragment lengths add up to the whole message. The server
      // therefore gets no piece in its natural order, and the list is emptied for the next
      // ClientHello, the one that carries the cookie.
      if (held_bytes < total) continue;
      // Last piece first, then the rest backwards, the last one twice.
      for (size_t i = held.size(); i-- > 0;)
        sendto(fd_, held[i].data(), held[i].size(), 0, reinterpret_cast<sockaddr*>(&server_), sizeof(server_));
      // With three pieces held, the server receives 3, 2, 1 and then 1 again.
      sendto(fd_, held[0].data(), held[0].size(), 0, reinterpret_cast<sockaddr*>(&server_), sizeof(server_));
      shuffled_++;
      held.clear();
      held_bytes = 0;
    }
  }
  int fd_;
  uint16_t port_;
  sockaddr_in server_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> shuffled_{0};
  std::thread thread_;
};

// A relay whose side towards the server moves from one socket (address A)
// to another (B) after a number of datagrams from the client, as a browser
// moves to another candidate pair; it counts what the server sends to each.
class SwitchingRelay {
 public:
  // The two server-side sockets have different ports, which is enough for the server to see two
  // peer addresses. Those ports need not be known here, since the server learns them from the
  // datagrams.
  SwitchingRelay(uint16_t server_port, int switch_after) : switch_after_(switch_after) {
    client_fd_ = udp_bind_loopback(&port_);
    uint16_t ignored;
    side_[0] = udp_bind_loopback(&ignored);
    side_[1] = udp_bind_loopback(&ignored);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~SwitchingRelay() {
    stop_ = true;
    thread_.join();
    close(client_fd_);
    close(side_[0]);
    close(side_[1]);
  }
  uint16_t port() const { return port_; }
  int to_a_after_switch() const { return to_a_after_; }
  int to_b() const { return to_b_; }

 private:
  void loop() {
    sockaddr_in client{};
    int forwarded = 0;
    while (!stop_) {
      pollfd p[3] = {{client_fd_, POLLIN, 0}, {side_[0], POLLIN, 0}, {side_[1], POLLIN, 0}};
      if (poll(p, 3, 50) <= 0) continue;
      uint8_t buf[4096];
      if (p[0].revents & POLLIN) {
        socklen_t l = sizeof(client);
        ssize_t n = recvfrom(client_fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&client), &l);
        // With switch_after_ at 1, the first datagram compares 0 < 1 and leaves through A, the
        // second compares 1 < 1 and leaves through B, as do all later ones.
        int side = forwarded++ < switch_after_ ? 0 : 1;
        if (n > 0) sendto(side_[side], buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&server_), sizeof(server_));
      }
      for (int side = 0; side < 2; side++) {
        if (!(p[1 + side].revents & POLLIN)) continue;
        ssize_t n = recv(side_[side], buf, sizeof(buf), 0);
        if (n <= 0) continue;
        if (side == 1) to_b_++;
        // What reaches A before the first datagram has gone through B is a proper reply. Only when
        // forwarded has passed switch_after_ could the server know the new address, so counting
        // starts there.
        if (side == 0 && forwarded > switch_after_) to_a_after_++;
        sendto(client_fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
      }
    }
  }
  int client_fd_, side_[2];
  uint16_t port_;
  int switch_after_;
  sockaddr_in server_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> to_a_after_{0}, to_b_{0};
  std::thread thread_;
};

// Each test gets its own server context and socket, while the client certificate is shared by the
// suite. Tests that try several clients reset ctx_ and call fresh_socket() before each one.
class DtlsSrtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srtp_lib_init();
    g_client = new ClientCert;
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a string
    // literal.
    char tmpl[] = "/tmp/vc_dtls_XXXXXX";
    g_client->dir = mkdtemp(tmpl);
    g_client->cert = g_client->dir + "/client.pem";
    g_client->key = g_client->dir + "/client.key";
    // -nodes leaves the key without a passphrase, so s_client can load it without asking. Errors
    // are hidden here, and a failure shows up in the length check in SetUp.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + g_client->key +
        " -out " + g_client->cert + " -subj /CN=browser -days 2 2>/dev/null");
    std::string fp = run("openssl x509 -in " + g_client->cert + " -noout -fingerprint -sha256");
    // openssl prints a label, '=' and then the fingerprint. If there is no '=', find returns npos,
    // adding one wraps to 0 and the whole text is kept, which SetUp then refuses by its length.
    g_client->fingerprint = trim(fp.substr(fp.find('=') + 1));
  }
  static void TearDownTestSuite() {
    run("rm -rf '" + g_client->dir + "'");
    delete g_client;
    g_client = nullptr;
  }

  void SetUp() override {
    // A SHA-256 hash has 32 bytes: 64 hex digits and 31 colons make 95 characters.
    ASSERT_EQ(95u, g_client->fingerprint.size());
    ASSERT_EQ(0, dtls_srtp_init(&ctx_));
    udp_.fd = udp_bind_loopback(&port_);
    udp_.dtls = &ctx_;
  }
  void TearDown() override {
    dtls_srtp_free(&ctx_);
    close(udp_.fd);
  }

  // A new socket (and port) per client, so nothing of an earlier client
  // arrives.
  void fresh_socket() {
    close(udp_.fd);
    // This clears the recorded datagrams, the counters, the deadline and the peer, and also the
    // link to ctx_, which has to be set again. port_ changes too, so client arguments and relays
    // must be made after this call.
    udp_ = UdpEnd();
    udp_.fd = udp_bind_loopback(&port_);
    udp_.dtls = &ctx_;
  }

  // export_len is the number of bytes s_client exports and prints for comparison with the server's
  // keys. The default of 60 is two 16-byte keys and two 14-byte salts for AES-CM; GCM has 12-byte
  // salts and needs 56. Empty profiles leave the use_srtp extension out altogether.
  std::vector<std::string> client_args(uint16_t port, const std::string& profiles, int export_len = 60,
                                       bool with_cert = true) {
    std::vector<std::string> a = {"openssl",       "s_client",           "-dtls1_2",        "-connect",
                                  "127.0.0.1:" + std::to_string(port), "-keymatexport", "EXTRACTOR-dtls_srtp",
                                  "-keymatexportlen", std::to_string(export_len)};
    if (!profiles.empty()) {
      a.push_back("-use_srtp");
      a.push_back(profiles);
    }
    if (with_cert) {
      a.insert(a.end(), {"-cert", g_client->cert, "-key", g_client->key});
    }
    return a;
  }

  // A ClientHello of about 850 bytes: with -mtu 256 it leaves in five pieces.
  static void add_fragmenting(std::vector<std::string>* a) {
    std::string alpn;
    // Makes 60 names, proto100 to proto159. Each takes 8 characters and a length byte in the
    // extension, so they add 540 bytes to the ClientHello.
    for (int i = 0; i < 60; i++) alpn += (i ? ",proto" : "proto") + std::to_string(100 + i);
    a->insert(a->end(), {"-mtu", "256", "-alpn", alpn});
  }

  // Starts the client, takes the sender of its first datagram as the peer and runs the server's
  // side to its end. Returns 0 on success, the handshake's error, or -1 when no datagram came
  // within ten seconds.
  int handshake(SClient* client, const std::vector<std::string>& args) {
    std::string out = tmp_.path() + "/s_client.out";
    EXPECT_TRUE(client->start(args, out));
    udp_.give_up_us = sys_os_get_us() + 20 * 1000000ull;
    if (!learn_peer(&udp_, 10000)) return -1;
    // Has to come before run_handshake: without a peer address the start fails with
    // DTLS_ERR_BAD_INPUT.
    dtls_srtp_set_peer_address(&ctx_, udp_.peer.sin_addr.s_addr, ntohs(udp_.peer.sin_port));
    return run_handshake(&ctx_, &udp_);
  }

  // Reads application data through dtls_srtp_read as the peer connection
  // would: one datagram at a time from the socket.
  std::string read_app(int ms) {
    uint8_t dgram[DTLS_DATAGRAM_MAX], app[DTLS_SRTP_APP_BUFFER];
    // Each round waits at most 50 ms, and a datagram uses up a round as well. One that yields no
    // application data, such as a late handshake record, is consumed and the loop goes on.
    for (int i = 0; i < ms / 50; i++) {
      pollfd p = {udp_.fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(udp_.fd, dgram, sizeof(dgram), 0);
      int got = dtls_srtp_read(&ctx_, dgram, int(n), app, sizeof(app));
      udp_flush(&ctx_, &udp_);
      if (got > 0) return std::string(reinterpret_cast<char*>(app), size_t(got));
    }
    return "";
  }

  Bytes keying_material(const std::string& out) {
    size_t at = out.find("Keying material: ");
    if (at == std::string::npos) return {};
    size_t end = out.find('\n', at);
    // 17 is the length of the label "Keying material: ", so the hex digits start right after it.
    // Without the label the result is empty, which the callers' size checks refuse.
    return from_hex(trim(out.substr(at + 17, end - at - 17)));
  }

  // Application data both ways once the handshake is done.
  void exchange_text(SClient* client) {
    client->send_line("hello-from-client\n");
    EXPECT_EQ("hello-from-client\n", read_app(5000));
    const char reply[] = "hello-from-server\n";
    EXPECT_EQ(int(strlen(reply)), dtls_srtp_write(&ctx_, reinterpret_cast<const uint8_t*>(reply), int(strlen(reply))));
    udp_flush(&ctx_, &udp_);
    EXPECT_TRUE(client->wait_for(reply, 5000));
  }

  ScopedTempDir tmp_;
  DTLS_SRTP ctx_;
  UdpEnd udp_;
  uint16_t port_ = 0;
};

// Builds a 12-byte RTP header, version 2 without padding, extension or CSRC, then a payload
// counting 0 to 255 over and over. Numbers are big-endian, so seq 0x0102 is stored as 1, 2. The
// known pattern makes any damage visible in the comparison after decryption.
Bytes rtp_packet(uint32_t ssrc, uint16_t seq, size_t payload) {
  Bytes p = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0x10, 0, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16),
             uint8_t(ssrc >> 8), uint8_t(ssrc)};
  for (size_t i = 0; i < payload; i++) p.push_back(uint8_t(i));
  return p;
}

// A sender report without report blocks. Its length field counts 32-bit words less one: 28 bytes
// are 7 words, hence 6.
Bytes rtcp_sr(uint32_t ssrc) {
  Bytes p = {0x80, 200, 0, 6, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  p.resize(28, 0x11);
  return p;
}

// Makes a plain libsrtp session that plays the browser's part, so that the server's sessions are
// checked against an independent user of the same keys. The wildcard SSRC types let it take any
// stream in its direction. The caller owns the session and frees it with srtp_dealloc.
srtp_t browser_session(const Bytes& master, srtp_profile_t profile, bool inbound) {
  srtp_policy_t pol;
  memset(&pol, 0, sizeof(pol));
  srtp_crypto_policy_set_from_profile_for_rtp(&pol.rtp, profile);
  srtp_crypto_policy_set_from_profile_for_rtcp(&pol.rtcp, profile);
  pol.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  // The policy wants a non-const pointer, hence the copy. It has to live until srtp_create has
  // derived the session keys from it.
  Bytes key = master;
  pol.key = key.data();
  srtp_t s = nullptr;
  EXPECT_EQ(srtp_err_status_ok, srtp_create(&s, &pol));
  return s;
}

// Protects on one side and unprotects on the other, both directions, RTP
// and RTCP; returns the tag growth of RTP.
int check_srtp_both_ways(DTLS_SRTP* ctx, const Bytes& material, srtp_profile_t profile) {
  // RFC 5764 layout: client key, server key, client salt, server salt.
  size_t salt = profile == srtp_profile_aead_aes_128_gcm ? 12 : 14;
  // GCM gives 32 + 2 * 12 = 56 bytes and AES-CM 32 + 2 * 14 = 60.
  EXPECT_EQ(32 + 2 * salt, material.size());
  Bytes client(material.begin(), material.begin() + 16), server(material.begin() + 16, material.begin() + 32);
  // libsrtp wants each master key directly followed by its salt. For GCM the client's part is
  // bytes 0-15 and 32-43, the server's 16-31 and 44-55.
  client.insert(client.end(), material.begin() + 32, material.begin() + 32 + long(salt));
  server.insert(server.end(), material.begin() + 32 + long(salt), material.end());
  // The server receives with the client's key and sends with its own; a swap of the two would show
  // here.
  EXPECT_EQ(client, Bytes(ctx->inbound_key, ctx->inbound_key + client.size()));
  EXPECT_EQ(server, Bytes(ctx->outbound_key, ctx->outbound_key + server.size()));

  srtp_t browser_out = browser_session(client, profile, false);
  srtp_t browser_in = browser_session(server, profile, true);
  int growth = -1;
  // The same sessions serve all three rounds, so the sequence number has to rise: libsrtp's replay
  // check refuses a number it has already seen.
  for (int seq = 1; seq <= 3; seq++) {
    Bytes orig = rtp_packet(0x1234, uint16_t(seq), 1200);
    Bytes buf = orig;
    // Protection works in place and writes the tag behind the packet, so the buffer needs spare
    // room beyond the plain length.
    buf.resize(orig.size() + SRTP_TRAILER_ROOM);
    int n = int(orig.size());
    EXPECT_EQ(srtp_err_status_ok, srtp_protect(browser_out, buf.data(), &n));
    EXPECT_EQ(int(orig.size()), srtp_session_unprotect_rtp(ctx->inbound_session, buf.data(), n));
    EXPECT_EQ(0, memcmp(orig.data(), buf.data(), orig.size()));

    buf = orig;
    buf.resize(orig.size() + SRTP_TRAILER_ROOM);
    n = srtp_session_protect_rtp(ctx->outbound_session, buf.data(), int(orig.size()), int(buf.size()));
    // A protected packet must be longer than the plain one. -1 matches no tag length, so the
    // caller's comparison fails too.
    if (n <= int(orig.size())) return -1;
    // The 1212-byte packet becomes 1228 bytes with GCM, 1222 with the 80-bit tag and 1216 with the
    // 32-bit one.
    growth = n - int(orig.size());
    EXPECT_EQ(srtp_err_status_ok, srtp_unprotect(browser_in, buf.data(), &n));
    EXPECT_EQ(int(orig.size()), n);
    EXPECT_EQ(0, memcmp(orig.data(), buf.data(), orig.size()));

    Bytes sr = rtcp_sr(0x1234);
    Bytes rb = sr;
    rb.resize(sr.size() + SRTP_TRAILER_ROOM);
    n = srtp_session_protect_rtcp(ctx->outbound_session, rb.data(), int(sr.size()), int(rb.size()));
    if (n <= int(sr.size())) return -1;
    EXPECT_EQ(srtp_err_status_ok, srtp_unprotect_rtcp(browser_in, rb.data(), &n));
    EXPECT_EQ(sr, Bytes(rb.begin(), rb.begin() + n));
    rb = sr;
    rb.resize(sr.size() + SRTP_TRAILER_ROOM);
    n = int(sr.size());
    EXPECT_EQ(srtp_err_status_ok, srtp_protect_rtcp(browser_out, rb.data(), &n));
    EXPECT_EQ(int(sr.size()), srtp_session_unprotect_rtcp(ctx->inbound_session, rb.data(), n));
  }
  srtp_dealloc(browser_out);
  srtp_dealloc(browser_in);
  return growth;
}

// The certificate of a fresh context, checked by OpenSSL's command line.
TEST_F(DtlsSrtpTest, CertificateAndFingerprint) {
  std::string der = tmp_.path() + "/own.der";
  uint8_t bytes[DTLS_CERT_DER_MAX];
  int len = dtls_cert_der(ctx_.cert, bytes, sizeof(bytes));
  ASSERT_GT(len, 0);
  write_file(der, std::string(reinterpret_cast<char*>(bytes), size_t(len)));
  std::string fp = run("openssl x509 -inform DER -in " + der + " -noout -fingerprint -sha256");
  EXPECT_EQ(trim(fp.substr(fp.find('=') + 1)), std::string(ctx_.fingerprint));
  ASSERT_EQ(95u, strlen(ctx_.fingerprint));
  for (int i = 0; i < 95; i++) {
    char c = ctx_.fingerprint[i];
    // Text positions 2, 5, 8 and so on hold the colons, the rest the hex digits.
    if (i % 3 == 2)
      EXPECT_EQ(':', c);
    else
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
  }
  std::string text = run("openssl x509 -inform DER -in " + der + " -noout -text");
  // These phrases are matched exactly as the openssl command prints them, spacing included, so a
  // different wording there fails the test even with an unchanged certificate.
  EXPECT_NE(std::string::npos, text.find("Version: 3"));
  EXPECT_NE(std::string::npos, text.find("ecdsa-with-SHA256"));
  EXPECT_NE(std::string::npos, text.find("Issuer: CN = dtls_srtp"));
  EXPECT_NE(std::string::npos, text.find("Subject: CN = dtls_srtp"));
  EXPECT_NE(std::string::npos, text.find("Public-Key: (256 bit)"));
  EXPECT_NE(std::string::npos, text.find("NIST CURVE: P-256"));
  EXPECT_NE(std::string::npos, text.find("Not Before: Jan  1 00:00:00 2018 GMT"));
  EXPECT_NE(std::string::npos, text.find("Not After : Jan  1 00:00:00 2028 GMT"));

  // A second context has its own key, serial and fingerprint.
  DTLS_SRTP other;
  ASSERT_EQ(0, dtls_srtp_init(&other));
  EXPECT_STRNE(ctx_.fingerprint, other.fingerprint);
  // EVP_PKEY_eq returns 1 only for equal keys; 0 and negative values both count as different,
  // hence the comparison with 1.
  EXPECT_NE(1, EVP_PKEY_eq(ctx_.key, other.key));
  EXPECT_NE(0, ASN1_INTEGER_cmp(X509_get0_serialNumber(ctx_.cert), X509_get0_serialNumber(other.cert)));
  dtls_srtp_free(&other);
}

TEST(DtlsFingerprint, MatchRules) {
  const uint8_t der[] = {1, 2, 3, 4, 5};
  char fp[DTLS_FINGERPRINT_SIZE];
  dtls_fingerprint_text(der, sizeof(der), fp);
  std::string up = fp;
  std::string low = up;
  for (char& c : low) c = char(tolower(c));
  std::string bare;
  for (char c : up)
    if (c != ':') bare += c;
  std::string changed = up;
  changed[0] = changed[0] == 'A' ? 'B' : 'A';
  // The rows are cut from the 95-character text. substr(0, 92) drops the last colon and pair,
  // leaving 31 pairs, and substr(0, 94) + "G" keeps the length but ends in a character that is no
  // hex digit.
  struct Case {
    const char* name;
    std::string text;
    int match;
  } cases[] = {
      {"upper case", up, 1},
      {"lower case", low, 1},
      {"without colons", bare, 1},
      {"one digit changed", changed, 0},
      {"one pair short", up.substr(0, 92), 0},
      {"one pair more", up + ":AB", 0},
      {"trailing blank", up + " ", 0},
      {"not hex", up.substr(0, 94) + "G", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.match, dtls_fingerprint_match(c.text.c_str(), der, sizeof(der)));
  }
  EXPECT_EQ(0, dtls_fingerprint_match(nullptr, der, sizeof(der)));
}

// Full handshakes: plain, fragmented ClientHello, fragments reversed and
// duplicated, each with the cookie exchange, the key export and SRTP; GCM
// when offered, AES-CM otherwise.
TEST_F(DtlsSrtpTest, HandshakeWithOpensslClient) {
  enum Path { PLAIN, FRAGMENTED, SHUFFLED };
  // AES-CM is listed first although the rows that use this list expect GCM, so they also check
  // that the server's preference decides and not the client's order.
  const std::string both = "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM";
  struct Case {
    const char* name;
    Path path;
    std::string offered;
    const char* negotiated;
    srtp_profile_t profile;
    int tag;
  } cases[] = {
      {"unfragmented", PLAIN, both, "SRTP_AEAD_AES_128_GCM", srtp_profile_aead_aes_128_gcm, 16},
      {"fragmented ClientHello", FRAGMENTED, both, "SRTP_AEAD_AES_128_GCM", srtp_profile_aead_aes_128_gcm, 16},
      {"reversed and duplicated", SHUFFLED, both, "SRTP_AEAD_AES_128_GCM", srtp_profile_aead_aes_128_gcm, 16},
      {"AES-CM 80 only", PLAIN, "SRTP_AES128_CM_SHA1_80", "SRTP_AES128_CM_SHA1_80", srtp_profile_aes128_cm_sha1_80,
       10},
      {"AES-CM 32 only", PLAIN, "SRTP_AES128_CM_SHA1_32", "SRTP_AES128_CM_SHA1_32", srtp_profile_aes128_cm_sha1_32,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dtls_srtp_reset(&ctx_);
    fresh_socket();
    dtls_srtp_set_remote_fingerprint(&ctx_, g_client->fingerprint.c_str());
    // Has to exist before the handshake, because the message looked for afterwards is logged while
    // it runs.
    LogCapture log(HT_LOG_DBG);
    std::unique_ptr<ShufflingRelay> relay;
    uint16_t target = port_;
    if (c.path == SHUFFLED) {
      relay.reset(new ShufflingRelay(port_));
      // The client connects to the relay instead of the server, and the server takes the relay's
      // socket for its peer.
      target = relay->port();
    }
    int export_len = srtp_material_length(uint16_t(c.profile));
    std::vector<std::string> args = client_args(target, c.offered, export_len);
    if (c.path != PLAIN) add_fragmenting(&args);
    // Declared after the relay, so it is destroyed first and s_client ends while the relay still
    // runs.
    SClient client;
    ASSERT_EQ(0, handshake(&client, args));
    EXPECT_EQ(DtlsSrtpState::Ready, ctx_.srtp_state);
    EXPECT_EQ(uint16_t(c.profile), dtls_srtp_profile(&ctx_));
    // One cookie round trip per handshake: repeated or reordered fragments must not cause another.
    EXPECT_EQ(1, ctx_.hello_verifies);
    EXPECT_TRUE(log.contains("Created outbound SRTP session\r\n"));
    if (relay) {
      EXPECT_GE(relay->shuffled(), 1);
    }

    ASSERT_TRUE(client.wait_for("Keying material: ", 5000));
    std::string out = client.output();
    EXPECT_NE(std::string::npos, out.find(std::string("SRTP Extension negotiated, profile=") + c.negotiated));
    Bytes material = keying_material(out);
    ASSERT_EQ(size_t(export_len), material.size());
    EXPECT_EQ(c.tag, check_srtp_both_ways(&ctx_, material, c.profile));
    exchange_text(&client);
    client.finish();
  }
}

// The browser moves to another candidate pair during the handshake: what
// velocast sends follows the address the browser now uses, and the
// handshake completes there.
TEST_F(DtlsSrtpTest, PeerAddressSwitchMidHandshake) {
  struct Case {
    const char* name;
    int switch_after;  // datagrams from the client that still go the first way
  } cases[] = {{"between the two hellos", 1}, {"before the browser's last flight", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dtls_srtp_reset(&ctx_);
    fresh_socket();
    dtls_srtp_set_remote_fingerprint(&ctx_, g_client->fingerprint.c_str());
    SwitchingRelay relay(port_, c.switch_after);
    SClient client;
    ASSERT_EQ(0, handshake(&client, client_args(relay.port(), "SRTP_AEAD_AES_128_GCM", 56)));
    // The relay changes sockets once and stays there, so the server must notice exactly one new
    // address.
    EXPECT_EQ(1, udp_.peer_moves);
    ASSERT_TRUE(client.wait_for("Keying material: ", 5000));
    EXPECT_EQ(16, check_srtp_both_ways(&ctx_, keying_material(client.output()), srtp_profile_aead_aes_128_gcm));
    exchange_text(&client);
    EXPECT_EQ(0, relay.to_a_after_switch()) << "nothing went to the old address";
    // At least the server's last handshake flight and the application reply have to arrive at the
    // new address.
    EXPECT_GE(relay.to_b(), 2);
    client.finish();
  }
}

// Handshakes that must fail: no SRTP keys, and the peer is told.
TEST_F(DtlsSrtpTest, RejectedClients) {
  std::string wrong = g_client->fingerprint;
  // Changes one digit only, so the text stays well formed and the refusal comes from the
  // comparison, not from its format.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // expect is the error on the server's side, client_sees a text that s_client must print, so each
  // row checks both ends of the failed handshake.
  struct Case {
    const char* name;
    std::string remote_fingerprint;
    bool with_cert;
    std::string profiles;
    int expect;
    const char* client_sees;
  } cases[] = {
      {"wrong fingerprint", wrong, true, "SRTP_AEAD_AES_128_GCM", DTLS_ERR_PEER_CERT, "alert bad certificate"},
      {"no fingerprint in the answer", "", true, "SRTP_AEAD_AES_128_GCM", DTLS_ERR_PEER_CERT, "alert bad certificate"},
      {"no client certificate", g_client->fingerprint, false, "SRTP_AEAD_AES_128_GCM", DTLS_ERR_PEER_CERT,
       "alert handshake failure"},
      {"no use_srtp", g_client->fingerprint, true, "", DTLS_ERR_NO_SRTP, "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dtls_srtp_reset(&ctx_);
    fresh_socket();
    dtls_srtp_set_remote_fingerprint(&ctx_, c.remote_fingerprint.c_str());
    SClient client;
    EXPECT_EQ(c.expect, handshake(&client, client_args(port_, c.profiles, 56, c.with_cert)));
    // A refused client must leave nothing usable behind: no sessions, and 0 in place of a profile.
    EXPECT_EQ(DtlsSrtpState::None, ctx_.srtp_state);
    EXPECT_EQ(nullptr, ctx_.inbound_session);
    EXPECT_EQ(nullptr, ctx_.outbound_session);
    EXPECT_EQ(0, dtls_srtp_profile(&ctx_));
    EXPECT_TRUE(client.wait_for(c.client_sees, 5000)) << client.output();
    client.finish();
  }
}

// Garbage before the ClientHello is dropped instead of aborting; a
// retransmitted handshake flight after completion is consumed without
// waiting for more datagrams.
TEST_F(DtlsSrtpTest, GarbageAndRetransmissions) {
  dtls_srtp_set_remote_fingerprint(&ctx_, g_client->fingerprint.c_str());
  Bytes rtp = rtp_packet(7, 1, 100);
  // The record header announces 40 bytes, but only three follow.
  Bytes junk_hs = {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 1, 0, 0};  // cut short
  // Application data marked epoch 1, which arrives before any keys for that epoch exist.
  Bytes app = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3};
  // udp_recv hands these out ahead of the real ClientHello. learn_peer looks at the socket itself,
  // so the peer is still s_client.
  udp_.inject = {rtp, junk_hs, app, Bytes{0x00}};
  SClient client;
  ASSERT_EQ(0, handshake(&client, client_args(port_, "SRTP_AES128_CM_SHA1_80")));
  EXPECT_EQ(DtlsSrtpState::Ready, ctx_.srtp_state);

  ASSERT_FALSE(udp_.received.empty());
  // Every datagram of the finished handshake is fed again below. Each must yield 0 bytes of
  // application data, and an unchanged count shows that no call waited for more input.
  int calls = udp_.recv_calls;
  uint8_t app_buf[DTLS_SRTP_APP_BUFFER];
  for (const Bytes& d : udp_.received)
    EXPECT_EQ(0, dtls_srtp_read(&ctx_, d.data(), int(d.size()), app_buf, sizeof(app_buf)));
  EXPECT_EQ(0, dtls_srtp_read(&ctx_, nullptr, 0, app_buf, sizeof(app_buf)));
  EXPECT_EQ(calls, udp_.recv_calls);  // never pulled from the socket
  // The connection still carries data.
  client.send_line("still-there\n");
  EXPECT_EQ("still-there\n", read_app(5000)) << client.output();
}

// The cookie's client transport identifier is the peer's address and port.
TEST_F(DtlsSrtpTest, HandshakeNeedsPeerAddress) {
  EXPECT_EQ(DTLS_ERR_BAD_INPUT, run_handshake(&ctx_, &udp_));
  // The refusal comes from the start itself, before anything is read.
  EXPECT_EQ(0, udp_.recv_calls);
}

}  // namespace
