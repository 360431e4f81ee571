// Host candidates: which local addresses are offered (a table of interface
// lists, and the interfaces of a test namespace), announced addresses
// first with the port of the local candidates, the lines of the offer, and
// two agents connecting over IPv6.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/webrtc/ice_test_net.h"
#include "tests/unit/webrtc/ice_test_driver.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_host_addr.h"

namespace {

// Parses with port 0, as the address lists compare IPs alone. A bad literal is reported through
// EXPECT, since ASSERT cannot be used in a function that returns a value; the caller then goes on
// with what is in a.
TRANSPORT_ADDR addr(const char* text) {
  TRANSPORT_ADDR a = {};
  EXPECT_EQ(0, transport_addr_parse(&a, text, 0)) << text;
  return a;
}

std::string text(const TRANSPORT_ADDR& a) {
  char out[64];
  return transport_addr_ip_text(&a, out, sizeof(out));
}

// Runs the selection and joins the result with spaces, so that one string in the table states both
// which addresses are picked and in what order. An empty string means that none was.
std::string picked(const std::vector<ICE_IFADDR>& list, int ipv6, const char* preferred = nullptr) {
  TRANSPORT_ADDR out[ICE_MAX_HOST_ADDRS];
  TRANSPORT_ADDR pref = preferred ? addr(preferred) : TRANSPORT_ADDR{};
  // Without a preferred address the function gets a null pointer and not a zeroed address, which
  // would be a value to compare with.
  int n = ice_pick_host_addresses(list.data(), (int)list.size(), ipv6, preferred ? &pref : nullptr, out,
                                  ICE_MAX_HOST_ADDRS);
  std::string s;
  for (int i = 0; i < n; i++) s += (i ? " " : "") + text(out[i]);
  return s;
}

// Up and running together stand for an interface that is enabled and has carrier. The table drops
// one flag at a time to show that either one alone is not enough.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
constexpr unsigned kLoop = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;

TEST(IceHostAddr, WhichAddressesAreOffered) {
  auto e = [](unsigned flags, const char* a) { return ICE_IFADDR{flags, addr(a)}; };
  struct Case {
    const char* name;
    std::vector<ICE_IFADDR> list;
    int ipv6;
    // Null where no default route address is known. An address that is not in the list must not be
    // added by being preferred.
    const char* preferred;
    const char* want;
  } cases[] = {
      {"loopback only", {e(kLoop, "127.0.0.1"), e(kLoop, "::1")}, 0, nullptr, "127.0.0.1"},
      {"loopback only, IPv6 on", {e(kLoop, "127.0.0.1"), e(kLoop, "::1")}, 1, nullptr, "127.0.0.1 ::1"},
      {"loopback left out beside others", {e(kLoop, "127.0.0.1"), e(kUp, "10.1.0.2")}, 0, nullptr, "10.1.0.2"},
      {"every address, in order",
       {e(kUp, "10.1.0.2"), e(kUp, "10.3.0.7"), e(kUp, "192.168.1.4")}, 0, nullptr, "10.1.0.2 10.3.0.7 192.168.1.4"},
      {"the default route's first", {e(kUp, "10.1.0.2"), e(kUp, "10.3.0.7")}, 0, "10.3.0.7", "10.3.0.7 10.1.0.2"},
      {"a preferred address not listed changes nothing", {e(kUp, "10.1.0.2")}, 0, "10.9.9.9", "10.1.0.2"},
      {"link-local left out", {e(kUp, "169.254.3.4"), e(kUp, "10.1.0.2"), e(kUp, "fe80::1")}, 1, nullptr,
       "10.1.0.2"},
      {"down or without carrier left out",
       {e(IFF_UP, "10.4.0.1"), e(IFF_RUNNING, "10.5.0.1"), e(kUp, "10.1.0.2")}, 0, nullptr, "10.1.0.2"},
      {"IPv6 only when on", {e(kUp, "fd00::5"), e(kUp, "10.1.0.2")}, 0, nullptr, "10.1.0.2"},
      {"IPv6 after IPv4", {e(kUp, "fd00::5"), e(kUp, "10.1.0.2"), e(kUp, "2001:db8::9")}, 1, nullptr,
       "10.1.0.2 fd00::5 2001:db8::9"},
      {"duplicates once", {e(kUp, "10.1.0.2"), e(kUp, "10.1.0.2")}, 0, "10.1.0.2", "10.1.0.2"},
      {"nothing usable", {e(IFF_UP, "10.1.0.2"), e(0, "127.0.0.1")}, 0, nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, picked(c.list, c.ipv6, c.preferred)) << c.name;

  std::vector<ICE_IFADDR> many;
  for (int i = 0; i < 20; i++) many.push_back(e(kUp, ("10.0.0." + std::to_string(i + 1)).c_str()));
  TRANSPORT_ADDR out[ICE_MAX_HOST_ADDRS];
  EXPECT_EQ(ICE_MAX_HOST_ADDRS, ice_pick_host_addresses(many.data(), 20, 0, nullptr, out, ICE_MAX_HOST_ADDRS));
}

// Gives each test one zeroed and reset agent, with the ICE options back at their defaults before
// and after it.
class IceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stricter than the other ICE tests, which accept a result of 0 as well: these tests add
    // interfaces and count addresses, so what is already in the namespace matters.
    if (ice_test_enter_netns() != 1) GTEST_SKIP() << "needs a private network namespace of its own";
    // Options are set through a global call and not per agent, so they are put back before the
    // agent is reset and again in TearDown; otherwise one test's announced addresses would show up
    // in the next.
    ice_set_options(nullptr);
    agent_.reset(new ICE_AGENT);
    memset(agent_.get(), 0, sizeof(ICE_AGENT));
    ice_agent_reset(agent_.get());
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, and then there is no agent yet.
    if (agent_) ice_agent_close(agent_.get());
    ice_set_options(nullptr);
  }
  // The namespace's own interfaces: a veth pair with private, link-local
  // and IPv6 addresses; the default route leaves from 10.77.0.1.
  void add_interfaces() {
    ASSERT_EQ(0, ice_test_sh("ip link add vh0 type veth peer name vh1 && ip link set vh0 up && ip link set vh1 up"
                             " && ip addr add 10.77.1.1/24 dev vh1 && ip addr add 10.77.0.1/24 dev vh0"
                             " && ip addr add 169.254.7.7/16 dev vh1"
                             " && ip -6 addr add fd00:77::1/64 dev vh0 nodad"
                             " && ip route add default via 10.77.0.2 dev vh0 src 10.77.0.1"));
  }
  // Returns the candidate lines without their line feed. The search resumes one character on, so
  // that it does not find the same line again, and strchr relies on each candidate line ending in
  // a line feed, as the agent's text does.
  std::vector<std::string> lines(const char* text) {
    std::vector<std::string> out;
    for (const char* p = strstr(text, "a=candidate:"); p; p = strstr(p + 1, "a=candidate:")) {
      out.emplace_back(p, strchr(p, '\n') - p);
    }
    return out;
  }
  std::unique_ptr<ICE_AGENT> agent_;
  char text_[ICE_TEXT_SIZE];
};

