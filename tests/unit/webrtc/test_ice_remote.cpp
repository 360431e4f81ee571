// Reading the answer: remote credentials, candidates (accepted and
// rejected) and the pairs.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/webrtc/ice_test_net.h"
#include "tests/unit/webrtc/ice_test_driver.h"
#include "webrtc/ice_agent.h"

namespace {

std::string ip_text(const TRANSPORT_ADDR& a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.ip, text, sizeof(text));
  return text;
}

// Builds local candidates by hand, without gathering or a network. Ports 40000 + i and priorities
// 1000 + i differ per candidate, so a pair shows which local one it was made from.
std::unique_ptr<ICE_AGENT> agent_with_locals(int count) {
  std::unique_ptr<ICE_AGENT> agent(new ICE_AGENT);
  memset(agent.get(), 0, sizeof(ICE_AGENT));
  ice_agent_reset(agent.get());
  for (int i = 0; i < count; i++) {
    ICE_CANDIDATE* c = &agent->local[i];
    c->foundation = i + 1;
    c->component = 1;
    c->type = ICE_CAND_HOST;
    c->priority = 1000u + (uint32_t)i;
    transport_addr_set(&c->addr, "127.0.0.1", (uint16_t)(40000 + i));
  }
  agent->local_count = count;
  return agent;
}

// Takes the value after "a=candidate:", as a begin and end pointer; the end is given by the
// pointer and not by a terminator.
int parse(const std::string& line, ICE_CANDIDATE* c) {
  return ice_test_parse_candidate(c, line.data(), line.data() + line.size());
}

