// The peer connection's state machine as the network thread drives it, with
// a fake clock: datagrams handed in by the test (from a browser's socket on
// loopback, which reads what the peer connection sends), timers fired when
// the test says the time has come. Check retransmissions and time-outs, the
// wait for a first pair, consent, datagrams before the answer, names that
// wait for their lookup, and a DTLS handshake through it all.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/webrtc/dtls_test_client.h"
#include "tests/unit/webrtc/ice_test_net.h"
#include "webrtc/peer_connection_internal.h"
#include "webrtc/stun_msg.h"

namespace {

const char kUfrag[] = "brws";
const char kPwd[] = "browserpassword012345678";

struct Seen {
  std::vector<PcState> states;
  std::vector<std::string> offers;
};

void on_state(PcState s, void* user) { static_cast<Seen*>(user)->states.push_back(s); }
void on_offer(const char* sdp, void* user) { static_cast<Seen*>(user)->offers.push_back(sdp); }

std::string value_of(const std::string& sdp, const std::string& key) {
  size_t p = sdp.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  return sdp.substr(p, sdp.find_first_of("\r\n", p) - p);
}

class PcMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ice_test_enter_netns() < 0) GTEST_SKIP() << "needs a private network namespace";
    udp_socket_open(&browser_);
    udp_socket_bind(&browser_, 0);
    transport_addr_set(&browser_addr_, "127.0.0.1", browser_.local.port);
    PC_CONFIG c;
    memset(&c, 0, sizeof(c));
    c.audio_codec = 1;
    c.audio_payload_type = 8;
    c.audio_ssrc = 0x2345;
    c.audio_sample_rate = 8000;
    c.audio_channels = 1;
    c.video_codec = 1;
    c.video_payload_type = 96;
    c.video_ssrc = 0x1234;
    c.user_data = &seen_;
    pc_ = pc_create_detached(&c, on_offer, on_state);
    ASSERT_NE(nullptr, pc_);
    pc_machine_start(pc_, nullptr, nullptr, now_);
    ASSERT_EQ(1u, seen_.offers.size());
    transport_addr_set(&pc_addr_, "127.0.0.1", ice_agent_port(&pc_->agent));
  }
  void TearDown() override {
    if (pc_) pc_release(pc_);
    udp_socket_close(&browser_);
  }

  std::string answer(bool with_candidate, const std::string& address = "127.0.0.1") {
    std::string a = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:" + std::string(kUfrag) +
                    "\r\na=ice-pwd:" + kPwd + "\r\na=fingerprint:sha-256 " + dtls_.fingerprint() +
                    "\r\na=setup:active\r\n";
    if (with_candidate)
      a += "a=candidate:1 1 udp 2122260223 " + address + " " + std::to_string(browser_addr_.port) + " typ host\r\n";
    return a;
  }
  void apply(const std::string& sdp) { pc_machine_answer(pc_, sdp.c_str(), now_); }

  // The fake clock moves on; the timer fires when its work is due.
  void advance_to(uint64_t t) {
    now_ = t;
    if (pc_machine_due(pc_, now_) <= now_) pc_machine_timer(pc_, now_);
  }
  // The next datagram the peer connection sent the browser (STUN parsed
  // into msg when it is STUN); empty when none came within ms.
  std::vector<uint8_t> sent(STUN_MSG* msg = nullptr, int ms = 200) {
    pollfd p = {browser_.fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    uint8_t buf[2048];
    int n = udp_socket_recvfrom(&browser_, nullptr, buf, sizeof(buf));
    if (n <= 0) return {};
    if (msg && stun_is_message(buf, size_t(n)) && n <= STUN_MAX_SIZE) {
      memcpy(msg->bytes, buf, size_t(n));
      msg->length = uint64_t(n);
      stun_msg_parse(msg);
    }
    return std::vector<uint8_t>(buf, buf + n);
  }
  void from_browser(std::vector<uint8_t> d) {
    pc_machine_datagram(pc_, d.data(), int(d.size()), &browser_addr_, &pc_addr_, now_);
  }
  std::vector<uint8_t> success_for(const STUN_MSG& req) {
    STUN_MSG r;
    stun_msg_init(&r, STUN_BINDING_SUCCESS, stun_msg_tid(req.bytes));
    stun_msg_add_address(&r, STUN_ATTR_XOR_MAPPED_ADDRESS, &pc_addr_, true);
    stun_msg_finish(&r, STUN_CREDENTIAL_SHORT_TERM, kPwd, strlen(kPwd));
    return std::vector<uint8_t>(r.bytes, r.bytes + r.length);
  }
  // The browser's own check (or consent request) with our credentials.
  std::vector<uint8_t> request() {
    std::string offer = seen_.offers[0];
    std::string user = value_of(offer, "a=ice-ufrag:") + ":" + kUfrag;
    std::string pwd = value_of(offer, "a=ice-pwd:");
    uint8_t tid[STUN_TID_SIZE];
    stun_new_transaction_id(tid);
    STUN_MSG m;
    stun_msg_init(&m, STUN_BINDING_REQUEST, tid);
    stun_msg_add_attr(&m, STUN_ATTR_USERNAME, user.data(), user.size());
    stun_msg_add_u32(&m, STUN_ATTR_PRIORITY, 1845501695u);
    stun_msg_finish(&m, STUN_CREDENTIAL_SHORT_TERM, pwd.c_str(), pwd.size());
    return std::vector<uint8_t>(m.bytes, m.bytes + m.length);
  }
  // Answer, our check answered: connected.
  void connect() {
    apply(answer(true));
    STUN_MSG req;
    ASSERT_FALSE(sent(&req).empty());
    from_browser(success_for(req));
    ASSERT_EQ(PcState::Connected, pc_get_state(pc_));
  }
  // The DTLS handshake with the in-process client, datagrams moved by hand.
  void handshake() {
    DtlsTestClient::Options o;
    ASSERT_TRUE(dtls_.start(o));
    for (int round = 0; round < 20 && !dtls_.done(); round++) {
      for (const auto& d : dtls_.take()) from_browser(d);
      for (std::vector<uint8_t> d; !(d = sent(nullptr, 50)).empty();) {
        if (d[0] >= 20 && d[0] <= 63) dtls_.feed(d);
      }
    }
    for (const auto& d : dtls_.take()) from_browser(d);
    ASSERT_TRUE(dtls_.done());
  }

  Seen seen_;
  PEER_CONNECTION* pc_ = nullptr;
  UDP_SOCKET browser_ = {};
  TRANSPORT_ADDR browser_addr_ = {};
  TRANSPORT_ADDR pc_addr_ = {};
  DtlsTestClient dtls_;
  uint64_t now_ = 100000;
};