// Runs the same agent through two rounds, IPv6 off and then on. Options are set before the reset
// and the open, so that the second round starts with IPv6 on.
TEST_F(IceHost, EveryUsableAddressOnePort) {
  add_interfaces();
  for (int ipv6 : {0, 1}) {
    ICE_OPTIONS o = {};
    o.ipv6 = ipv6;
    ice_set_options(&o);
    ice_agent_reset(agent_.get());
    ASSERT_EQ(0, ice_test_open(agent_.get()));
    // Opening an agent that is already open has to succeed as well.
    ASSERT_EQ(0, ice_test_open(agent_.get()));
  ice_gather_host(agent_.get(), text_, sizeof(text_));
    std::vector<std::string> want = {"10.77.0.1", "10.77.1.1"};
    if (ipv6) want.push_back("fd00:77::1");
    ASSERT_EQ((int)want.size(), agent_->local_count) << text_;
    uint16_t port = agent_->local[0].addr.port;
    for (int i = 0; i < agent_->local_count; i++) {
      const ICE_CANDIDATE& c = agent_->local[i];
      EXPECT_EQ(want[i], text(c.addr));
      EXPECT_EQ(port, c.addr.port);
      EXPECT_EQ(ICE_CAND_HOST, c.type);
      // A local address is its own base; only announced addresses have a different one.
      EXPECT_TRUE(transport_addr_same_ip(&c.addr, &c.base));
      if (i > 0) {
        // Strictly falling priorities carry the order of the list over to the peer.
        EXPECT_LT(c.priority, agent_->local[i - 1].priority);
      }
    }
    auto l = lines(text_);
    ASSERT_EQ(want.size(), l.size());
    // The last line is the IPv6 one in the second round, so this also checks how such an address
    // is written: bare, without brackets.
    EXPECT_NE(std::string::npos, l.back().find(" " + want.back() + " " + std::to_string(port) + " typ host"));
  }
}

