// A scripted browser for the peer connection tests: a UDP socket on
// 127.0.0.1 that answers the connectivity checks, sends consent requests,
// runs an OpenSSL DTLS client with its own self-signed certificate, and
// then exchanges SRTP and SCTP-over-DTLS with the peer connection. It may
// move to a second socket in the middle of the handshake, as a browser
// moves to another candidate pair: it checks from there first (a
// peer-reflexive candidate for the peer connection), then sends from there.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sys_os.h"
#include "tests/unit/webrtc/dtls_test_client.h"
#include "webrtc/sctp_crc32c.h"
#include "webrtc/srtp_session.h"
#include "webrtc/stun_msg.h"
#include "webrtc/udp_sock.h"

// These go into the answer's ssrc lines, so packets sent with them can be assigned to the video or
// audio section.
constexpr uint32_t kBrowserVideoSsrc = 1111;
constexpr uint32_t kBrowserAudioSsrc = 2222;

class ScriptedBrowser {
 public:
  enum { kCertRight = 0, kCertWrong = 1 };

  ScriptedBrowser() {
    udp_socket_open(&sock_);
    udp_socket_bind(&sock_, 0);
    udp_socket_open(&sock2_);
    udp_socket_bind(&sock2_, 0);
    transport_addr_set(&self_, "127.0.0.1", sock_.local.port);
  }

  ~ScriptedBrowser() {
    stop();
    srtp_session_free(&out_);
    srtp_session_free(&in_);
    udp_socket_close(&sock_);
    udp_socket_close(&sock2_);
  }

  // What the test may change before start().
  bool wrong_cert_first = false;  // first handshake with a certificate the answer does not name
  bool start_dtls = true;         // false: never send a ClientHello
  std::string srtp_profiles = "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM";
  std::atomic<bool> consent{true};
  int switch_after_flights = -1;  // >= 0: move to the second socket after that many flights

  // The answer to the offer: credentials, fingerprint of the right
  // certificate (or another one), one host candidate unless none is wanted.
  std::string answer(const std::string& offer, bool with_candidate = true, bool wrong_fingerprint = false) {
    pc_ufrag_ = value_of(offer, "a=ice-ufrag:");
    pc_pwd_ = value_of(offer, "a=ice-pwd:");
    std::string a = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video audio\r\n";
    a += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:video\r\n";
    a += "a=ice-ufrag:" + std::string(kUfrag) + "\r\na=ice-pwd:" + kPwd + "\r\n";
    a += "a=fingerprint:sha-256 " + std::string(dtls_[wrong_fingerprint ? kCertWrong : kCertRight].fingerprint()) +
         "\r\n";
    a += "a=setup:active\r\n";
    if (with_candidate)
      a += "a=candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(self_.port) + " typ host generation 0\r\n";
    a += "a=ssrc:" + std::to_string(kBrowserVideoSsrc) + " cname:browser\r\n";
    a += "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\nc=IN IP4 0.0.0.0\r\na=mid:audio\r\n";
    a += "a=ssrc:" + std::to_string(kBrowserAudioSsrc) + " cname:browser\r\n";
    return a;
  }

  // The candidate line answer() puts in, as a browser trickles it.
  std::string candidate() const {
    return "candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(self_.port) + " typ host generation 0";
  }

  void start() { thread_ = std::thread([this] { run(); }); }
  // Can be called more than once, as the destructor calls it again. stop_ is never reset, so a
  // stopped browser cannot be started anew.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Polls every 10 ms and checks once more at the end, so even a limit below 10 tests the
  // condition once. The limit counts sleeps only; time spent in cond() comes on top.
  bool wait_until(const std::function<bool()>& cond, int ms) {
    for (int i = 0; i < ms / 10; i++) {
      if (cond()) return true;
      sys_os_sleep_ms(10);
    }
    return cond();
  }