TEST_F(PcMachine, ChecksAreRetransmittedEverySecondAndAbandonedAfterThirty) {
  uint64_t t0 = now_;
  apply(answer(true));
  EXPECT_EQ((std::vector<PcState>{PcState::New, PcState::Checking}), seen_.states);
  STUN_MSG first, again;
  ASSERT_FALSE(sent(&first).empty()) << "the first check goes with the answer";
  EXPECT_EQ(t0 + ICE_CHECK_RESEND_MS, pc_machine_due(pc_, now_));
  advance_to(t0 + ICE_CHECK_RESEND_MS - 1);
  EXPECT_TRUE(sent(nullptr, 50).empty()) << "not before its second";
  advance_to(t0 + ICE_CHECK_RESEND_MS);
  ASSERT_FALSE(sent(&again).empty());
  EXPECT_EQ(0, memcmp(stun_msg_tid(first.bytes), stun_msg_tid(again.bytes), STUN_TID_SIZE));
  for (uint64_t t = t0 + 2 * ICE_CHECK_RESEND_MS; t <= t0 + ICE_PAIR_TIMEOUT_MS; t += ICE_CHECK_RESEND_MS) {
    advance_to(t);
    while (!sent(nullptr, 0).empty()) {
    }
  }
  EXPECT_EQ(PcState::Checking, pc_get_state(pc_));
  advance_to(t0 + ICE_PAIR_TIMEOUT_MS + 1);
  EXPECT_EQ(PcState::Failed, pc_get_state(pc_)) << "the only pair failed";
  EXPECT_EQ(NET_TIMER_NEVER, pc_machine_due(pc_, now_));
}

TEST_F(PcMachine, AnAnswerWithoutCandidatesWaitsFiveSecondsForOne) {
  uint64_t t0 = now_;
  apply(answer(false));
  EXPECT_EQ(t0 + ICE_NO_PAIR_WAIT_MS, pc_machine_due(pc_, now_));
  advance_to(t0 + ICE_NO_PAIR_WAIT_MS - 1);
  EXPECT_EQ(PcState::Checking, pc_get_state(pc_));
  advance_to(t0 + ICE_NO_PAIR_WAIT_MS);
  EXPECT_EQ(PcState::Failed, pc_get_state(pc_));
  EXPECT_EQ((std::vector<PcState>{PcState::New, PcState::Checking, PcState::Failed}), seen_.states);
}