// An answer as a browser writes it, candidates in two sections.
const char kAnswer[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video audio\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 127.0.0.1 46243 typ host generation 0 network-id 1\r\n"
    "a=candidate:435653019 1 tcp 1845501695 127.0.0.1 9 typ host tcptype active generation 0\r\n"
    "a=candidate:842163049 1 udp 1677729535 127.0.0.2 46244 typ srflx raddr 127.0.0.1 rport 46243 generation 0\r\n"
    "a=candidate:1 1 UDP 2122252543 127.0.0.3 50000 typ host\r\n"
    "a=ice-ufrag:EsAw\r\n"
    "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
    "a=fingerprint:sha-256 AA:BB\r\n"
    "a=setup:active\r\n"
    "a=mid:video\r\n";

TEST(IceRemote, ReadsCredentialsCandidatesAndPairs) {
  auto agent = agent_with_locals(2);
  // The result is the number of pairs: the TCP line is dropped, and two local times three remote
  // candidates make 6.
  EXPECT_EQ(6, ice_test_answer(agent.get(), kAnswer));
  EXPECT_STREQ("EsAw", agent->remote_ufrag);
  // The credentials stand after the candidates in this answer, so the order of the attributes must
  // not matter.
  EXPECT_STREQ("P2uYro0UCOQ4zxjKXaWCBui1", agent->remote_pwd);
  ASSERT_EQ(3, agent->remote_count);

  const ICE_CANDIDATE& host = agent->remote[0];
  EXPECT_EQ(1467250027, host.foundation);
  EXPECT_EQ(1, host.component);
  // The transport is kept as it was written; the third accepted candidate says "UDP", so either
  // case passes.
  EXPECT_STREQ("udp", host.transport);
  EXPECT_EQ(2122260223u, host.priority);
  EXPECT_EQ("127.0.0.1", ip_text(host.addr));
  EXPECT_EQ(46243, host.addr.port);
  EXPECT_EQ(ICE_CAND_HOST, host.type);

  const ICE_CANDIDATE& srflx = agent->remote[1];
  EXPECT_EQ(ICE_CAND_SRFLX, srflx.type);
  EXPECT_EQ("127.0.0.2", ip_text(srflx.addr));
  // The related address is read from raddr and rport, separately from the candidate's own.
  EXPECT_EQ("127.0.0.1", ip_text(srflx.related_addr));
  EXPECT_EQ(46243, srflx.related_addr.port);
  EXPECT_EQ("127.0.0.3", ip_text(agent->remote[2].addr));

  // Local outer, remote inner, in the order of the answer.
  for (int l = 0; l < 2; l++) {
    for (int r = 0; r < 3; r++) {
      // For l = 1 and r = 2 this is pairs[5]: local port 40001 with 127.0.0.3.
      const ICE_PAIR& p = agent->pairs[l * 3 + r];
      EXPECT_EQ(IcePairState::New, p.state);
      EXPECT_EQ(agent->local[l].addr.port, p.local.addr.port);
      EXPECT_EQ(agent->remote[r].addr.ip, p.remote.addr.ip);
      // The pair priority is the plain sum, here 1001 + 2122252543 = 2122253544. It is added in 64
      // bits, as two large 32-bit priorities can exceed 32.
      EXPECT_EQ((uint64_t)agent->local[l].priority + agent->remote[r].priority, p.priority);
    }
  }
}

TEST(IceRemote, LineFeedOnlyAndRepeatedAnswers) {
  auto agent = agent_with_locals(1);
  // Lines end in a bare line feed here, and the reader has to split them just as well as CR LF.
  std::string lf = "a=ice-ufrag:abcd\na=ice-pwd:0123456789abcdef01234567\n"
                   "a=candidate:1 1 UDP 100 127.0.0.1 5000 typ host\n";
  EXPECT_EQ(1, ice_test_answer(agent.get(), lf.c_str()));
  EXPECT_STREQ("abcd", agent->remote_ufrag);
  // A second answer replaces what the first one set.
  EXPECT_EQ(3, ice_test_answer(agent.get(), kAnswer));
  EXPECT_STREQ("EsAw", agent->remote_ufrag);
  EXPECT_EQ(3, agent->remote_count);
  // An empty answer is read like the others: it clears the candidates and credentials and leaves
  // no pairs.
  EXPECT_EQ(0, ice_test_answer(agent.get(), ""));
  EXPECT_EQ(0, agent->remote_count);
  EXPECT_STREQ("", agent->remote_ufrag);
}

// Offers 14 candidates on ports 6000 to 6013 to an agent with a full local list. The first ten are
// kept, so the last entry has port 6009, and ten by ten gives the full pair table.
TEST(IceRemote, AtMostTenCandidatesAndHundredPairs) {
  auto agent = agent_with_locals(ICE_MAX_CANDIDATES);
  std::string sdp;
  for (int i = 0; i < 14; i++) sdp += "a=candidate:1 1 udp 100 127.0.0.1 " + std::to_string(6000 + i) + " typ host\r\n";
  EXPECT_EQ(ICE_MAX_PAIRS, ice_test_answer(agent.get(), sdp.c_str()));
  EXPECT_EQ(ICE_MAX_CANDIDATES, agent->remote_count);
  EXPECT_EQ(6009, agent->remote[9].addr.port);
}

// Each row breaks one rule: transport, type, address, port range, a missing or misspelt field, a
// number that is none, an overlong word or a control character. The parser has to return -1 for
// each of them. The IPv6 rows are refused because the option for it is not set here.
TEST(IceRemote, RejectedCandidates) {
  struct Case {
    const char* line;
    const char* log;  // expected log text, or null
  } cases[] = {
      {"1 1 tcp 100 127.0.0.1 9 typ host tcptype active", nullptr},
      {"1 1 udp 100 127.0.0.1 5000 typ prflx", "Unknown candidate type: prflx\r\n"},
      {"1 1 udp 100 ::1 5000 typ host", "Unknow address ::1\r\n"},
      {"1 1 udp 100 fe80::1 5000 typ host", "Unknow address fe80::1\r\n"},
      {"1 1 udp 100 127.0.0.1 0 typ host", nullptr},
      {"1 1 udp 100 127.0.0.1 70000 typ host", nullptr},
      {"1 1 udp 100 127.0.0.1 5000 type host", nullptr},
      {"1 1 udp 100 127.0.0.1 5000 typ", nullptr},
      {"1 1 udp 100 127.0.0.1", nullptr},
      {"", nullptr},
      {"1 x udp 100 127.0.0.1 5000 typ host", nullptr},
      {"1 1 udp -5 127.0.0.1 5000 typ host", nullptr},
      {"1 1 udp 100 127.0.0.1 5000 typ host "
       "generation-0000000000000000000000000000000000000000000000000000000000000",
       nullptr},
      {"1 1 udp 100 127.0.0.1 5000 typ \x1b[31mhost", nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ICE_CANDIDATE cand;
    EXPECT_EQ(-1, parse(c.line, &cand)) << c.line;
    // Rows with a null log check the return value alone; they say nothing on whether something was
    // logged.
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << c.line << "\n" << log.text();
    }
  }
}

// The edges of what is taken: ports 1 and 65535, either case of the transport, tabs between
// fields, a foundation that is not a number, and a host name in place of an address.
TEST(IceRemote, AcceptedCandidates) {
  struct Case {
    const char* line;
    int type;
    const char* ip;
    int port;
  } cases[] = {
      {"1 1 UDP 2122252543 192.0.2.10 5000 typ host", ICE_CAND_HOST, "192.0.2.10", 5000},
      {"2 1 udp 1 198.51.100.1 65535 typ srflx raddr 0.0.0.0 rport 0", ICE_CAND_SRFLX, "198.51.100.1", 65535},
      {"3 1 udp 5 203.0.113.9 1 typ relay raddr 203.0.113.1 rport 7", ICE_CAND_RELAY, "203.0.113.9", 1},
      {"abc 1 udp 5 127.0.0.1 8\ttyp\thost", ICE_CAND_HOST, "127.0.0.1", 8},
      {"1 1 udp 100 localhost 5000 typ host", ICE_CAND_HOST, "127.0.0.1", 5000},
  };
  for (const Case& c : cases) {
    ICE_CANDIDATE cand;
    // A failed parse stops the test here, as the fields of cand would not be filled in for the
    // checks below.
    ASSERT_EQ(0, parse(c.line, &cand)) << c.line;
    EXPECT_EQ(c.type, cand.type) << c.line;
    EXPECT_EQ(c.ip, ip_text(cand.addr)) << c.line;
    EXPECT_EQ(c.port, cand.addr.port) << c.line;
  }
  ICE_CANDIDATE relay;
  // Parses the relay row again for its related address, which the table has no column for.
  ASSERT_EQ(0, parse(cases[2].line, &relay));
  EXPECT_EQ("203.0.113.1", ip_text(relay.related_addr));
  EXPECT_EQ(7, relay.related_addr.port);
}

// Every candidate line counts against the cap, whether it was taken or
// not: lines that cannot be used do not make room for more.
TEST(IceRemote, EveryCandidateLineCountsAgainstTheCap) {
  auto agent = agent_with_locals(1);
  std::string sdp;
  // The TCP lines use up the whole cap, so the good line after them is not looked at: no
  // candidate, no pair, and one line reported as ignored.
  for (int i = 0; i < ICE_MAX_CANDIDATES; i++) sdp += "a=candidate:1 1 tcp 100 127.0.0.1 9 typ host\r\n";
  sdp += "a=candidate:2 1 udp 100 127.0.0.1 5000 typ host\r\n";
  LogCapture log;
  EXPECT_EQ(0, ice_test_answer(agent.get(), sdp.c_str()));
  EXPECT_EQ(0, agent->remote_count);
  EXPECT_TRUE(log.contains("ice_set_remote_description, 1 candidate lines beyond the first 10 ignored\r\n"))
      << log.text();
}

std::string source_dir() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/'));
}