// Announced addresses come first, on the local candidates' port, and map to
// the first local address of their family.
TEST_F(IceHost, AnnouncedAddressesFirst) {
  add_interfaces();
  ICE_OPTIONS o = {};
  o.ipv6 = 1;
  // The families are mixed so that the mapping by family shows: the two IPv4 addresses share one
  // base, and the IPv6 address between them gets the IPv6 one.
  o.announced[0] = addr("203.0.113.5");
  o.announced[1] = addr("2001:db8::5");
  o.announced[2] = addr("198.51.100.9");
  o.announced_count = 3;
  ice_set_options(&o);
  ASSERT_EQ(0, ice_test_open(agent_.get()));
  ice_gather_host(agent_.get(), text_, sizeof(text_));
  // Three announced and three local addresses.
  ASSERT_EQ(6, agent_->local_count) << text_;
  const ICE_CANDIDATE* c = agent_->local;
  const char* order[] = {"203.0.113.5", "2001:db8::5", "198.51.100.9", "10.77.0.1", "10.77.1.1", "fd00:77::1"};
  const char* base[] = {"10.77.0.1", "fd00:77::1", "10.77.0.1", "10.77.0.1", "10.77.1.1", "fd00:77::1"};
  uint16_t port = c[0].addr.port;
  EXPECT_GE(port, 30000);
  EXPECT_LE(port, 59999);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(order[i], text(c[i].addr)) << i;
    EXPECT_EQ(base[i], text(c[i].base)) << i;
    EXPECT_EQ(port, c[i].addr.port);
    // The local preference drops by one per place, which lowers the priority by 256: 2130706431
    // for the first candidate, 2130706175 for the second.
    EXPECT_EQ(0x7E000000u + (65535u - i) * 256u + 255u, c[i].priority) << i;
  }
  auto l = lines(text_);
  ASSERT_EQ(6u, l.size());
  char want[128];
  snprintf(want, sizeof(want), "a=candidate:1 1 UDP %u 203.0.113.5 %d typ host", c[0].priority, port);
  // The whole line is compared, so an announced address goes out as a plain host candidate, with
  // no related address that would give away its base.
  EXPECT_EQ(want, l[0]);
  snprintf(want, sizeof(want), "a=candidate:2 1 UDP %u 2001:db8::5 %d typ host", c[1].priority, port);
  EXPECT_EQ(want, l[1]);
}

// In a namespace with loopback only, loopback is offered (with announced
// addresses before it), IPv6 or not.
TEST_F(IceHost, LoopbackOnlyNamespace) {
  // add_interfaces is not called here, so loopback is the sole address the agent can find, and it
  // also has to serve as the base of the announced one.
  ICE_OPTIONS o = {};
  o.announced[0] = addr("203.0.113.5");
  o.announced_count = 1;
  ice_set_options(&o);
  ASSERT_EQ(0, ice_test_open(agent_.get()));
  ice_gather_host(agent_.get(), text_, sizeof(text_));
  ASSERT_EQ(2, agent_->local_count);
  EXPECT_EQ("203.0.113.5", text(agent_->local[0].addr));
  EXPECT_EQ("127.0.0.1", text(agent_->local[0].base));
  EXPECT_EQ("127.0.0.1", text(agent_->local[1].addr));
}

}  // namespace

