// Gathering against coturn on loopback (STUN and TURN with a long-term
// user), unreachable servers, the credentials and the ICE attribute text.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/webrtc/ice_test_net.h"
#include "tests/unit/webrtc/ice_test_driver.h"
#include "webrtc/ice_agent.h"

namespace {

// start_turn passes this port to turnserver and wait_for_stun probes it, but the URLs in the tests
// spell 3478 out, so a change here has to be made there as well. StunServerByHostName also needs
// it to stay the default port, since its URL names none.
constexpr int kTurnPort = 3478;

// Plain new leaves simple members of the struct uninitialised, so the bytes are zeroed before
// ice_agent_reset runs and the counters read by the tests start from a known state. The memset
// fits a plain struct; a member with a constructor, such as std::string, would be wiped by it.
std::unique_ptr<ICE_AGENT> new_agent() {
  std::unique_ptr<ICE_AGENT> agent(new ICE_AGENT);
  memset(agent.get(), 0, sizeof(ICE_AGENT));
  ice_agent_reset(agent.get());
  return agent;
}

// Fills one server entry. snprintf cuts a value that is longer than its field and still terminates
// it, so an oversized user or credential would be shortened without an error;
// TurnWithLongUserAndCredential therefore compares the fields with its input first.
ICE_SERVER server(const char* url, const char* user = "", const char* credential = "") {
  ICE_SERVER s;
  memset(&s, 0, sizeof(s));
  snprintf(s.url, sizeof(s.url), "%s", url);
  snprintf(s.username, sizeof(s.username), "%s", user);
  snprintf(s.credential, sizeof(s.credential), "%s", credential);
  return s;
}

std::string ip_text(const TRANSPORT_ADDR& a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.ip, text, sizeof(text));
  return text;
}

std::string candidate_line(const ICE_CANDIDATE& c) {
  char line[160];
  // A type that is neither host nor srflx prints as relay, so a wrong type shows up as a text
  // mismatch and not as an error here.
  const char* type = c.type == ICE_CAND_HOST ? "host" : c.type == ICE_CAND_SRFLX ? "srflx" : "relay";
  // Server candidates are expected with a zero related address and port, so the real base does not
  // appear in the text.
  std::string extra = c.type == ICE_CAND_HOST ? "" : " raddr 0.0.0.0 rport 0";
  snprintf(line, sizeof(line), "a=candidate:%d 1 UDP %u %s %d typ %s%s\n", c.foundation, c.priority,
           ip_text(c.addr).c_str(), c.addr.port, type, extra.c_str());
  return line;
}

// True once coturn answers a Binding request on loopback.
bool wait_for_stun(int port) {
  UDP_SOCKET sock = {};
  if (udp_socket_open(&sock) != 0) return false;
  // Bounds a single receive, so that a request sent before the server listens leads to another try
  // and not to a blocked test.
  udp_socket_set_timeout(&sock, 0, 200000);
  TRANSPORT_ADDR to;
  transport_addr_set(&to, "127.0.0.1", (uint16_t)port);
  bool ok = false;
  for (int i = 0; i < 50 && !ok; i++) {
    uint8_t tid[STUN_TID_SIZE];
    stun_new_transaction_id(tid);
    STUN_MSG req;
    stun_msg_init(&req, STUN_BINDING_REQUEST, tid);
    udp_socket_sendto(&sock, &to, req.bytes, (int)req.length);
    uint8_t buf[512];
    // One datagram with at least one byte is enough; the reply is not parsed. The loop gives up
    // after 50 tries and returns false.
    ok = udp_socket_recvfrom(&sock, nullptr, buf, sizeof(buf)) > 0;
  }
  udp_socket_close(&sock);
  return ok;
}

// Gives a test its namespace, a temporary directory and, on request, a coturn. Tests that need no
// server skip start_turn, and in those turn_ stays null.
class IceGather : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so the tests can rely on being in
    // the namespace.
    if (ice_test_enter_netns() < 0) GTEST_SKIP() << "needs a private network namespace";
  }

  // Starts coturn and returns once it answers, so a test may gather right after the call. The user
  // and password given here have to match the server entry of the test. The return type is void
  // because the ASSERT macros need that; when one fails it leaves this helper, not the calling
  // test.
  void start_turn(const std::string& user = "u", const std::string& password = "p") {
    std::string db = dir_.path() + "/turndb";
    std::string pid = dir_.path() + "/turn.pid";
    turn_.reset(new IceTestChild({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                  "--listening-port=" + std::to_string(kTurnPort), "--lt-cred-mech", "--user=" + user + ":" + password,
                                  "--realm=test", "--no-cli", "--no-tls", "--no-dtls", "--allow-loopback-peers",
                                  "--min-port=49152", "--max-port=49300", "--userdb=" + db, "--pidfile=" + pid}));
    ASSERT_TRUE(turn_->started());
    // Without this wait the first requests of a gather could go out before the server listens, and
    // results would depend on its start-up time.
    ASSERT_TRUE(wait_for_stun(kTurnPort)) << "turnserver did not come up";
  }

  // Declared before turn_, so it is destroyed after it: the child object goes first, then the
  // directory with its database and pid file.
  ScopedTempDir dir_;
  std::unique_ptr<IceTestChild> turn_;
  // One buffer for the whole test: a second gather overwrites the first text, so it has to be
  // compared before that.
  char text_[ICE_TEXT_SIZE];
};