// The browser's check comes before its answer reaches us: it is held, then
// answered with the answer, and our check goes to the pair it found.
TEST_F(PcMachine, DatagramsBeforeTheAnswerWaitForIt) {
  from_browser(request());
  EXPECT_TRUE(sent(nullptr, 50).empty()) << "nothing answered before the answer";
  apply(answer(false));
  STUN_MSG resp, check;
  ASSERT_FALSE(sent(&resp).empty());
  EXPECT_EQ(STUN_CLASS_SUCCESS, resp.msg_class);
  ASSERT_FALSE(sent(&check).empty());
  EXPECT_EQ(STUN_CLASS_REQUEST, check.msg_class) << "a check on the peer-reflexive pair";
  ASSERT_EQ(1, pc_->agent.remote_count);
  EXPECT_EQ(ICE_CAND_PRFLX, pc_->agent.remote[0].type);
  from_browser(success_for(check));
  EXPECT_EQ(PcState::Connected, pc_get_state(pc_));
}

// A candidate named by a ".local" name waits for its lookup; what the
// lookup finds is paired and checked.
TEST_F(PcMachine, NamedCandidateJoinsWhenItsLookupAnswers) {
  apply(answer(true, "6b3c7c66-1111-2222-3333-444455556666.local"));
  EXPECT_EQ(0, pc_->agent.pair_count);
  char name[ICE_NAME_SIZE];
  uint64_t deadline = 0;
  ASSERT_TRUE(ice_take_lookup(&pc_->agent, name, &deadline));
  EXPECT_STREQ("6b3c7c66-1111-2222-3333-444455556666.local", name);
  EXPECT_EQ(now_ + ICE_MDNS_BUDGET_MS, deadline);
  EXPECT_FALSE(ice_take_lookup(&pc_->agent, name, &deadline)) << "asked once";
  now_ += 300;
  TRANSPORT_ADDR found;
  transport_addr_set(&found, "127.0.0.1", 0);
  pc_machine_resolved(pc_, name, &found, now_);
  ASSERT_EQ(1, pc_->agent.pair_count);
  EXPECT_EQ(browser_addr_.port, pc_->agent.pairs[0].remote.addr.port);
  STUN_MSG check;
  ASSERT_FALSE(sent(&check).empty());
  EXPECT_EQ(STUN_CLASS_REQUEST, check.msg_class);
}

// Connected, the handshake, then consent: a request every few seconds keeps
// the peer connection completed; ten seconds without one disconnect it.
TEST_F(PcMachine, HandshakeThenConsentRunsOutAfterTenSeconds) {
  connect();
  handshake();
  ASSERT_EQ(PcState::Completed, pc_get_state(pc_));
  EXPECT_TRUE(pc_can_send(pc_));
  uint64_t nominated = now_;
  EXPECT_EQ(nominated + ICE_CONSENT_TIMEOUT_MS + 1, pc_machine_due(pc_, now_));
  now_ = nominated + 6000;
  from_browser(request());
  STUN_MSG resp;
  ASSERT_FALSE(sent(&resp).empty());
  EXPECT_EQ(STUN_CLASS_SUCCESS, resp.msg_class);
  advance_to(nominated + ICE_CONSENT_TIMEOUT_MS + 1);
  EXPECT_EQ(PcState::Completed, pc_get_state(pc_)) << "refreshed at 6 s";
  advance_to(nominated + 6000 + ICE_CONSENT_TIMEOUT_MS);
  EXPECT_EQ(PcState::Completed, pc_get_state(pc_));
  advance_to(nominated + 6000 + ICE_CONSENT_TIMEOUT_MS + 1);
  EXPECT_EQ(PcState::Disconnected, pc_get_state(pc_));
  EXPECT_EQ((std::vector<PcState>{PcState::New, PcState::Checking, PcState::Connected, PcState::Completed,
                                  PcState::Disconnected}),
            seen_.states);
  // Nothing more happens to it.
  from_browser(request());
  EXPECT_TRUE(sent(nullptr, 50).empty());
  EXPECT_EQ(NET_TIMER_NEVER, pc_machine_due(pc_, now_));
}

}  // namespace
