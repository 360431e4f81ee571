// Connectivity checks, answering Binding requests, consent and the data
// path: against a small scripted STUN peer on loopback and between two
// agents.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/webrtc/ice_test_net.h"
#include "tests/unit/webrtc/ice_test_driver.h"
#include "webrtc/ice_agent.h"

namespace {

// The two ends' short-term credentials. A message is keyed with the password of the side that
// answers, and USERNAME reads "receiver:sender": the agent sends "brws:loca" under kPeerPwd, the
// peer sends "loca:brws" under kLocalPwd. The lengths keep to ICE's minimum of 4 characters for a
// ufrag and 22 for a password.
const char kPeerUfrag[] = "brws";
const char kPeerPwd[] = "browserpassword012345678";
const char kLocalUfrag[] = "loca";
const char kLocalPwd[] = "localpassword0123456789x";

// Reads a 16-bit field in network byte order: bytes 0x01 0x11 give 0x0111.
uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Attribute types of a message in wire order.
std::vector<uint16_t> attribute_types(const STUN_MSG& m) {
  std::vector<uint16_t> types;
  size_t pos = STUN_HEADER_SIZE;
  // Stops when fewer than the 4 bytes of an attribute header (type and length) are left.
  while (pos + 4 <= m.length) {
    types.push_back(be16(m.bytes + pos));
    // The length field counts the value without its padding, but the next attribute starts on a
    // 4-byte boundary. The 9 bytes of "loca:brws" round up to 12, so pos moves on by 4 + 12 = 16.
    pos += 4 + ((be16(m.bytes + pos + 2) + 3u) & ~3u);
  }
  return types;
}

// Value of the first attribute of a type, or empty.
std::string attribute_value(const STUN_MSG& m, uint16_t type) {
  size_t pos = STUN_HEADER_SIZE;
  while (pos + 4 <= m.length) {
    uint16_t len = be16(m.bytes + pos + 2);
    // The returned value has the unpadded length, so tests can compare its size with the
    // attribute's defined size.
    if (be16(m.bytes + pos) == type) return std::string((const char*)m.bytes + pos + 4, len);
    pos += 4 + ((len + 3u) & ~3u);
  }
  // An attribute that is present with length 0 gives the same result, so callers check for an
  // expected size.
  return "";
}

// Binds to port 0 so the kernel picks a port, notes the number and closes the socket again. The
// port must be free afterwards: the agent binds it itself, or a test uses it as a candidate that
// nobody answers.
uint16_t free_udp_port() {
  UDP_SOCKET s = {};
  udp_socket_open(&s);
  udp_socket_bind(&s, 0);
  uint16_t port = s.local.port;
  udp_socket_close(&s);
  return port;
}

// The browser's side, scripted: one UDP socket on 127.0.0.1.
class FakePeer {
 public:
  FakePeer() {
    udp_socket_open(&sock_);
    udp_socket_set_timeout(&sock_, 2, 0);
    // Port 0 again: the real number is known only after the bind, so addr_ has to be filled in
    // after it.
    udp_socket_bind(&sock_, 0);
    transport_addr_set(&addr_, "127.0.0.1", sock_.local.port);
  }
  ~FakePeer() { udp_socket_close(&sock_); }
  const TRANSPORT_ADDR& addr() const { return addr_; }
  UDP_SOCKET* sock() { return &sock_; }

  // Next datagram as a parsed STUN message; false when nothing came.
  bool recv(STUN_MSG* msg, TRANSPORT_ADDR* from = nullptr, int timeout_ms = 2000) {
    // Splits milliseconds into seconds and microseconds: 300 becomes 0 s and 300000 us, 2000
    // becomes 2 s and 0 us. The setting stays on the socket until the next change.
    udp_socket_set_timeout(&sock_, timeout_ms / 1000, (timeout_ms % 1000) * 1000);
    // Tests reuse one STUN_MSG for several receives; clearing it keeps fields of an earlier
    // message from passing for this one's.
    memset(msg, 0, sizeof(*msg));
    TRANSPORT_ADDR sender = {};
    int n = udp_socket_recvfrom(&sock_, &sender, msg->bytes, sizeof(msg->bytes));
    // Covers a timeout, a socket error and an empty datagram alike; msg then stays without a
    // length.
    if (n <= 0) return false;
    // Set before parsing, so the sender is known even when the datagram turns out not to be STUN.
    if (from) *from = sender;
    // The parser gets nothing but msg, so the length must be in place before the call. A datagram
    // that fails to parse is used up all the same; read data with recv_raw instead.
    msg->length = (uint64_t)n;
    return stun_msg_parse(msg) == 0;
  }
  // For datagrams that are not STUN. Sets the 2 s timeout anew because recv may have left a
  // shorter one on the socket.
  int recv_raw(uint8_t* buf, int size) {
    udp_socket_set_timeout(&sock_, 2, 0);
    return udp_socket_recvfrom(&sock_, nullptr, buf, size);
  }

