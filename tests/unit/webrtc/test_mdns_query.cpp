// mdns_query against a small responder on a test interface that the test
// adds inside its own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/webrtc/ice_test_net.h"
#include "tests/unit/webrtc/ice_test_driver.h"
#include "webrtc/ice_agent.h"
#include "webrtc/mdns.h"

namespace {

const char kName[] = "5f3b8a1e-2c4d-4e6f-8a9b-0c1d2e3f4a5b.local";

std::string source_dir() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/'));
}

class MdnsQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only in a namespace of our own: the test adds an interface and routes.
    if (ice_test_enter_netns() != 1) GTEST_SKIP() << "needs a private network namespace";
    // The veth pair is the fallback where a dummy interface can't be created; rc is 0 when either
    // command succeeds.
    int rc = ice_test_sh("ip link add d0 type dummy 2>/dev/null || ip link add d0 type veth peer name d1");
    ASSERT_EQ(0, rc);
    ice_test_sh("ip link set d1 up 2>/dev/null");
    ASSERT_EQ(0, ice_test_sh("ip link set d0 multicast on up && ip addr add 10.99.0.1/24 dev d0 && "
                             "ip route add 224.0.0.0/4 dev d0"));
  }

  void start_responder(const char* mode) {
    std::string ready = dir_.path() + "/ready";
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    responder_.reset(new IceTestChild(
        {python, source_dir() + "/ice_test_mdns_responder.py", "10.99.0.1", kName, mode, ready}));
    ASSERT_TRUE(responder_->started());
    // Waits at most 100 times 50 ms, five seconds; a query sent before the responder listens could
    // go unanswered.
    for (int i = 0; i < 100 && access(ready.c_str(), F_OK) != 0; i++) sys_os_sleep_ms(50);
    ASSERT_EQ(0, access(ready.c_str(), F_OK)) << "responder did not start";
  }

  ScopedTempDir dir_;
  std::unique_ptr<IceTestChild> responder_;
};

std::string ipv4_text(const HT_ADDR& a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.addr4.sin_addr, text, sizeof(text));
  return text;
}

TEST_F(MdnsQuery, ARecordAnswers) {
  start_responder("a");
  HT_ADDR result;
  ASSERT_EQ(0, mdns_query(kName, &result));
  EXPECT_EQ(1, result.ipv4);
  EXPECT_EQ("10.99.0.7", ipv4_text(result));
}

TEST_F(MdnsQuery, CandidateWithLocalNameIsResolved) {
  start_responder("a");
  LogCapture log;
  std::string line = std::string("1 1 udp 2122260223 ") + kName + " 54400 typ host generation 0";
  ICE_CANDIDATE cand;
  ASSERT_EQ(0, ice_test_parse_candidate(&cand, line.data(), line.data() + line.size()));
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &cand.addr.ip, text, sizeof(text));
  EXPECT_STREQ("10.99.0.7", text);
  EXPECT_EQ(54400, cand.addr.port);
  EXPECT_TRUE(log.contains(std::string("mdns resolve : ") + kName + " - > 10.99.0.7\r\n"));
}

TEST_F(MdnsQuery, OnlyAaaaAnswerIsSkipped) {
  start_responder("aaaa");
  HT_ADDR result;
  ASSERT_EQ(0, mdns_query(kName, &result));
  // The lookup itself succeeds with an IPv6 address alone, but the parser needs an IPv4 one and
  // refuses the same name below.
  EXPECT_EQ(0, result.ipv4);
  EXPECT_EQ(1, result.ipv6);
  std::string line = std::string("1 1 udp 2122260223 ") + kName + " 54400 typ host";
  ICE_CANDIDATE cand;
  EXPECT_EQ(-1, ice_test_parse_candidate(&cand, line.data(), line.data() + line.size()));
}

TEST_F(MdnsQuery, AnswersForOtherNamesKeepTheLookupWaiting) {
  // Two gaps of 1.5 s already exceed the roughly two seconds allowed for silence, so ours is
  // reached only if unrelated answers don't end the wait.
  start_responder("chatter");  // three other answers 1.5 s apart, then ours
  HT_ADDR result;
  ASSERT_EQ(0, mdns_query(kName, &result));
  EXPECT_EQ("10.99.0.7", ipv4_text(result));
}

TEST_F(MdnsQuery, SilenceGivesMinusOneAfterAboutTwoSeconds) {
  start_responder("silent");
  HT_ADDR result;
  uint64_t start = sys_os_get_us();
  EXPECT_EQ(-1, mdns_query(kName, &result));
  double seconds = (double)(sys_os_get_us() - start) / 1e6;
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(0, result.ipv4);
}

TEST_F(MdnsQuery, NamesThatCannotBeAskedFailAtOnce) {
  HT_ADDR result;
  // The last name's first label has 64 characters, one more than DNS allows; the others are empty,
  // lack .local or have nothing before it.
  for (const char* name : {"", "no-suffix.example", ".local",
                           "0123456789012345678901234567890123456789012345678901234567890123.local"}) {
    EXPECT_EQ(-1, mdns_query(name, &result)) << name;
  }
}

}  // namespace