TEST_F(IceGather, WithoutServersOneHostCandidate) {
  auto agent = new_agent();
  int len = ice_test_gather(agent.get(), nullptr, 0, text_, sizeof(text_));
  ASSERT_EQ(1, agent->local_count);
  const ICE_CANDIDATE& c = agent->local[0];
  EXPECT_EQ(ICE_CAND_HOST, c.type);
  EXPECT_EQ(1, c.foundation);
  EXPECT_EQ(1, c.component);
  EXPECT_STREQ("UDP", c.transport);
  EXPECT_EQ("127.0.0.1", ip_text(c.addr));
  // Local ports are expected in the range 30000 to 59999, both ends included.
  EXPECT_GE(c.addr.port, 30000);
  EXPECT_LE(c.addr.port, 59999);
  // The RFC 8445 formula: type preference 126 in the top byte (0x7E), local preference 65535 in
  // the next two, then 256 minus component 1, which is 255. Together that is 2130706431.
  EXPECT_EQ(0x7E000000u + 65535u * 256u + 255u, c.priority);  // the first host candidate
  EXPECT_EQ(0u, agent->server_configured);

  // RFC 8445: at least 24 random bits of ufrag and 128 of password, in
  // ice-chars (6 bits each).
  std::regex ufrag("[A-Za-z0-9+/]{8}"), pwd("[A-Za-z0-9+/]{24}");
  // regex_match has to cover the whole string, so this checks length as well as alphabet: 8
  // characters carry 48 bits, the 24 of the password 144.
  EXPECT_TRUE(std::regex_match(agent->local_ufrag, ufrag)) << agent->local_ufrag;
  EXPECT_TRUE(std::regex_match(agent->local_pwd, pwd)) << agent->local_pwd;
  std::string expected = std::string("a=ice-ufrag:") + agent->local_ufrag + "\r\na=ice-pwd:" + agent->local_pwd +
                         "\r\n" + candidate_line(c);
  EXPECT_EQ(expected, text_);
  // The returned length leaves out the terminator.
  EXPECT_EQ((int)expected.size(), len);

  // A second agent must draw credentials of its own. With 48 random bits in the shorter one, two
  // equal values by chance are not a practical concern.
  auto other = new_agent();
  ice_test_gather(other.get(), nullptr, 0, text_, sizeof(text_));
  EXPECT_STRNE(agent->local_pwd, other->local_pwd);
  EXPECT_STRNE(agent->local_ufrag, other->local_ufrag);
}

// Every one of the 64 ice-chars turns up, in ufrag and password alike.
TEST_F(IceGather, CredentialsUseTheWholeAlphabet) {
  std::string seen_ufrag, seen_pwd;
  // 200 rounds give 1600 ufrag and 4800 password characters. With an even draw, a given character
  // is absent from the 1600 with a chance of (63/64)^1600, about 1 in 10^11, so a miss points at
  // the generator and not at bad luck.
  for (int i = 0; i < 200; i++) {
    auto agent = new_agent();
    ice_test_gather(agent.get(), nullptr, 0, text_, sizeof(text_));
    seen_ufrag += agent->local_ufrag;
    seen_pwd += agent->local_pwd;
  }
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char c : alphabet) {
    EXPECT_NE(std::string::npos, seen_pwd.find(c)) << c;
    EXPECT_NE(std::string::npos, seen_ufrag.find(c)) << c;
  }
}