  // Answers req as the browser would. The address in "to" serves twice, as the destination and as
  // the mapped address, since a STUN response reports where the request came from. A different pwd
  // makes a response whose integrity check fails.
  void reply_success(const STUN_MSG& req, const TRANSPORT_ADDR& to, const char* pwd = kPeerPwd) {
    STUN_MSG resp;
    // Echoing the request's transaction ID is what ties the response to the check; a copy of req
    // with a changed ID gives a response to nothing.
    stun_msg_init(&resp, STUN_BINDING_SUCCESS, stun_msg_tid(req.bytes));
    stun_msg_add_address(&resp, STUN_ATTR_XOR_MAPPED_ADDRESS, &to, true);
    // Comes last because MESSAGE-INTEGRITY covers the attributes in front of it; one added later
    // would not be protected.
    stun_msg_finish(&resp, STUN_CREDENTIAL_SHORT_TERM, pwd, strlen(pwd));
    send(resp, to);
  }
  void reply_error(const STUN_MSG& req, const TRANSPORT_ADDR& to) {
    STUN_MSG resp;
    // Type of a Binding error response: method 0x001 with both class bits (0x0110) set.
    stun_msg_init(&resp, 0x0111, stun_msg_tid(req.bytes));
    // ERROR-CODE value: two reserved bytes, the hundreds digit, the remainder, then the reason
    // text. 4 and 87 make 487, Role Conflict.
    const uint8_t code[] = {0, 0, 4, 87, 'R', 'o', 'l', 'e'};
    stun_msg_add_attr(&resp, STUN_ATTR_ERROR_CODE, code, sizeof(code));
    stun_msg_finish(&resp, STUN_CREDENTIAL_SHORT_TERM, kPeerPwd, strlen(kPeerPwd));
    send(resp, to);
  }
  // A Binding request as the browser sends it; returns its transaction ID.
  std::string send_request(const TRANSPORT_ADDR& to, const char* pwd = kLocalPwd,
                           const char* username = "loca:brws") {
    uint8_t tid[STUN_TID_SIZE];
    stun_new_transaction_id(tid);
    STUN_MSG req;
    stun_msg_init(&req, STUN_BINDING_REQUEST, tid);
    stun_msg_add_attr(&req, STUN_ATTR_USERNAME, username, strlen(username));
    // The peer-reflexive test expects this number back as the priority of the candidate learnt
    // from the request.
    stun_msg_add_u32(&req, STUN_ATTR_PRIORITY, 1845501695u);
    // The browser takes the controlled role, the counterpart of the ICE-CONTROLLING the agent
    // sends; 42 is an arbitrary tie-breaker.
    stun_msg_add_u64(&req, STUN_ATTR_ICE_CONTROLLED, 42);
    // Keyed with the agent's password by default, because the receiver of a request checks it with
    // its own.
    stun_msg_finish(&req, STUN_CREDENTIAL_SHORT_TERM, pwd, strlen(pwd));
    send(req, to);
    // Built with an explicit size: the ID is binary and may contain zero bytes.
    return std::string((const char*)tid, STUN_TID_SIZE);
  }
  void send(const STUN_MSG& m, const TRANSPORT_ADDR& to) { udp_socket_sendto(&sock_, &to, m.bytes, (int)m.length); }
  void send_raw(const std::string& data, const TRANSPORT_ADDR& to) {
    udp_socket_sendto(&sock_, &to, (const uint8_t*)data.data(), (int)data.size());
  }

 private:
  UDP_SOCKET sock_ = {};
  TRANSPORT_ADDR addr_ = {};
};

// One agent with a single hand-made host candidate on loopback, facing a FakePeer. Nothing runs in
// the background: the agent acts when a test calls ice_test_step or ice_test_recv, so the order of
// the calls in a test is the order of events. Timeouts are tested by moving the agent's timestamps
// back instead of sleeping.
class IceCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, so peer_ and agent_ stay null. The test body does not
    // run, but TearDown does.
    if (ice_test_enter_netns() < 0) GTEST_SKIP() << "needs a private network namespace";
    peer_.reset(new FakePeer);
    agent_.reset(new ICE_AGENT);
    // A plain new leaves the members of ICE_AGENT indeterminate, so the memory is cleared before
    // the reset works on it.
    memset(agent_.get(), 0, sizeof(ICE_AGENT));
    ice_agent_reset(agent_.get());
    // Fixed credentials, written after the reset, so that the peer can sign its requests with
    // kLocalPwd.
    snprintf(agent_->local_ufrag, sizeof(agent_->local_ufrag), "%s", kLocalUfrag);
    snprintf(agent_->local_pwd, sizeof(agent_->local_pwd), "%s", kLocalPwd);
    local_port_ = free_udp_port();
    ICE_CANDIDATE* c = &agent_->local[0];
    c->foundation = 1;
    c->component = 1;
    c->type = ICE_CAND_HOST;
    // ICE's priority formula: type preference 126 for host (0x7E) in the top byte, the port in
    // place of the local preference, and 256 minus component 1 in the low byte. Port 40000 gives
    // 2113929216 + 10240000 + 255 = 2124169471. A port has 16 bits, so it can't spill into the top
    // byte.
    c->priority = 0x7E000000u + local_port_ * 256u + 255u;
    transport_addr_set(&c->addr, "127.0.0.1", local_port_);
    agent_->local_count = 1;
    // Where the peer sends to. It is a separate copy: a test that changes the candidate's address
    // must use its own destination.
    transport_addr_set(&local_addr_, "127.0.0.1", local_port_);
  }
  void TearDown() override {
    // The agent is null when SetUp skipped the test.
    if (agent_) ice_agent_close(agent_.get());
  }

  // Answer naming the fake peer (and optionally more ports before or after).
  void set_answer(const std::vector<uint16_t>& ports_before = {}, const std::vector<uint16_t>& ports_after = {}) {
    std::string sdp = std::string("a=ice-ufrag:") + kPeerUfrag + "\r\na=ice-pwd:" + kPeerPwd + "\r\n";
    // The extra candidates have the same priority as the peer's own, so the tests that look at
    // pairs[0] and pairs[1] rely on the order of the lines in the answer.
    auto line = [](uint16_t port) {
      return "a=candidate:9 1 udp 2122260223 127.0.0.1 " + std::to_string(port) + " typ host\r\n";
    };
    for (uint16_t p : ports_before) sdp += line(p);
    sdp += "a=candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(peer_->addr().port) + " typ host\r\n";
    for (uint16_t p : ports_after) sdp += line(p);
    // A fatal assertion in a helper leaves the helper, not the test; the test then goes on with an
    // agent that has no usable answer.
    ASSERT_GT(ice_test_answer(agent_.get(), sdp.c_str()), 0);
  }

  // Steps until the peer has a check request in hand.
  bool next_request(STUN_MSG* req, int max_steps = 3) {
    // Each round steps the agent once and then gives the peer 300 ms to read one datagram.
    // Messages that are not requests, such as answers to the peer's own checks, are read and
    // dropped, which costs a round.
    for (int i = 0; i < max_steps; i++) {
      EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
      if (peer_->recv(req, nullptr, 300) && req->msg_class == STUN_CLASS_REQUEST) return true;
    }
    return false;
  }

  // Runs the check on the fake peer to the end.
  void connect() {
    // A single answered request is enough to connect, since the agent's checks carry
    // USE-CANDIDATE. On return the peer's socket has had its check read, so the next thing it
    // receives belongs to the test.
    set_answer();
    STUN_MSG req;
    ASSERT_TRUE(next_request(&req));
    peer_->reply_success(req, local_addr_);
    ASSERT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
  }

  std::unique_ptr<FakePeer> peer_;
  std::unique_ptr<ICE_AGENT> agent_;
  uint16_t local_port_ = 0;
  TRANSPORT_ADDR local_addr_ = {};
};