  int handshakes_done() const { return handshakes_done_.load(); }
  bool switched() const { return active_.load() == &sock2_; }
  // What the peer connection sent to each socket after the move.
  int datagrams_to_first_after_switch() const { return to_first_after_.load(); }
  int datagrams_to_second() const { return to_second_.load(); }
  int attempts() const { return attempts_.load(); }
  bool secured() const { return secured_.load(); }
  uint16_t srtp_profile() const { return profile_.load(); }

  // Queues work for the browser's thread once the keys exist.
  void send_rtp(uint32_t ssrc, int pt, int payload_len) { post([=] { send_rtp_now(ssrc, pt, payload_len); }); }
  void send_raw(std::vector<uint8_t> bytes) { post([=] { udp_socket_sendto(out(), &pc_addr_, bytes.data(), int(bytes.size())); }); }
  void send_sctp_text(const std::string& text) { post([=] { send_sctp_now(text); }); }
  // Leaving as a browser does: a DTLS close_notify alert, or an RTCP BYE.
  void send_close_notify() {
    post([=] {
      dtls().close();
      send_flights();
    });
  }
  void send_bye(uint32_t ssrc) { post([=] { send_bye_now(ssrc); }); }
  // A receiver report about one of velocast's SSRCs, its LSR and DLSR taken
  // from the last sender report received (zero without one).
  void send_receiver_report(uint32_t about, int32_t cumulative_lost) {
    post([=] { send_rr_now(about, cumulative_lost); });
  }

  // What came from the peer connection after the handshake.
  struct Received {
    int rtp = 0;
    int rtcp_sr = 0;
    int dtls = 0;
    bool first_was_sr = false;
    std::vector<std::vector<uint8_t>> rtp_packets;  // unprotected
  };
  // Returns a copy made under the lock, so the test can inspect it while more packets arrive.
  Received received() {
    std::lock_guard<std::mutex> l(mu_);
    return rx_;
  }

 private:
  static constexpr const char* kUfrag = "brws";
  static constexpr const char* kPwd = "browserpassword012345678";

  // Returns the rest of the line behind the first match, or an empty string if the key is missing.
  // On a last line without a line ending the length becomes huge, and substr cuts it to what is
  // there.
  static std::string value_of(const std::string& sdp, const std::string& key) {
    size_t p = sdp.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return sdp.substr(p, sdp.find_first_of("\r\n", p) - p);
  }

  void post(std::function<void()> f) {
    std::lock_guard<std::mutex> l(mu_);
    jobs_.push_back(std::move(f));
  }