namespace {

// Two agents with IPv6 on check each other over ::1: candidate lines,
// the dual-stack socket, IPv6 (XOR-)MAPPED-ADDRESS and the data path.
TEST(IceIpv6, TwoAgentsConnectOverIpv6) {
  // A shared namespace is enough here, as the test adds no interfaces and works on loopback.
  if (ice_test_enter_netns() < 0) GTEST_SKIP() << "needs a private network namespace";
  ICE_OPTIONS o = {};
  o.ipv6 = 1;
  ice_set_options(&o);
  std::unique_ptr<ICE_AGENT> a(new ICE_AGENT), b(new ICE_AGENT);
  ICE_AGENT* agents[2] = {a.get(), b.get()};
  char texts[2][ICE_TEXT_SIZE];
  for (int i = 0; i < 2; i++) {
    memset(agents[i], 0, sizeof(ICE_AGENT));
    ice_agent_reset(agents[i]);
    ice_test_gather(agents[i], nullptr, 0, texts[i], sizeof(texts[i]));
    // Only the IPv6 candidate, on a port of each agent's own.
    ICE_CANDIDATE c = agents[i]->local[agents[i]->local_count - 1];
    // IPv6 candidates are added after IPv4, so the last local one is expected to be ::1.
    ASSERT_TRUE(transport_addr_is_v6(&c.addr)) << texts[i];
    // Agent 0 keeps its port and agent 1 moves up by one, so two equal gathered ports come apart:
    // 40000 would become 40000 and 40001. Address and base have to move together.
    c.addr.port = c.base.port = (uint16_t)(c.addr.port + i);
    c.foundation = 1;
    agents[i]->local[0] = c;
    agents[i]->local_count = 1;
    // The gathered text still lists the IPv4 candidate and the old port, so it is written again
    // from the edited list before the other agent reads it.
    ice_write_text(agents[i], texts[i], sizeof(texts[i]));
    ASSERT_NE(nullptr, strstr(texts[i], " ::1 ")) << texts[i];
  }
  // One local and one remote candidate make one pair on either side.
  ASSERT_EQ(1, ice_test_answer(a.get(), texts[1]));
  ASSERT_EQ(1, ice_test_answer(b.get(), texts[0]));
  // Counts the agents whose checks have ended, connected or not.
  std::atomic<int> done{0};
  auto run = [&done](ICE_AGENT* agent, std::atomic<IceCheckResult>* result) {
    uint8_t buf[1500];
    // The agent that ends first goes on receiving until the other is through as well, because the
    // other side's checks still need its answers. The 20 rounds bound the loop if one side never
    // gets there.
    for (int i = 0; i < 20 && done.load() < 2; i++) {
      if (result->load() != IceCheckResult::Running) {
        ice_test_recv(agent, buf, sizeof(buf));
        continue;
      }
      IceCheckResult rc = ice_test_step(agent);
      if (rc != IceCheckResult::Running) {
        // Stored before the count goes up, so both results are in place once done reaches 2.
        result->store(rc);
        done++;
      }
    }
  };
  std::atomic<IceCheckResult> ra{IceCheckResult::Running}, rb{IceCheckResult::Running};
  // Each agent needs the other to answer while it runs its own checks, so they run side by side.
  std::thread ta(run, a.get(), &ra), tb(run, b.get(), &rb);
  ta.join();
  tb.join();
  ASSERT_EQ(IceCheckResult::Connected, ra.load());
  ASSERT_EQ(IceCheckResult::Connected, rb.load());
  EXPECT_EQ(AF_INET6, a->sock.family);
  // The escape ends before the "h", which is no hex digit, so this is six bytes. The first, 0x17,
  // lies outside the 0 to 3 that RFC 7983 gives to STUN, so the payload is not taken for a check.
  const std::string hello = "\x17hello";
  EXPECT_EQ((int)hello.size(), ice_send(a.get(), (const uint8_t*)hello.data(), (int)hello.size()));
  uint8_t buf[1500];
  int n = 0;
  // Receives that return 0 are passed over, for example when late ICE traffic is still in the
  // queue; a negative result ends the loop and fails the check below.
  for (int i = 0; i < 5 && n == 0; i++) n = ice_test_recv(b.get(), buf, sizeof(buf));
  ASSERT_EQ((int)hello.size(), n);
  EXPECT_TRUE(transport_addr_is_v6(&b->last_from));
  ice_agent_close(a.get());
  ice_agent_close(b.get());
  // There is no fixture here to put the options back, and IPv6 would otherwise stay on for later
  // tests in the process.
  ice_set_options(nullptr);
}

}  // namespace