TEST_F(IceCheck, BindingRequestCarriesTheControllingAttributes) {
  set_answer();
  LogCapture log(0);
  STUN_MSG req;
  TRANSPORT_ADDR from;
  // One step opens the socket if need be and sends the first check; the answer is left out, so the
  // pair stays in Sent.
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  ASSERT_TRUE(peer_->recv(&req, &from));
  EXPECT_EQ(local_port_, from.port);  // sent from the local candidate's port
  EXPECT_EQ(STUN_CLASS_REQUEST, req.msg_class);
  EXPECT_EQ(STUN_METHOD_BINDING, req.method);
  // USE-CANDIDATE in the very first check means the agent nominates without a second round. STUN
  // requires MESSAGE-INTEGRITY to follow the attributes it covers and FINGERPRINT to be last.
  std::vector<uint16_t> order = {STUN_ATTR_USERNAME, STUN_ATTR_PRIORITY, STUN_ATTR_USE_CANDIDATE,
                                 STUN_ATTR_ICE_CONTROLLING, STUN_ATTR_MESSAGE_INTEGRITY, STUN_ATTR_FINGERPRINT};
  EXPECT_EQ(order, attribute_types(req));
  EXPECT_STREQ("brws:loca", req.username);
  std::string priority = attribute_value(req, STUN_ATTR_PRIORITY);
  ASSERT_EQ(4u, priority.size());
  // The casts through uint8_t matter: where char is signed, a byte of 0x80 or more would be
  // sign-extended and spoil the higher bits.
  uint32_t value = (uint32_t)(uint8_t)priority[0] << 24 | (uint32_t)(uint8_t)priority[1] << 16 |
                   (uint32_t)(uint8_t)priority[2] << 8 | (uint8_t)priority[3];
  // The attribute holds 32 bits, so it is compared with the pair's priority cut to its low 32
  // bits.
  EXPECT_EQ((uint32_t)agent_->pairs[0].priority, value);
  EXPECT_EQ(8u, attribute_value(req, STUN_ATTR_ICE_CONTROLLING).size());
  // The peer checks the request with its own password, the one the agent learnt from the answer.
  EXPECT_EQ(0, stun_msg_validate(req.bytes, (size_t)req.length, kPeerPwd));
  EXPECT_EQ(IcePairState::Sent, agent_->pairs[0].state);
  char expected[96];
  snprintf(expected, sizeof(expected), "send binding request to remote ip: 127.0.0.1, port: %d\r\n",
           peer_->addr().port);
  EXPECT_TRUE(log.contains(expected));
}

TEST_F(IceCheck, ValidSuccessResponseNominatesThePair) {
  connect();
  // The pair must be recorded as nominated and its remote address must be what ice_remote_addr
  // hands to the senders.
  EXPECT_EQ(1u, agent_->nominated);
  EXPECT_EQ(IcePairState::Succeeded, agent_->nominated_pair.state);
  EXPECT_TRUE(transport_addr_equal(&agent_->nominated_pair.remote.addr, &peer_->addr()));
  ASSERT_NE(nullptr, ice_remote_addr(agent_.get()));
  EXPECT_TRUE(transport_addr_equal(ice_remote_addr(agent_.get()), &peer_->addr()));
}

TEST_F(IceCheck, ResponsesThatDoNotBelongAreIgnored) {
  set_answer();
  STUN_MSG req;
  ASSERT_TRUE(next_request(&req));
  // Wrong password, wrong transaction ID, wrong sender.
  peer_->reply_success(req, local_addr_, "not the password");
  STUN_MSG other = req;
  // Byte 8 is the first of the transaction ID: type and length take bytes 0 to 3, the magic cookie
  // 4 to 7. The peer copies the ID from here, so its response is well signed but matches no check.
  other.bytes[8] ^= 0xff;
  peer_->reply_success(other, local_addr_);
  FakePeer stranger;
  // Right password and right transaction ID; just the source port differs from that of the pair.
  stranger.reply_success(req, local_addr_);
  // Three steps leave room for the three datagrams to be read.
  for (int i = 0; i < 3; i++) EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  // Still Sent, not Failed: a response that doesn't belong must not end the check either.
  EXPECT_EQ(IcePairState::Sent, agent_->pairs[0].state);
  EXPECT_EQ(0u, agent_->nominated);
}

TEST_F(IceCheck, ErrorResponseMakesTheAgentAskAgain) {
  set_answer();
  STUN_MSG first;
  ASSERT_TRUE(next_request(&first));
  peer_->reply_error(first, local_addr_);
  STUN_MSG second;
  ASSERT_TRUE(next_request(&second));
  // After an error response the agent starts a new transaction, unlike the retransmission of an
  // unanswered request, which keeps its ID.
  EXPECT_NE(0, memcmp(stun_msg_tid(first.bytes), stun_msg_tid(second.bytes), STUN_TID_SIZE));
  peer_->reply_success(second, local_addr_);
  EXPECT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
}

TEST_F(IceCheck, UnansweredRequestIsRetransmitted) {
  set_answer();
  STUN_MSG first;
  ASSERT_TRUE(next_request(&first));
  STUN_MSG again;
  ASSERT_TRUE(next_request(&again));
  // The same ID marks this as a retransmission, so a late response to the first copy would match
  // too.
  EXPECT_EQ(0, memcmp(stun_msg_tid(first.bytes), stun_msg_tid(again.bytes), STUN_TID_SIZE));
  peer_->reply_success(again, local_addr_);
  EXPECT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
}