  // Leaves the queue untouched until the session is secured, so work posted early is delayed and
  // not lost. The jobs are swapped out and run without the lock; holding it would block received()
  // and deadlock a job that posts another.
  void run_jobs() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!secured_) return;
      jobs.swap(jobs_);
    }
    for (auto& f : jobs) f();
  }

  void run() {
    bool first = true;
    while (!stop_) {
      // A handshake needs the peer's address, which is known only after a valid connectivity
      // check. At most four attempts are made, so a peer that keeps refusing does not cause an
      // endless loop.
      if (start_dtls && got_check_ && !secured_ && attempts_ < 4) {
        int cert = first && wrong_cert_first ? kCertWrong : kCertRight;
        first = false;
        attempts_++;
        if (handshake(cert) == 0) {
          handshakes_done_++;
          if (cert == kCertWrong) {
            // The handshake can finish on this side before the peer rejects the certificate.
            // Waiting for the alert lets that session end before the next attempt, which uses the
            // right certificate, starts.
            wait_for_alert();
            continue;
          }
          // Set only after handshake() has created both SRTP sessions, because run_jobs() and
          // on_media() take it as permission to use them.
          secured_ = true;
        }
        continue;
      }
      run_jobs();
      uint8_t buf[2048];
      // The short wait bounds how long a posted job or a stop request stays unnoticed. Datagrams
      // that arrive before the session is secured are read and dropped.
      int n = next_datagram(buf, sizeof(buf), 50);
      if (n > 0 && secured_) on_media(buf, n);
    }
  }

  // ---- STUN ----

  UDP_SOCKET* out() { return active_.load(); }

  void send_request(UDP_SOCKET* from) {
    uint8_t tid[STUN_TID_SIZE];
    stun_new_transaction_id(tid);
    STUN_MSG m;
    stun_msg_init(&m, STUN_BINDING_REQUEST, tid);
    std::string user = pc_ufrag_ + ":" + kUfrag;
    stun_msg_add_attr(&m, STUN_ATTR_USERNAME, user.data(), user.size());
    stun_msg_add_u32(&m, STUN_ATTR_PRIORITY, 1845501695u);
    stun_msg_add_u64(&m, STUN_ATTR_ICE_CONTROLLED, 42);
    stun_msg_finish(&m, STUN_CREDENTIAL_SHORT_TERM, pc_pwd_.c_str(), pc_pwd_.size());
    udp_socket_sendto(from, &pc_addr_, m.bytes, int(m.length));
  }

  void send_consent() {
    uint32_t now = sys_os_get_ms();
    if (!consent || pc_addr_.family == 0 || now - last_consent_ms_ < 1000) return;
    last_consent_ms_ = now;
    send_request(out());
  }

  // The move to the second socket: a check from there, answered, then
  // everything leaves from there.
  void move_to_second() {
    send_request(&sock2_);
    uint8_t buf[2048];
    for (int i = 0; i < 20; i++) {
      pollfd p = {sock2_.fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int n = udp_socket_recvfrom(&sock2_, nullptr, buf, sizeof(buf));
      STUN_MSG m;
      if (n <= 0 || n > STUN_MAX_SIZE || !stun_is_message(buf, size_t(n))) continue;
      memcpy(m.bytes, buf, size_t(n));
      m.length = uint64_t(n);
      if (stun_msg_parse(&m) == 0 && m.msg_class == STUN_CLASS_SUCCESS) break;
    }
    active_ = &sock2_;
  }

  void on_stun(UDP_SOCKET* sock, const uint8_t* bytes, int n, const TRANSPORT_ADDR& from) {
    STUN_MSG req;
    memcpy(req.bytes, bytes, size_t(n));
    req.length = uint64_t(n);
    if (stun_msg_parse(&req) != 0 || req.msg_class != STUN_CLASS_REQUEST) return;
    if (stun_msg_validate(bytes, size_t(n), kPwd) != 0) return;
    STUN_MSG resp;
    stun_msg_init(&resp, STUN_BINDING_SUCCESS, stun_msg_tid(bytes));
    stun_msg_add_address(&resp, STUN_ATTR_XOR_MAPPED_ADDRESS, &from, true);
    stun_msg_finish(&resp, STUN_CREDENTIAL_SHORT_TERM, kPwd, strlen(kPwd));
    udp_socket_sendto(sock, &from, resp.bytes, int(resp.length));
    pc_addr_ = from;
    got_check_ = true;
  }

  // Handles STUN and consent; returns the next other datagram, 0 on time-out.
  int next_datagram(uint8_t* buf, int size, int timeout_ms) {
    uint32_t deadline = sys_os_get_ms() + uint32_t(timeout_ms);
    for (;;) {
      send_consent();
      int left = int(deadline - sys_os_get_ms());
      if (left <= 0 || stop_) return 0;
      pollfd p[2] = {{sock_.fd, POLLIN, 0}, {sock2_.fd, POLLIN, 0}};
      if (poll(p, 2, left < 100 ? left : 100) <= 0) continue;
      UDP_SOCKET* sock = (p[0].revents & POLLIN) ? &sock_ : &sock2_;
      TRANSPORT_ADDR from = {};
      int n = udp_socket_recvfrom(sock, &from, buf, size);
      if (n <= 0) continue;
      if (stun_is_message(buf, size_t(n))) {
        on_stun(sock, buf, n, from);
        continue;
      }
      if (switched() && sock == &sock_) to_first_after_++;
      if (sock == &sock2_) to_second_++;
      return n;
    }
  }

  // ---- DTLS client ----

  DtlsTestClient& dtls() { return dtls_[cert_]; }

  void send_flights() {
    std::vector<std::vector<uint8_t>> flight = dtls().take();
    if (flight.empty()) return;
    if (flights_sent_++ == switch_after_flights && !switched()) move_to_second();
    for (const std::vector<uint8_t>& d : flight) udp_socket_sendto(out(), &pc_addr_, d.data(), int(d.size()));
  }

  // Runs the client's handshake over the socket (STUN answered meanwhile);
  // 0 when it completed.
  int handshake(int cert) {
    cert_ = cert;
    DtlsTestClient::Options o;
    o.profiles = srtp_profiles;
    if (!dtls().start(o)) return -1;
    uint32_t give_up = sys_os_get_ms() + 8000;
    while (!stop_ && !dtls().done() && !dtls().failed() && int(give_up - sys_os_get_ms()) > 0) {
      send_flights();
      int wait = dtls().timeout_ms();
      uint8_t buf[4096];
      int n = next_datagram(buf, sizeof(buf), wait < 0 || wait > 100 ? 100 : wait + 1);
      if (n > 0) dtls().feed(std::vector<uint8_t>(buf, buf + n));
      dtls().tick();
    }
    send_flights();
    if (!dtls().done()) return -1;
    profile_ = dtls().profile();
    std::vector<uint8_t> client, server;
    dtls().srtp_masters(&client, &server);
    srtp_session_free(&out_);
    srtp_session_free(&in_);
    EXPECT_EQ(0, srtp_session_create(&out_, client.data(), profile_, 0));
    EXPECT_EQ(0, srtp_session_create(&in_, server.data(), profile_, 1));
    return 0;
  }

  // After a rejected certificate the server ends the session with an alert.
  void wait_for_alert() {
    uint8_t buf[4096];
    for (int i = 0; i < 10 && !stop_ && !dtls().saw_close() && dtls().alert().empty(); i++) {
      int n = next_datagram(buf, sizeof(buf), 100);
      if (n > 0) dtls().feed(std::vector<uint8_t>(buf, buf + n));
    }
  }

  // ---- after the handshake ----

  void send_rtp_now(uint32_t ssrc, int pt, int payload_len) {
    uint8_t pkt[1500] = {0x80, uint8_t(pt & 0x7F)};
    pkt[2] = uint8_t(seq_ >> 8);
    pkt[3] = uint8_t(seq_);
    seq_++;
    for (int i = 0; i < 4; i++) pkt[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    memset(pkt + 12, 0x33, size_t(payload_len));
    int n = srtp_session_protect_rtp(out_, pkt, 12 + payload_len, sizeof(pkt));
    if (n > 0) udp_socket_sendto(out(), &pc_addr_, pkt, n);
  }

  void send_sctp_now(const std::string& text) {
    uint8_t p[512] = {};
    auto be16 = [](uint8_t* d, uint16_t v) { d[0] = uint8_t(v >> 8), d[1] = uint8_t(v); };
    auto be32 = [](uint8_t* d, uint32_t v) { for (int i = 0; i < 4; i++) d[i] = uint8_t(v >> (24 - 8 * i)); };
    be16(p, 5000);
    be16(p + 2, 5000);
    be32(p + 4, 0x12345678);
    uint8_t* c = p + 12;
    int chunk = 16 + int(text.size());
    c[0] = 0;     // DATA
    c[1] = 0x03;  // begin and end
    be16(c + 2, uint16_t(chunk));
    be32(c + 4, 77);  // TSN
    be32(c + 12, 51);  // WebRTC string
    memcpy(c + 16, text.data(), text.size());
    int len = 12 + ((chunk + 3) & ~3);
    uint32_t crc = sctp_crc32c(0, p, size_t(len));
    for (int i = 0; i < 4; i++) p[8 + i] = uint8_t(crc >> (8 * i));  // little-endian on the wire
    dtls().write(std::string(reinterpret_cast<char*>(p), size_t(len)));
    send_flights();
  }

  static void put32(uint8_t* d, uint32_t v) {
    for (int i = 0; i < 4; i++) d[i] = uint8_t(v >> (24 - 8 * i));
  }

  // Sends an RTCP compound packet (SRTCP) of the given plain bytes.
  void send_rtcp(std::vector<uint8_t> pkt) {
    pkt.resize(pkt.size() + SRTP_TRAILER_ROOM);
    int n = srtp_session_protect_rtcp(out_, pkt.data(), int(pkt.size()) - SRTP_TRAILER_ROOM, int(pkt.size()));
    if (n > 0) udp_socket_sendto(out(), &pc_addr_, pkt.data(), n);
  }

  void send_bye_now(uint32_t ssrc) {
    std::vector<uint8_t> pkt(16, 0);
    pkt[0] = 0x80;  // empty receiver report first, as a compound packet must start
    pkt[1] = 201;
    pkt[3] = 1;
    put32(&pkt[4], kBrowserAudioSsrc);
    pkt[8] = 0x81;  // BYE with one source
    pkt[9] = 203;
    pkt[11] = 1;
    put32(&pkt[12], ssrc);
    send_rtcp(pkt);
  }

  void send_rr_now(uint32_t about, int32_t lost) {
    std::vector<uint8_t> pkt(32, 0);
    pkt[0] = 0x81;
    pkt[1] = 201;
    pkt[3] = 7;
    put32(&pkt[4], kBrowserAudioSsrc);
    uint8_t* b = &pkt[8];
    put32(b, about);
    uint32_t l = uint32_t(lost) & 0xFFFFFF;
    b[5] = uint8_t(l >> 16), b[6] = uint8_t(l >> 8), b[7] = uint8_t(l);
    std::lock_guard<std::mutex> lock(mu_);
    if (last_sr_middle_) {
      put32(b + 16, last_sr_middle_);
      put32(b + 20, uint32_t((sys_os_get_us() - last_sr_at_us_) * 65536 / 1000000));
    }
    send_rtcp(pkt);
  }

  void on_media(uint8_t* buf, int n) {
    std::lock_guard<std::mutex> l(mu_);
    if (buf[0] >= 20 && buf[0] <= 63) {
      rx_.dtls++;
      return;
    }
    bool rtcp = buf[1] >= 200 && buf[1] <= 204;
    if (rx_.rtp == 0 && rx_.rtcp_sr == 0) rx_.first_was_sr = rtcp && buf[1] == 200;
    if (rtcp) {
      if (srtp_session_unprotect_rtcp(in_, buf, n) > 0 && buf[1] == 200) {
        rx_.rtcp_sr++;
        // Middle 32 bits of the report's NTP time: what LSR echoes.
        last_sr_middle_ = (uint32_t(buf[10]) << 24) | (uint32_t(buf[11]) << 16) | (uint32_t(buf[12]) << 8) | buf[13];
        last_sr_at_us_ = sys_os_get_us();
      }
      return;
    }
    int len = srtp_session_unprotect_rtp(in_, buf, n);
    if (len <= 0) return;
    rx_.rtp++;
    rx_.rtp_packets.emplace_back(buf, buf + len);
  }

  UDP_SOCKET sock_ = {};
  UDP_SOCKET sock2_ = {};
  std::atomic<UDP_SOCKET*> active_{&sock_};
  int flights_sent_ = 0;
  std::atomic<int> to_first_after_{0}, to_second_{0};
  TRANSPORT_ADDR self_ = {};
  TRANSPORT_ADDR pc_addr_ = {};
  std::string pc_ufrag_, pc_pwd_;
  std::atomic<bool> got_check_{false};
  std::atomic<bool> secured_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_done_{0};
  std::atomic<int> attempts_{0};
  uint32_t last_consent_ms_ = 0;
  uint32_t last_sr_middle_ = 0;  // under mu_
  uint64_t last_sr_at_us_ = 0;
  uint16_t seq_ = 100;

  DtlsTestClient dtls_[2];  // one per certificate
  int cert_ = kCertRight;
  std::atomic<uint16_t> profile_{0};
  srtp_t out_ = nullptr;
  srtp_t in_ = nullptr;

  // Guards jobs_ and rx_. It is not recursive, so code that holds it must not call post() or
  // received().
  std::mutex mu_;
  std::vector<std::function<void()>> jobs_;
  Received rx_;
  std::thread thread_;
};