// An answer with a first candidate line then 5000 that name nothing.
std::string flood_answer(const std::string& first_line, const char* suffix) {
  // The line given by the caller comes first, so it falls within the cap while nearly all of the
  // flood does not.
  std::string sdp = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef01234567\r\n" + first_line;
  for (int i = 0; i < 5000; i++) {
    char line[128];
    // The counter is padded to 12 digits, so the names are distinct and shaped like a UUID: 7
    // gives 6b3c7c66-1111-2222-3333-000000000007. A lookup of one name cannot answer for another.
    snprintf(line, sizeof(line), "a=candidate:%d 1 udp 100 6b3c7c66-1111-2222-3333-%012d%s 5000 typ host\r\n", i, i,
             suffix);
    sdp += line;
  }
  return sdp;
}

// Thousands of names the system resolver cannot resolve: the answer is
// read at once and the usable candidate among the first lines is kept.
TEST(IceRemote, ThousandsOfUnresolvableHostNames) {
  if (ice_test_enter_netns() < 0) GTEST_SKIP() << "needs a private network namespace";
  auto agent = agent_with_locals(1);
  std::string sdp = flood_answer("a=candidate:1 1 udp 100 127.0.0.1 5001 typ host\r\n", ".example.invalid");
  LogCapture log;
  uint64_t start = sys_os_get_us();
  EXPECT_EQ(1, ice_test_answer(agent.get(), sdp.c_str()));
  // The clock counts microseconds, so the budget plus one second of slack is multiplied by 1000.
  EXPECT_LT(sys_os_get_us() - start, uint64_t(ICE_MDNS_BUDGET_MS + 1000) * 1000);
  EXPECT_EQ(5001, agent->remote[0].addr.port);
  // 5001 candidate lines, the usable one and the flood, less the 10 that are read.
  EXPECT_TRUE(log.contains("4991 candidate lines beyond the first 10 ignored")) << log.text();
}