TEST_F(IceCheck, SilentPairIsAbandonedAfterThirtySeconds) {
  // Nobody listens on this port once the helper has closed it, so the first pair gets no response.
  uint16_t silent = free_udp_port();
  set_answer({silent});
  // One local candidate times two remote ones; the silent one comes first.
  ASSERT_EQ(2, agent_->pair_count);
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  ASSERT_EQ(IcePairState::Sent, agent_->pairs[0].state);
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  EXPECT_EQ(IcePairState::Sent, agent_->pairs[0].state);  // still waiting within 30 s
  // Moves the start of the check back by 31 s, just past the 30 s limit, so that the next step
  // sees it expired.
  agent_->pairs[0].check_start_ms -= 31000;
  LogCapture log(0);
  STUN_MSG req;
  ASSERT_TRUE(next_request(&req));
  EXPECT_TRUE(log.contains("timeout for nominate (pair 0)\r\n"));
  EXPECT_EQ(IcePairState::Failed, agent_->pairs[0].state);
  // current_pair points into the pairs array, so comparing addresses tells which entry is being
  // checked.
  EXPECT_EQ(&agent_->pairs[1], agent_->current_pair);
  peer_->reply_success(req, local_addr_);
  EXPECT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
}

TEST_F(IceCheck, NoPairForLongOrEveryPairFailedIsAFailure) {
  EXPECT_EQ(0, ice_test_answer(agent_.get(), "a=ice-ufrag:x\r\na=ice-pwd:y\r\n"));
  // An answer without candidates may be followed by trickled ones.
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  // Makes the whole waiting time lie in the past; the next step has to give up.
  agent_->no_pair_since_ms = ice_test_now() - ICE_NO_PAIR_WAIT_MS;
  EXPECT_EQ(IceCheckResult::Failed, ice_test_step(agent_.get()));
  set_answer();
  // Here a pair exists but has failed, and the agent reports failure at once, without the waiting
  // time for trickled candidates.
  agent_->pairs[0].state = IcePairState::Failed;
  EXPECT_EQ(IceCheckResult::Failed, ice_test_step(agent_.get()));
}

TEST_F(IceCheck, TrickledCandidateAfterAnAnswerWithoutAny) {
  std::string sdp = std::string("a=ice-ufrag:") + kPeerUfrag + "\r\na=ice-pwd:" + kPeerPwd + "\r\n";
  EXPECT_EQ(0, ice_test_answer(agent_.get(), sdp.c_str()));
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  const std::string port = std::to_string(peer_->addr().port);
  // What a browser trickles: TCP and unparsable lines are not taken.
  EXPECT_EQ(-1, ice_test_candidate(agent_.get(), ("candidate:2 1 tcp 1518280447 127.0.0.1 " + port + " typ host tcptype passive").c_str()));
  // The results told apart here: -1 for a line that is not taken, 0 for one that adds nothing, 1
  // for a new pair.
  EXPECT_EQ(-1, ice_test_candidate(agent_.get(), "candidate:garbage"));
  EXPECT_EQ(-1, ice_test_candidate(agent_.get(), ""));
  // Browsers trickle the line without "a=" and with extra fields after the type; neither may stop
  // it from being taken.
  EXPECT_EQ(1, ice_test_candidate(agent_.get(), ("candidate:1 1 udp 2122260223 127.0.0.1 " + port + " typ host generation 0 ufrag x network-id 1").c_str()));
  // Differs from the line before in prefix, foundation, case of the transport and line end. It
  // counts as a duplicate because the address and port are the same.
  EXPECT_EQ(0, ice_test_candidate(agent_.get(), ("a=candidate:7 1 UDP 2122260223 127.0.0.1 " + port + " typ host\r\n").c_str()))
      << "the same address again adds nothing";
  EXPECT_EQ(1, agent_->pair_count);
  STUN_MSG req;
  ASSERT_TRUE(next_request(&req));
  peer_->reply_success(req, local_addr_);
  EXPECT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
  EXPECT_TRUE(transport_addr_equal(ice_remote_addr(agent_.get()), &peer_->addr()));
}

TEST_F(IceCheck, TrickledCandidatesAreBounded) {
  set_answer();
  // The answer already used one place, so this offers six candidates more than fit. The ports
  // differ because a repeated address would be dropped as a duplicate and not test the limit.
  for (int i = 0; i < ICE_MAX_CANDIDATES + 5; i++)
    ice_test_candidate(agent_.get(), ("candidate:3 1 udp 1 127.0.0.1 " + std::to_string(20000 + i) + " typ host").c_str());
  EXPECT_EQ(ICE_MAX_CANDIDATES, agent_->remote_count);
  // The pair table is bounded as a consequence: it holds local times remote candidates.
  EXPECT_EQ(ICE_MAX_CANDIDATES * agent_->local_count, agent_->pair_count);
}

// A port that is taken cannot be the agent's; a free one is found in the
// host range.
TEST_F(IceCheck, PortThatIsTakenIsRefusedAndAFreeOneFound) {
  UDP_SOCKET holder = {};
  ASSERT_EQ(0, udp_socket_open(&holder));
  ASSERT_EQ(0, udp_socket_bind(&holder, local_port_));
  // The refused open must leave no port behind, and the same agent must still be able to open
  // another one.
  EXPECT_EQ(-1, ice_agent_open(agent_.get(), local_port_));
  EXPECT_EQ(0, ice_agent_port(agent_.get()));
  // Port 0 asks the agent to pick one itself, and it has to stay between ICE_HOST_PORT_MIN and
  // ICE_HOST_PORT_MAX.
  ASSERT_EQ(0, ice_agent_open(agent_.get(), 0));
  EXPECT_GE(ice_agent_port(agent_.get()), ICE_HOST_PORT_MIN);
  EXPECT_LE(ice_agent_port(agent_.get()), ICE_HOST_PORT_MAX);
  udp_socket_close(&holder);
}