// Trickle: the host candidate at once, then what the servers give, each
// added as its answer comes, asked from the host candidate's port.
TEST_F(IceGather, HostFirstThenServerCandidatesOneByOne) {
  start_turn();
  // Both entries name the same coturn: the first yields a server reflexive candidate, the second a
  // relay one, and its query part has to be accepted.
  ICE_SERVER servers[2] = {server("stun:127.0.0.1:3478"), server("turn:127.0.0.1:3478?transport=udp", "u", "p")};
  auto agent = new_agent();
  // The steps are called one by one here, and not through ice_test_gather, so that the state
  // between them can be checked. The agent is opened first, then the host candidate is gathered,
  // then the servers are asked.
  ASSERT_EQ(0, ice_agent_open(agent.get(), 0));
  int len = ice_gather_host(agent.get(), text_, sizeof(text_));
  ASSERT_EQ(1, agent->local_count);
  EXPECT_EQ(ICE_CAND_HOST, agent->local[0].type);
  EXPECT_EQ(int(strlen(text_)), len);
  EXPECT_EQ(std::string("a=ice-ufrag:") + agent->local_ufrag + "\r\na=ice-pwd:" + agent->local_pwd + "\r\n" +
                candidate_line(agent->local[0]),
            text_);
  // The capture starts before the servers are asked, because the lines checked at the end are
  // logged while their URLs are handled.
  LogCapture log(0);
  ice_gather_servers(agent.get(), servers, 2, ice_test_now());
  EXPECT_TRUE(ice_gathering(agent.get()));
  EXPECT_EQ(1, agent->local_count) << "nothing waits for the answers";
  while (ice_gathering(agent.get())) ice_test_feed(agent.get(), 100);
  ASSERT_EQ(3, agent->local_count) << log.text();
  // The flag stays 1 however many servers were given; two entries do not make it 2.
  EXPECT_EQ(1u, agent->server_configured);
  const ICE_CANDIDATE* c = agent->local;
  EXPECT_EQ(ICE_CAND_SRFLX, c[1].type);
  EXPECT_EQ(ICE_CAND_RELAY, c[2].type);
  for (int i = 0; i < 3; i++) {
    // Foundations count up from 1 in the order the candidates were added.
    EXPECT_EQ(i + 1, c[i].foundation);
    EXPECT_EQ("127.0.0.1", ip_text(c[i].addr));
  }
  EXPECT_EQ(c[0].addr.port, c[1].addr.port) << "the server saw the host candidate's port";
  // Type preference 100 (0x64) in the top byte, and the port takes the place of the local
  // preference. Port 40000 gives 1677721600 + 10240000 + 255 = 1687961855.
  EXPECT_EQ(0x64000000u + c[1].addr.port * 256u + 255u, c[1].priority);
  // A relay candidate has type preference 0, so port and component alone make up the value: port
  // 49152 gives 12583167, below host and server reflexive candidates.
  EXPECT_EQ(c[2].addr.port * 256u + 255u, c[2].priority);
  EXPECT_GE(c[2].addr.port, 49152);
  EXPECT_LE(c[2].addr.port, 49300);
  char line[200];
  ASSERT_GT(ice_candidate_line(&c[1], line, sizeof(line)), 0);
  // ice_candidate_line leaves out the "a=" and the line end; both are added back to compare it
  // with the attribute form.
  EXPECT_EQ("a=" + std::string(line) + "\n", candidate_line(c[1]));
  EXPECT_NE(std::string::npos, std::string(line).find(" typ srflx raddr "));
  EXPECT_TRUE(log.contains("ice_servers: stun:127.0.0.1:3478\r\n"));
  EXPECT_TRUE(log.contains("resolved_addr.ipv4: 127.0.0.1\r\n"));
  EXPECT_TRUE(log.contains("resolved_addr.port: 3478\r\n"));
}

// User name and credential of 60 characters reach the TURN server whole.
TEST_F(IceGather, TurnWithLongUserAndCredential) {
  std::string user, password;
  // The password steps through the alphabet by 7 (A, H, O, ...), which shares no factor with 26,
  // so neighbours differ and a cut or shifted copy cannot match. The user name runs a, b, c in the
  // same way.
  for (int i = 0; i < 60; i++) {
    user += char('a' + i % 26);
    password += char('A' + (i * 7) % 26);
  }
  start_turn(user, password);
  ICE_SERVER servers[1] = {server("turn:127.0.0.1:3478", user.c_str(), password.c_str())};
  // Guards the test itself: were the fields shorter than 60 characters, server() would have cut
  // the input and the test would be about something else.
  ASSERT_EQ(user, servers[0].username);
  ASSERT_EQ(password, servers[0].credential);
  auto agent = new_agent();
  LogCapture log(0);
  ice_test_gather(agent.get(), servers, 1, text_, sizeof(text_));
  // A turn: entry contributes just its relay candidate, no server reflexive one, hence two in all.
  ASSERT_EQ(2, agent->local_count) << log.text();
  EXPECT_EQ(ICE_CAND_HOST, agent->local[0].type);
  EXPECT_EQ(ICE_CAND_RELAY, agent->local[1].type);
  EXPECT_GE(agent->local[1].addr.port, 49152);
  EXPECT_FALSE(log.contains(password)) << "the credential is never logged";

  // One character less of either is refused.
  ICE_SERVER cut[1] = {server("turn:127.0.0.1:3478", user.c_str(), password.substr(0, 59).c_str())};
  auto other = new_agent();
  ice_test_gather(other.get(), cut, 1, text_, sizeof(text_));
  // With a 59-character password the server's check fails, so the host candidate is the one that
  // remains. This also shows that the last character took part in the successful run above.
  ASSERT_EQ(1, other->local_count);
  EXPECT_EQ(ICE_CAND_HOST, other->local[0].type);
}