// Thousands of ".local" names on a link where mDNS is asked but nobody
// answers them (a responder knows only the first): all lookups of the
// answer together end within the budget.
TEST(IceRemote, ThousandsOfUnansweredLocalNamesEndWithinTheBudget) {
  // The test creates an interface, an address and a route, so it insists on a namespace of its
  // own.
  if (ice_test_enter_netns() != 1) GTEST_SKIP() << "needs a private network namespace of its own";
  // Falls back to a veth pair where the kernel offers no dummy interface.
  ASSERT_EQ(0, ice_test_sh("ip link add d0 type dummy 2>/dev/null || ip link add d0 type veth peer name d1"));
  // Matters for the veth fallback alone, where d0 has carrier only once its peer is up. With a
  // dummy there is no d1, so the result is ignored.
  ice_test_sh("ip link set d1 up 2>/dev/null");
  ASSERT_EQ(0, ice_test_sh("ip link set d0 multicast on up && ip addr add 10.99.0.1/24 dev d0 && "
                           "ip route add 224.0.0.0/4 dev d0"));
  const char kKnown[] = "5f3b8a1e-2c4d-4e6f-8a9b-0c1d2e3f4a5b.local";
  ScopedTempDir dir;
  std::string ready = dir.path() + "/ready";
  const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  IceTestChild responder({python, source_dir() + "/ice_test_mdns_responder.py", "10.99.0.1", kKnown, "a", ready});
  ASSERT_TRUE(responder.started());
  // Waits up to 5 seconds for the responder's ready file; a query sent earlier could go unanswered
  // and the known name would be lost.
  for (int i = 0; i < 100 && access(ready.c_str(), F_OK) != 0; i++) sys_os_sleep_ms(50);
  ASSERT_EQ(0, access(ready.c_str(), F_OK)) << "responder did not start";

  auto agent = agent_with_locals(1);
  // The known name leads the list, so it is looked up before the names that use up the budget.
  std::string sdp = flood_answer(std::string("a=candidate:1 1 udp 100 ") + kKnown + " 5001 typ host\r\n", ".local");
  LogCapture log;
  uint64_t start = sys_os_get_us();
  EXPECT_EQ(1, ice_test_answer(agent.get(), sdp.c_str()));
  double ms = double(sys_os_get_us() - start) / 1000.0;
  EXPECT_LT(ms, ICE_MDNS_BUDGET_MS + 1000.0);
  EXPECT_EQ("10.99.0.7", ip_text(agent->remote[0].addr));  // what the responder answers
  EXPECT_EQ(5001, agent->remote[0].addr.port);
  EXPECT_TRUE(log.contains("mdns resolve : 5f3b8a1e-2c4d-4e6f-8a9b-0c1d2e3f4a5b.local - > 10.99.0.7\r\n"));
  // Number 0 of the flood is the second candidate line, within the cap, so its failed lookup has
  // to be logged by name.
  EXPECT_TRUE(log.contains("ice_candidate_from_description, mdns_query failed. "
                           "6b3c7c66-1111-2222-3333-000000000000.local\r\n"));
}

// A name that cannot be resolved costs its own line and does not end the reading. The same name
// stands there twice, and the plain address after both still has to be reached; port 5001 tells it
// from the skipped ones.
TEST(IceRemote, LocalNameWithoutAnswerIsSkipped) {
  if (ice_test_enter_netns() < 0) GTEST_SKIP() << "needs a private network namespace";
  LogCapture log;
  auto agent = agent_with_locals(1);
  std::string sdp =
      "a=candidate:1 1 udp 100 6b3c7c66-1111-2222-3333-444455556666.local 5000 typ host\r\n"
      "a=candidate:2 1 udp 100 6b3c7c66-1111-2222-3333-444455556666.local 5000 typ host\r\n"
      "a=candidate:3 1 udp 100 127.0.0.1 5001 typ host\r\n";
  EXPECT_EQ(1, ice_test_answer(agent.get(), sdp.c_str()));
  EXPECT_EQ(5001, agent->remote[0].addr.port);
  EXPECT_TRUE(log.contains("ice_candidate_from_description, mdns_query failed. "
                           "6b3c7c66-1111-2222-3333-444455556666.local\r\n"));
}

}  // namespace