TEST_F(IceCheck, AnswersTheBrowsersBindingRequest) {
  connect();
  // Zero stands for no consent yet, so a nonzero value at the end can come only from this request.
  agent_->last_consent_ms = 0;
  std::string tid = peer_->send_request(local_addr_);
  uint8_t buf[1500];
  // A STUN message is dealt with inside the receive; 0 tells the caller that there is no data for
  // it.
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  STUN_MSG resp;
  ASSERT_TRUE(peer_->recv(&resp));
  EXPECT_EQ(STUN_CLASS_SUCCESS, resp.msg_class);
  EXPECT_EQ(STUN_METHOD_BINDING, resp.method);
  EXPECT_EQ(tid, std::string((const char*)stun_msg_tid(resp.bytes), STUN_TID_SIZE));
  EXPECT_EQ(0, memcmp(agent_->request_tid, tid.data(), STUN_TID_SIZE));
  // A response is signed with the same password as its request, here the agent's own, whereas the
  // agent's checks use the peer's.
  EXPECT_EQ(0, stun_msg_validate(resp.bytes, (size_t)resp.length, kLocalPwd));
  std::vector<uint16_t> order = {STUN_ATTR_MAPPED_ADDRESS, STUN_ATTR_XOR_MAPPED_ADDRESS, STUN_ATTR_USERNAME,
                                 STUN_ATTR_MESSAGE_INTEGRITY, STUN_ATTR_FINGERPRINT};
  EXPECT_EQ(order, attribute_types(resp));
  EXPECT_STREQ("loca:brws", resp.username);
  EXPECT_EQ(peer_->addr().port, resp.mapped_addr.port);
  EXPECT_EQ(peer_->addr().ip, resp.mapped_addr.ip);
  EXPECT_NE(0u, agent_->last_consent_ms);
}

// With two remote candidates, a request from the one not in use is answered
// to its own address (XOR-MAPPED-ADDRESS names it) and does not count as
// consent for the pair in use.
TEST_F(IceCheck, ResponseGoesToTheRequestsSource) {
  FakePeer second;
  // Named after peer_, so the pair with peer_ is the first and gets the check.
  set_answer({}, {second.addr().port});
  ASSERT_EQ(2, agent_->pair_count);
  STUN_MSG req;
  ASSERT_TRUE(next_request(&req));
  peer_->reply_success(req, local_addr_);
  ASSERT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
  ASSERT_TRUE(transport_addr_equal(ice_remote_addr(agent_.get()), &peer_->addr()));

  // Set 5 s back so that a renewal would show as a different value.
  uint32_t before = agent_->last_consent_ms = ice_test_now() - 5000;
  std::string tid = second.send_request(local_addr_);
  uint8_t buf[1500];
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  STUN_MSG resp;
  TRANSPORT_ADDR from;
  ASSERT_TRUE(second.recv(&resp, &from)) << "the response goes to the request's source";
  EXPECT_TRUE(transport_addr_equal(&from, &local_addr_));
  EXPECT_EQ(STUN_CLASS_SUCCESS, resp.msg_class);
  EXPECT_EQ(tid, std::string((const char*)stun_msg_tid(resp.bytes), STUN_TID_SIZE));
  EXPECT_EQ(0, stun_msg_validate(resp.bytes, (size_t)resp.length, kLocalPwd));
  // Both address attributes name the source; XOR-MAPPED-ADDRESS is read last.
  EXPECT_EQ(second.addr().port, resp.mapped_addr.port);
  EXPECT_EQ(second.addr().ip, resp.mapped_addr.ip);
  // Waits 300 ms on the nominated peer's socket, where a response sent to the pair in use would
  // turn up.
  EXPECT_FALSE(peer_->recv(&resp, nullptr, 300)) << "nothing goes to the pair in use";
  EXPECT_EQ(before, agent_->last_consent_ms);

  // The pair in use keeps consent with its own requests.
  peer_->send_request(local_addr_);
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  ASSERT_TRUE(peer_->recv(&resp));
  EXPECT_EQ(peer_->addr().port, resp.mapped_addr.port);
  EXPECT_NE(before, agent_->last_consent_ms);
}

// The socket is bound to the wildcard address: a request sent to another of
// the machine's addresses is answered from that address, or the browser
// drops the answer and the pair.
TEST_F(IceCheck, ResponseLeavesFromTheAddressTheRequestCameTo) {
  connect();
  TRANSPORT_ADDR other;
  transport_addr_set(&other, "127.0.0.2", local_port_);
  peer_->send_request(other);
  uint8_t buf[1500];
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  STUN_MSG resp;
  TRANSPORT_ADDR from;
  ASSERT_TRUE(peer_->recv(&resp, &from));
  EXPECT_EQ(STUN_CLASS_SUCCESS, resp.msg_class);
  // Without an explicit source the kernel would choose one by its routes, and the peer would see
  // an address it never asked.
  EXPECT_TRUE(transport_addr_equal(&from, &other));
}

// The browser checked the second pair before our first check went out: our
// check goes to the pair it found, not to the first in line.
TEST_F(IceCheck, PairTheBrowserCheckedIsCheckedFirst) {
  // A real socket rather than a free port, so that the test can show that nothing was sent to it.
  FakePeer silent;
  set_answer({silent.addr().port});
  ASSERT_EQ(2, agent_->pair_count);
  // The socket has to be open before the peer sends, or its request would be lost before the first
  // step.
  ASSERT_EQ(0, ice_test_open(agent_.get()));
  peer_->send_request(local_addr_);
  STUN_MSG msg;
  // This one step both answers the peer's request and sends the agent's own check, in that order,
  // as the two receives below show.
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  ASSERT_TRUE(peer_->recv(&msg, nullptr, 300));
  EXPECT_EQ(STUN_CLASS_SUCCESS, msg.msg_class);  // its own check answered
  ASSERT_TRUE(peer_->recv(&msg, nullptr, 300));
  EXPECT_EQ(STUN_CLASS_REQUEST, msg.msg_class);
  STUN_MSG none;
  EXPECT_FALSE(silent.recv(&none, nullptr, 100));
  peer_->reply_success(msg, local_addr_);
  ASSERT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
  EXPECT_TRUE(transport_addr_equal(ice_remote_addr(agent_.get()), &peer_->addr()));
}