// start_turn has seen the server answer, so the missing relay here comes from the refused password
// and not from an unreachable server. The refusal does not cost the host candidate.
TEST_F(IceGather, TurnWithWrongCredentialAddsNoRelay) {
  start_turn();
  ICE_SERVER servers[1] = {server("turn:127.0.0.1:3478", "u", "wrong")};
  auto agent = new_agent();
  ice_test_gather(agent.get(), servers, 1, text_, sizeof(text_));
  ASSERT_EQ(1, agent->local_count);
  EXPECT_EQ(ICE_CAND_HOST, agent->local[0].type);
}

TEST_F(IceGather, StunServerByHostName) {
  start_turn();
  ICE_SERVER servers[1] = {server("stun:localhost")};  // default port 3478
  auto agent = new_agent();
  ice_test_gather(agent.get(), servers, 1, text_, sizeof(text_));
  ASSERT_EQ(2, agent->local_count);
  EXPECT_EQ(ICE_CAND_HOST, agent->local[0].type);
  EXPECT_EQ(ICE_CAND_SRFLX, agent->local[1].type);
}

TEST_F(IceGather, UnreachableServerCostsItsTimeoutAndKeepsTheHost) {
  // No server is started in this test, so nothing answers on port 3479.
  ICE_SERVER servers[1] = {server("stun:127.0.0.1:3479")};
  auto agent = new_agent();
  LogCapture log;
  uint64_t start = sys_os_get_us();
  ice_test_gather(agent.get(), servers, 1, text_, sizeof(text_));
  double seconds = (double)(sys_os_get_us() - start) / 1e6;
  // The lower bound shows that the agent really waited for an answer; the wide upper bound leaves
  // room for a slow machine while still catching a gather that hangs.
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 30.0);
  ASSERT_EQ(1, agent->local_count);
  EXPECT_EQ(ICE_CAND_HOST, agent->local[0].type);
  // The flag records that an entry was given, not that it produced a candidate.
  EXPECT_EQ(1u, agent->server_configured);
  EXPECT_TRUE(log.contains("Failed to receive STUN Binding Response\r\n"));
  // The line end is part of the match, so the host line is there in full.
  EXPECT_NE(nullptr, strstr(text_, "typ host\n"));
}

// Each row is one bad entry, gathered alone. Whatever is wrong with it, the host candidate has to
// survive; configured tells whether the entry still counts as given, which holds for the rows with
// a non-empty URL.
TEST_F(IceGather, UnusableServerEntriesAddNothing) {
  struct Case {
    const char* url;
    bool configured;
  } cases[] = {
      {"", false},                               // empty entries are skipped
      {"stun:127.0.0.1:0", true},                // port 0 ends the entry
      {"stuns:127.0.0.1:3478", true},            // unknown scheme
      {"http://127.0.0.1:3478", true},
      {"stun:no-such-host.invalid:3478", true},  // unresolvable
      {"stun::3478", true},                      // no host
      {"stun:1.2.3.4.5:3478", true},             // not an IPv4 address
  };
  for (const Case& c : cases) {
    ICE_SERVER servers[1] = {server(c.url)};
    // A fresh agent per row keeps server_configured from carrying over from the row before.
    auto agent = new_agent();
    ice_test_gather(agent.get(), servers, 1, text_, sizeof(text_));
    EXPECT_EQ(1, agent->local_count) << c.url;
    EXPECT_EQ(ICE_CAND_HOST, agent->local[0].type) << c.url;
    EXPECT_EQ(c.configured ? 1u : 0u, agent->server_configured) << c.url;
  }
}

TEST_F(IceGather, TextNeverEndsInHalfALine) {
  auto agent = new_agent();
  ice_test_gather(agent.get(), nullptr, 0, text_, sizeof(text_));
  std::string full = text_;
  char small[60];
  // Writing again reuses the agent's credentials, which is why the result can be compared with the
  // text gathered before.
  int len = ice_write_text(agent.get(), small, sizeof(small));
  EXPECT_EQ(std::string(full, 0, full.find("a=candidate")), small);
  EXPECT_EQ((int)strlen(small), len);
  // Ten bytes cannot hold even the 22-byte ufrag line: the result is an empty, terminated string
  // and length 0.
  EXPECT_EQ(0, ice_write_text(agent.get(), small, 10));
  EXPECT_STREQ("", small);
}

}  // namespace