// Our check waits on a candidate that never answers while the browser has
// checked another pair and sends DTLS on it: that pair is taken, with the
// DTLS flight, instead of waiting for ours to time out.
TEST_F(IceCheck, DataOnThePairTheBrowserCheckedIsTaken) {
  FakePeer silent;
  set_answer({silent.addr().port});
  STUN_MSG msg;
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  // Makes sure that the agent's check is in flight to the silent candidate before the peer joins
  // in.
  ASSERT_TRUE(silent.recv(&msg, nullptr, 300));
  EXPECT_EQ(STUN_CLASS_REQUEST, msg.msg_class);

  // Data from a peer that never checked stays out.
  peer_->send_raw("\x16" "early", local_addr_);
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  peer_->send_request(local_addr_);
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  ASSERT_TRUE(peer_->recv(&msg, nullptr, 300));
  EXPECT_EQ(STUN_CLASS_SUCCESS, msg.msg_class);
  peer_->send_raw("\x16" "hello", local_addr_);
  IceCheckResult r = IceCheckResult::Running;
  // Ends at the first result other than Running; three steps are the limit.
  for (int i = 0; i < 3 && r == IceCheckResult::Running; i++) r = ice_test_step(agent_.get());
  ASSERT_EQ(IceCheckResult::Connected, r);
  EXPECT_TRUE(transport_addr_equal(ice_remote_addr(agent_.get()), &peer_->addr()));
  uint8_t buf[1500];
  // One type byte and five letters. The datagram that settled the pair is kept for the next
  // receive, and "early" does not come before it, so it really was left out.
  ASSERT_EQ(6, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  EXPECT_EQ(0, memcmp(buf, "\x16" "hello", 6));
}

// After our nomination the browser may still say hello on a pair it checked
// itself: during the handshake the agent follows it there (and says so);
// once the handshake is done, data stays with the nominated pair.
TEST_F(IceCheck, DuringTheHandshakeTheBrowsersPairIsFollowed) {
  FakePeer other;
  set_answer({}, {other.addr().port});
  STUN_MSG req;
  ASSERT_TRUE(next_request(&req));
  peer_->reply_success(req, local_addr_);
  ASSERT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
  // A valid request is what makes this pair one the browser checked; without it the data below
  // would be a stranger's.
  other.send_request(local_addr_);
  uint8_t buf[1500];
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  STUN_MSG resp;
  ASSERT_TRUE(other.recv(&resp));

  other.send_raw("\x16" "hello", local_addr_);
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf))) << "not outside the handshake";
  EXPECT_TRUE(transport_addr_equal(ice_remote_addr(agent_.get()), &peer_->addr()));
  // The same datagram that was dropped a moment ago is now accepted, so this flag alone makes the
  // difference.
  agent_->follow_peer = true;
  other.send_raw("\x16" "hello", local_addr_);
  ASSERT_EQ(6, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  // Tells the agent's user that the remote address has changed under it.
  EXPECT_TRUE(agent_->pair_switched);
  EXPECT_TRUE(transport_addr_equal(ice_remote_addr(agent_.get()), &other.addr()));
  // The nominated pair itself is replaced, not just the address for sending.
  EXPECT_TRUE(transport_addr_equal(&agent_->nominated_pair.remote.addr, &other.addr()));
}

// With DTLS done the peer connection keeps following the browser: it may
// have said hello on a pair it checked and then move to our nomination
// (or the other way round); its data then comes from there, and so does
// what we send go there.
TEST_F(IceCheck, AfterTheHandshakeTheBrowsersPairIsFollowed) {
  FakePeer other;
  set_answer({}, {other.addr().port});
  STUN_MSG req;
  ASSERT_TRUE(next_request(&req));
  peer_->reply_success(req, local_addr_);
  ASSERT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
  other.send_request(local_addr_);
  uint8_t buf[1500];
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  STUN_MSG resp;
  ASSERT_TRUE(other.recv(&resp));
  // Both peers have now checked their pair, so the agent may follow either.
  peer_->send_request(local_addr_);
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  ASSERT_TRUE(peer_->recv(&resp));
  agent_->follow_peer = true;  // as the peer connection leaves it
  // Away from the nominated pair, back to it and away again: a switch must not rule out a later
  // one. The top two bits of 0x80 are RTP's version 2.
  for (FakePeer* from : {&other, peer_.get(), &other}) {
    from->send_raw("\x80" "media", local_addr_);
    ASSERT_EQ(6, ice_test_recv(agent_.get(), buf, sizeof(buf)));
    EXPECT_TRUE(transport_addr_equal(ice_remote_addr(agent_.get()), &from->addr()));
  }
}

TEST_F(IceCheck, RequestsThatFailValidationGetNoAnswer) {
  connect();
  // An old but known time: if a rejected request renewed consent, the comparison at the end would
  // fail.
  uint32_t before = agent_->last_consent_ms = ice_test_now() - 5000;
  uint8_t buf[1500];
  // Each request breaks one thing: this one has a good USERNAME and a bad key, the next a good key
  // and a foreign USERNAME.
  peer_->send_request(local_addr_, "wrong password");
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  peer_->send_request(local_addr_, kLocalPwd, "zzzz:brws");  // someone else's ufrag
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  STUN_MSG resp;
  EXPECT_FALSE(peer_->recv(&resp, nullptr, 300));
  EXPECT_EQ(before, agent_->last_consent_ms);
}

TEST_F(IceCheck, ConsentExpiresWithoutRequests) {
  connect();
  // 11 s without a request is too long, while the 5 s further down is not.
  agent_->last_consent_ms = ice_test_now() - 11000;
  LogCapture log;
  EXPECT_EQ(1, ice_consent_expired(agent_.get(), ice_test_now()));
  EXPECT_TRUE(log.contains("binding request timeout\r\n"));
  // A request every few seconds keeps consent.
  agent_->last_consent_ms = ice_test_now() - 5000;
  EXPECT_EQ(0, ice_consent_expired(agent_.get(), ice_test_now()));
  // Expired once more, so that nothing but the request sent next can bring consent back.
  agent_->last_consent_ms = ice_test_now() - 11000;
  peer_->send_request(local_addr_);
  uint8_t buf[1500];
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  EXPECT_EQ(0, ice_consent_expired(agent_.get(), ice_test_now()));
}

TEST_F(IceCheck, DataPathOnlyWithTheSelectedPeer) {
  connect();
  uint8_t buf[1500];
  // A DTLS record header's type and version, then filler: 43 bytes in all.
  const std::string dtls = std::string("\x16\xfe\xfd", 3) + std::string(40, 'x');
  peer_->send_raw(dtls, local_addr_);
  ASSERT_EQ((int)dtls.size(), ice_test_recv(agent_.get(), buf, sizeof(buf)));
  EXPECT_EQ(dtls, std::string((const char*)buf, dtls.size()));
  EXPECT_TRUE(transport_addr_equal(&agent_->last_from, &peer_->addr()));

  FakePeer stranger;
  stranger.send_raw(dtls, local_addr_);
  // Even well-formed DTLS is dropped when its source is not the selected peer; 0 means no data.
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf)));

  const std::string rtp = std::string("\x80\x60", 2) + std::string(100, 'r');
  EXPECT_EQ((int)rtp.size(), ice_send(agent_.get(), (const uint8_t*)rtp.data(), (int)rtp.size()));
  // Read raw, since recv would try to parse the media as STUN and report false.
  ASSERT_EQ((int)rtp.size(), peer_->recv_raw(buf, sizeof(buf)));
  EXPECT_EQ(rtp, std::string((const char*)buf, rtp.size()));
}

TEST_F(IceCheck, DataArrivingDuringTheChecksIsKept) {
  set_answer();
  STUN_MSG req;
  ASSERT_TRUE(next_request(&req));
  // The browser's first DTLS flight may overtake the check's response.
  peer_->send_raw("\x16" "first", local_addr_);
  peer_->send_raw("\x16" "second", local_addr_);
  // The two steps read the data while the check is still open. It has to be stored, because a step
  // has no way to hand it to the caller.
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  peer_->reply_success(req, local_addr_);
  ASSERT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
  uint8_t buf[1500];
  // The stored datagrams come out one per call and in the order of arrival: 1 + 5 bytes, then 1 +
  // 6.
  ASSERT_EQ(6, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  EXPECT_EQ(0, memcmp(buf, "\x16" "first", 6));
  ASSERT_EQ(7, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  EXPECT_EQ(0, memcmp(buf, "\x16" "second", 7));
}

TEST_F(IceCheck, ShortDatagramIsLoggedAndPassedOn) {
  connect();
  LogCapture log;
  // The explicit length is needed: the second byte is zero, and a string built from the bare
  // literal would end after 0x80.
  peer_->send_raw(std::string("\x80\x00\x01", 3), local_addr_);
  uint8_t buf[1500];
  // The log line is a notice, not a rejection: the three bytes still reach the caller.
  EXPECT_EQ(3, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  EXPECT_TRUE(log.contains("STUN message is too short\r\n"));
}

// Two agents check each other: each answers the other's requests.
TEST(IceAgents, TwoAgentsConnect) {
  if (ice_test_enter_netns() < 0) GTEST_SKIP() << "needs a private network namespace";
  std::unique_ptr<ICE_AGENT> a(new ICE_AGENT), b(new ICE_AGENT);
  memset(a.get(), 0, sizeof(ICE_AGENT));
  memset(b.get(), 0, sizeof(ICE_AGENT));
  ice_agent_reset(a.get());
  ice_agent_reset(b.get());
  char text_a[ICE_TEXT_SIZE], text_b[ICE_TEXT_SIZE];
  ice_test_gather(a.get(), nullptr, 0, text_a, sizeof(text_a));
  ice_test_gather(b.get(), nullptr, 0, text_b, sizeof(text_b));
  // Both agents share one address, so with equal ports they would clash. b moves to the next port,
  // and its text has to be written again before a reads it, or a would check the old port.
  if (a->local[0].addr.port == b->local[0].addr.port) b->local[0].addr.port++;
  ice_write_text(b.get(), text_b, sizeof(text_b));
  ASSERT_EQ(1, ice_test_answer(a.get(), text_b));
  ASSERT_EQ(1, ice_test_answer(b.get(), text_a));

  // Like the peer connection, an agent that is through keeps receiving (and
  // so answering the other's requests).
  std::atomic<int> done{0};
  // The loop of one agent's thread: step until there is a result, then keep receiving until the
  // other has one too. At most 20 rounds, so a pair that can't connect ends the test instead of
  // hanging it.
  auto run = [&done](ICE_AGENT* agent, std::atomic<IceCheckResult>* result) {
    uint8_t buf[1500];
    for (int i = 0; i < 20 && done.load() < 2; i++) {
      if (result->load() != IceCheckResult::Running) {
        // The other agent's check may still be on its way; without this receive it would go
        // unanswered.
        ice_test_recv(agent, buf, sizeof(buf));
        continue;
      }
      IceCheckResult rc = ice_test_step(agent);
      if (rc != IceCheckResult::Running) {
        result->store(rc);
        // Counts failures as well as connections, so the other thread stops in either case.
        done++;
      }
    }
  };
  std::atomic<IceCheckResult> ra{IceCheckResult::Running}, rb{IceCheckResult::Running};
  // Between here and the joins each agent belongs to its own thread; the main thread touches them
  // again only afterwards.
  std::thread ta(run, a.get(), &ra), tb(run, b.get(), &rb);
  ta.join();
  tb.join();
  ASSERT_EQ(IceCheckResult::Connected, ra.load());
  ASSERT_EQ(IceCheckResult::Connected, rb.load());
  // Set by answering a valid request, so nonzero on both sides shows that checks went both ways.
  EXPECT_NE(0u, a->last_consent_ms);
  EXPECT_NE(0u, b->last_consent_ms);

  const std::string hello = "\x17hello";
  EXPECT_EQ((int)hello.size(), ice_send(a.get(), (const uint8_t*)hello.data(), (int)hello.size()));
  uint8_t buf[1500];
  int n = 0;
  // Late STUN messages may still be queued in front of the data, and each of them makes a receive
  // return 0.
  for (int i = 0; i < 5 && n == 0; i++) n = ice_test_recv(b.get(), buf, sizeof(buf));
  ASSERT_EQ((int)hello.size(), n);
  EXPECT_EQ(hello, std::string((const char*)buf, n));
  // There is no fixture here to close the agents.
  ice_agent_close(a.get());
  ice_agent_close(b.get());
}

}  // namespace

namespace {

// A browser that hides its addresses behind names we cannot resolve: its
// Binding request makes its address a peer-reflexive candidate, which is
// checked and nominated.
TEST_F(IceCheck, BrowserBehindUnresolvableNamesIsLearntFromItsChecks) {
  std::string sdp = std::string("a=ice-ufrag:") + kPeerUfrag + "\r\na=ice-pwd:" + kPeerPwd + "\r\n";
  EXPECT_EQ(0, ice_test_answer(agent_.get(), sdp.c_str()));
  // Opened by hand so that the peer's request finds a bound socket.
  ASSERT_EQ(0, ice_test_open(agent_.get()));
  // Without a candidate the agent keeps running and waits, which is what gives the peer's request
  // time to arrive.
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  LogCapture log(0);
  peer_->send_request(local_addr_);
  STUN_MSG msg;
  bool answered = false;
  // The request may take more than one step to be read, so the agent is stepped until the peer has
  // an answer.
  for (int i = 0; i < 5 && !answered; i++) {
    EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
    answered = peer_->recv(&msg, nullptr, 100);
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(STUN_CLASS_SUCCESS, msg.msg_class);
  ASSERT_EQ(1, agent_->remote_count);
  // The address was in no candidate line; the agent took it from the source of a request that
  // passed validation.
  EXPECT_EQ(ICE_CAND_PRFLX, agent_->remote[0].type);
  EXPECT_EQ(1845501695u, agent_->remote[0].priority);  // from the request's PRIORITY
  EXPECT_TRUE(transport_addr_equal(&agent_->remote[0].addr, &peer_->addr()));
  EXPECT_TRUE(log.contains("peer-reflexive candidate 127.0.0.1:"));
  ASSERT_EQ(1, agent_->pair_count);
  STUN_MSG req;
  ASSERT_TRUE(next_request(&req));
  peer_->reply_success(req, local_addr_);
  ASSERT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
  // The learnt candidate went through an ordinary check and nomination of its own.
  EXPECT_EQ(ICE_CAND_PRFLX, agent_->nominated_pair.remote.type);
  // A second request from it adds nothing.
  peer_->send_request(local_addr_);
  uint8_t buf[1500];
  EXPECT_EQ(0, ice_test_recv(agent_.get(), buf, sizeof(buf)));
  EXPECT_EQ(1, agent_->remote_count);
}

// Requests that fail validation teach nothing.
TEST_F(IceCheck, OnlyValidRequestsMakePeerReflexiveCandidates) {
  set_answer();
  FakePeer other;
  other.send_request(local_addr_, "wrong password");
  other.send_request(local_addr_, kLocalPwd, "zzzz:brws");
  for (int i = 0; i < 3; i++) ice_test_step(agent_.get());
  // The one candidate is the one from the answer; a second would have been learnt from a rejected
  // request.
  EXPECT_EQ(1, agent_->remote_count);
  EXPECT_EQ(1, agent_->pair_count);
}

// Our check waits on a candidate that never answers; the browser checks
// another pair meanwhile: our next check goes there at once instead of
// after the silent pair's 30 seconds.
TEST_F(IceCheck, BrowsersCheckOvertakesOursInFlight) {
  FakePeer silent;
  set_answer({silent.addr().port});
  STUN_MSG msg;
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  ASSERT_TRUE(silent.recv(&msg, nullptr, 300));
  ASSERT_EQ(IcePairState::Sent, agent_->pairs[0].state);
  peer_->send_request(local_addr_);
  // This step answers the peer's request and so learns that its pair works; the agent's own check
  // follows.
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  ASSERT_TRUE(peer_->recv(&msg, nullptr, 300));
  EXPECT_EQ(STUN_CLASS_SUCCESS, msg.msg_class);
  STUN_MSG req;
  ASSERT_TRUE(next_request(&req));
  EXPECT_EQ(STUN_CLASS_REQUEST, req.msg_class);
  // The second pair is the peer's, as the silent port came first in the answer.
  EXPECT_EQ(&agent_->pairs[1], agent_->current_pair);
  EXPECT_EQ(IcePairState::New, agent_->pairs[0].state) << "the silent pair waits its turn again";
  peer_->reply_success(req, local_addr_);
  ASSERT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
  EXPECT_TRUE(transport_addr_equal(ice_remote_addr(agent_.get()), &peer_->addr()));
}

// With candidates on two local addresses of one socket, checks, media and
// answers leave from the address of their pair.
TEST_F(IceCheck, EachPairSendsFromItsOwnAddress) {
  ICE_CANDIDATE* c = &agent_->local[0];
  transport_addr_set(&c->addr, "127.0.0.2", local_port_);
  // The base is the address a candidate is sent from, and for a host candidate it equals the
  // address itself, so both move together.
  c->base = c->addr;
  TRANSPORT_ADDR second;
  transport_addr_set(&second, "127.0.0.2", local_port_);
  set_answer();
  STUN_MSG req;
  TRANSPORT_ADDR from;
  EXPECT_EQ(IceCheckResult::Running, ice_test_step(agent_.get()));
  ASSERT_TRUE(peer_->recv(&req, &from));
  EXPECT_TRUE(transport_addr_equal(&from, &second)) << "the check leaves from the candidate's address";
  // Sent to the changed address, not to local_addr_, which still names 127.0.0.1.
  peer_->reply_success(req, second);
  ASSERT_EQ(IceCheckResult::Connected, ice_test_step(agent_.get()));
  const std::string rtp = std::string("\x80\x60", 2) + std::string(40, 'r');
  ASSERT_EQ((int)rtp.size(), ice_send(agent_.get(), (const uint8_t*)rtp.data(), (int)rtp.size()));
  uint8_t buf[1500];
  TRANSPORT_ADDR media_from = {};
  // The next receives go to the socket directly, because recv_raw doesn't report the sender; so
  // the timeout is set here as well.
  udp_socket_set_timeout(peer_->sock(), 2, 0);
  ASSERT_EQ((int)rtp.size(), udp_socket_recvfrom(peer_->sock(), &media_from, buf, sizeof(buf)));
  EXPECT_TRUE(transport_addr_equal(&media_from, &second));
  const uint8_t* many[2] = {(const uint8_t*)rtp.data(), (const uint8_t*)rtp.data()};
  int lens[2] = {(int)rtp.size(), (int)rtp.size()};
  // Returns the number of datagrams, where ice_send returns bytes.
  ASSERT_EQ(2, ice_send_many(agent_.get(), many, lens, 2));
  // Both datagrams of the batch must have the pair's source address, not just the first.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ((int)rtp.size(), udp_socket_recvfrom(peer_->sock(), &media_from, buf, sizeof(buf)));
    EXPECT_TRUE(transport_addr_equal(&media_from, &second));
  }
}

}  // namespace
