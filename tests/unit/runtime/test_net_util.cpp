/*
 * Checks name lookup, the interface table, the choice of local address and TCP connects with a
 * time-out, using real sockets. Most calls give 1 for success and 0 for failure, while
 * tcp_connect_timeout gives a descriptor or 0. Tests whose results depend on the network skip
 * themselves unless they run in the loopback-only namespace. Those that need routes or further
 * links build a network of their own in a child process, which sends its result back as text
 * through a pipe.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/addr_check.h"
#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"

namespace {

// These tests assume the loopback-only namespace of scripts/netns-run.
bool in_private_netns() {
  const char* v = getenv("VC_IN_NETNS");
  return v && strcmp(v, "1") == 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave the helper and the test would run on.
#define REQUIRE_NETNS() \
  if (!in_private_netns()) GTEST_SKIP() << "run inside scripts/netns-run"

// Gives an empty string for families other than IPv4 and IPv6.
std::string text_of(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof(buf));
  return buf;
}

// Binds to ::1 to find out, since a system can offer IPv6 sockets and still have no loopback
// address.
bool has_ipv6_loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// A listening loopback socket on an ephemeral port.
struct Listener {
  int fd = -1;
  sockaddr_storage addr{};
  // On failure the socket is closed and fd is left at -1, so the caller has to check fd before
  // using the address.
  Listener(int family, int backlog) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.ss_family = sa_family_t(family);
    if (family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&addr)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr = in6addr_loopback;
    socklen_t len = sockaddr_len(sa());
    // The port is 0 at bind, so the system picks a free one. getsockname then writes that port
    // into addr, which is what lets a test connect to it.
    if (fd < 0 || bind(fd, sa(), len) != 0 || listen(fd, backlog) != 0 || getsockname(fd, sa(), &len) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  // The object owns its socket. A copy would close the same descriptor twice, so tests keep it as
  // a local variable.
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&addr); }
};

TEST(NetResolve, NumericAndLocalNames) {
  // An ipv6 value of -1 means that the flag is not checked. When both families are found, text is
  // compared with the IPv4 address.
  struct Case {
    const char* host;
    int kind;
    int result, ipv4, ipv6;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 0, 1, 1, 0, "127.0.0.1"},
      {"127.0.0.1", 1, 1, 1, 0, "127.0.0.1"},
      {"::1", 0, 1, 0, 1, "::1"},
      {"localhost", 0, 1, 1, -1, "127.0.0.1"},  // /etc/hosts decides about ::1
      {"127.0.0.1", 2, 0, 0, 0, ""},           // unknown kind
  };
  for (const Case& c : cases) {
    HT_ADDR addr;
    // Filled with a pattern first, so a field the call fails to set does not pass for zero by
    // chance.
    memset(&addr, 0xAB, sizeof(addr));
    EXPECT_EQ(c.result, get_address_by_name(c.host, c.kind, &addr)) << c.host;
    EXPECT_EQ(c.ipv4, addr.ipv4) << c.host;
    if (c.ipv6 >= 0) { EXPECT_EQ(c.ipv6, addr.ipv6) << c.host; }
    if (addr.ipv4) {
      EXPECT_EQ(AF_INET, addr.addr4.sin_family);
      EXPECT_EQ(0, addr.addr4.sin_port);
      EXPECT_EQ(c.text, text_of(reinterpret_cast<sockaddr*>(&addr.addr4)));
    } else if (addr.ipv6) {
      EXPECT_EQ(AF_INET6, addr.addr6.sin6_family);
      EXPECT_EQ(0, addr.addr6.sin6_port);
      EXPECT_EQ(c.text, text_of(reinterpret_cast<sockaddr*>(&addr.addr6)));
    } else {
      EXPECT_EQ(0, addr.ipv6);  // the record is cleared on failure
    }
  }
  HT_ADDR addr;
  EXPECT_EQ(0, get_address_by_name(nullptr, 0, &addr));
}

// Listen addresses as -t checks them: literals, names that resolve, and
// digits and dots that are no IPv4 address (never looked up as names).
TEST(NetAddressUsable, LiteralsAndNames) {
  struct Case {
    const char* text;
    int usable;
  } cases[] = {
      {"127.0.0.1", 1}, {"0.0.0.0", 1},     {"::1", 1},        {"fe80::1", 1},       {"localhost", 1},
      {"999.1.1.1", 0}, {"1.2.3", 0},       {"1.2.3.4.5", 0},  {"::g", 0},           {"", 0},
      {"a b", 0},       {"no-such-host.invalid", 0},
  };
  // The .invalid domain is reserved and never resolves, so that case does not depend on the name
  // server in use.
  for (const Case& c : cases) EXPECT_EQ(c.usable, net_address_usable(c.text)) << c.text;
  EXPECT_EQ(0, net_address_usable(nullptr));
}

// The table is a 4-byte count followed by entries of 70 bytes, so two entries need 4 + 140 = 144
// bytes. The caller asks for the size first and then calls again with a buffer of that size.
TEST(NetIfTable, SizeQueryThenFill) {
  REQUIRE_NETNS();
  uint32_t size = 0;
  EXPECT_EQ(0, get_ifinfo_table(nullptr, &size));
  ASSERT_GE(size, 4u + 70u);
  ASSERT_EQ(0u, (size - 4) % 70);
  const uint32_t entries = (size - 4) / 70;

  std::vector<char> buf(size);
  auto* table = reinterpret_cast<IFINFO_TABLE*>(buf.data());
  // Room for the count alone. The call reports failure, writes the size it needs into small and
  // leaves the count at 0.
  uint32_t small = 4;
  EXPECT_EQ(0, get_ifinfo_table(table, &small));
  EXPECT_EQ(size, small);
  EXPECT_EQ(0u, table->count);

  uint32_t full = size;
  ASSERT_EQ(1, get_ifinfo_table(table, &full));
  ASSERT_EQ(entries, table->count);
  bool saw_v4_loopback = false;
  for (uint32_t i = 0; i < table->count; i++) {
    const IFINFO_ENTRY& e = table->entries[i];
    EXPECT_TRUE(e.family == AF_INET || e.family == AF_INET6);
    if (e.family == AF_INET && strcmp(e.address, "127.0.0.1") == 0) {
      saw_v4_loopback = true;
      EXPECT_EQ(8, e.prefix_length);
    }
    if (e.family == AF_INET6 && strcmp(e.address, "::1") == 0) { EXPECT_EQ(128, e.prefix_length); }
  }
  EXPECT_TRUE(saw_v4_loopback);
}

TEST(NetLocalIp, FallsBackToTheInterfaceTableWithoutADefaultRoute) {
  REQUIRE_NETNS();
  LogCapture log(HT_LOG_WARN);
  sockaddr_storage addr{};
  // The family is input as well as output: the caller sets it to say which kind of address it
  // wants.
  addr.ss_family = AF_INET;
  ASSERT_EQ(1, get_local_ip(&addr));
  EXPECT_EQ(AF_INET, addr.ss_family);
  EXPECT_EQ("127.0.0.1", text_of(reinterpret_cast<sockaddr*>(&addr)));
  EXPECT_TRUE(log.contains("get_route_if_ip, route lookup failed"));

  if (has_ipv6_loopback()) {
    sockaddr_storage a6{};
    a6.ss_family = AF_INET6;
    ASSERT_EQ(1, get_local_ip(&a6));
    EXPECT_EQ("::1", text_of(reinterpret_cast<sockaddr*>(&a6)));
  }

  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_EQ(0, get_local_ip(&other));
}

TEST(NetRoute, LoopbackDestinationUsesTheLoopbackInterface) {
  REQUIRE_NETNS();
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(0x7F000005);  // 127.0.0.5
  sockaddr_storage local{};
  ASSERT_EQ(1, get_route_if_ip(reinterpret_cast<sockaddr*>(&dst), &local));
  EXPECT_EQ("127.0.0.1", text_of(reinterpret_cast<sockaddr*>(&local)));

  sockaddr_in wildcard{};
  wildcard.sin_family = AF_INET;
  EXPECT_EQ(0, get_route_if_ip(reinterpret_cast<sockaddr*>(&wildcard), &local));  // only loopback here
}

// get_local_ip for both families as "v4 v6" text; IPv6 scoped addresses
// carry "%<interface>".
std::string local_ips() {
  // Each family adds its text and one space, so results end in a space and the expected strings
  // below do too.
  std::string out;
  for (int family : {AF_INET, AF_INET6}) {
    sockaddr_storage a{};
    a.ss_family = sa_family_t(family);
    if (!get_local_ip(&a)) {
      out += "none ";
      continue;
    }
    out += text_of(reinterpret_cast<sockaddr*>(&a));
    char name[IF_NAMESIZE] = "";
    if (family == AF_INET6 && reinterpret_cast<sockaddr_in6*>(&a)->sin6_scope_id)
      out += std::string("%") + (if_indextoname(reinterpret_cast<sockaddr_in6*>(&a)->sin6_scope_id, name) ? name : "?");
    out += " ";
  }
  return out;
}

// Runs the shell setup in a fresh network namespace of a child process (the
// shared test namespace stays untouched) and returns local_ips() there, or
// "skip" when namespaces or veth links are not available.
std::string local_ips_in_fresh_netns(const char* setup) {
  int p[2];
  if (pipe(p) != 0) return "skip";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string out = "skip";
    // The child makes its own namespace, so nothing it sets up has to be undone. Lack of rights or
    // a failing command leaves "skip" in place.
    if (unshare(CLONE_NEWNET) == 0 && system(setup) == 0) out = local_ips();
    if (write(p[1], out.data(), out.size()) < 0) _exit(1);
    // _exit leaves out the exit handlers and buffered output the child inherited from the test
    // program.
    _exit(0);
  }
  // The parent has to close its write end, or the read loop below would never see the end of the
  // data.
  close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
  close(p[0]);
  int status = 0;
  // Waits for the child so that it does not stay behind as a zombie.
  waitpid(pid, &status, 0);
  return out;
}

// The text ends in "&&" so that a test can append its own commands as the next string literal. One
// failing command then makes the whole setup fail.
#define VETH_PAIR \
  "exec >/dev/null 2>&1; ip link set lo up && ip link add v0 type veth peer name v1 && "

TEST(NetLocalIp, FollowsTheDefaultRouteWithTheLowestMetric) {
  // The route through v1 has metric 5 against 10 for v0, so v1's address is expected although v0's
  // route was added first. "nodad" makes the IPv6 address usable at once, without the wait for
  // duplicate detection.
  std::string got = local_ips_in_fresh_netns(VETH_PAIR
      "ip addr add 10.9.9.2/24 dev v0 && ip addr add 10.7.7.2/24 dev v1 && "
      "ip link set v0 up && ip link set v1 up && ip -6 addr add fd00::2/64 dev v0 nodad && "
      "ip route add default via 10.9.9.1 dev v0 metric 10 && "
      "ip route add default via 10.7.7.1 dev v1 metric 5 && "
      "ip -6 route add default via fd00::1 dev v0");
  if (got == "skip") GTEST_SKIP() << "no private namespace with veth links here";
  EXPECT_EQ("10.7.7.2 fd00::2 ", got);
}

TEST(NetLocalIp, WithoutARouteTakesTheFirstOrdinaryAddress) {
  // The link-local address is added first, so taking simply the first entry of the interface would
  // give the wrong one.
  std::string got = local_ips_in_fresh_netns(VETH_PAIR
      "ip addr add 169.254.3.3/16 dev v0 && ip addr add 10.9.9.2/24 dev v0 && "
      "ip link set v0 up && ip link set v1 up");
  if (got == "skip") GTEST_SKIP() << "no private namespace with veth links here";
  // 169.254/16 is passed over; IPv6 has only link-local and ::1, so the
  // interface table's first IPv6 entry (::1) is taken.
  EXPECT_EQ("10.9.9.2 ::1 ", got);
}

TEST(NetLocalIp, LinkLocalOnlyIpv6FallsBackToTheTableWithItsScope) {
  std::string got = local_ips_in_fresh_netns(VETH_PAIR "ip link set v0 up && ip link set v1 up && ip link set lo down");
  if (got == "skip") GTEST_SKIP() << "no private namespace with veth links here";
  EXPECT_EQ(0u, got.find("none fe80::")) << got;
  // A link-local address means nothing without its interface, so the scope must be filled in.
  // Either end of the pair may be taken, so only the "v" is checked.
  EXPECT_NE(std::string::npos, got.find("%v")) << got;
}

TEST(NetConnect, ConnectsToALoopbackListenerInBlockingMode) {
  REQUIRE_NETNS();
  std::vector<int> families = {AF_INET};
  if (has_ipv6_loopback()) families.push_back(AF_INET6);
  for (int family : families) {
    Listener l(family, 4);
    ASSERT_GE(l.fd, 0);
    int fd = tcp_connect_timeout(l.sa(), 1000);
    ASSERT_GT(fd, 0) << family;
    // The time-out must not leave the descriptor in non-blocking mode, since callers go on to use
    // plain reads and writes.
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    int peer = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(2, write(fd, "hi", 2));
    char buf[2];
    EXPECT_EQ(2, read(peer, buf, 2));
    close(peer);
    close(fd);
  }
}

TEST(NetConnect, RefusedAndUnsupportedGiveZero) {
  REQUIRE_NETNS();
  sockaddr_storage closed_port{};
  {
    Listener l(AF_INET, 1);  // take a free port, then close it
    ASSERT_GE(l.fd, 0);
    // The address is copied out before the listener closes at the end of the block, so its port is
    // known but nobody listens there.
    closed_port = l.addr;
  }
  EXPECT_EQ(0, tcp_connect_timeout(reinterpret_cast<sockaddr*>(&closed_port), 2000));

  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  EXPECT_EQ(0, tcp_connect_timeout(reinterpret_cast<sockaddr*>(&unix_addr), 100));
  EXPECT_EQ(0, tcp_connect_timeout(nullptr, 100));
}

TEST(NetConnect, GivesUpAfterTheTimeOutWhenSynsAreDropped) {
  REQUIRE_NETNS();
  // A listener with a full accept queue drops new SYNs, like a silent host.
  Listener l(AF_INET, 0);
  ASSERT_GE(l.fd, 0);
  std::vector<int> queued;
  for (int i = 0; i < 4; i++) {  // fill the queue
    // Connects until one attempt times out, which shows that the queue is full. Nothing is
    // accepted meanwhile, so the queue cannot empty again.
    int fd = tcp_connect_timeout(l.sa(), 100);
    if (fd <= 0) break;
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());
  const uint32_t timeout = 300;
  uint32_t start = sys_os_get_ms();
  EXPECT_EQ(0, tcp_connect_timeout(l.sa(), timeout));
  // Unsigned subtraction gives the right difference even if the millisecond counter wraps in
  // between.
  uint32_t elapsed = sys_os_get_ms() - start;
  // The 20 ms allow for the coarseness of the clock.
  EXPECT_GE(elapsed, timeout - 20);  // waited for the time-out, not less
  for (int fd : queued) close(fd);
}

// 0 stands for a family without a known address size, and for a null pointer.
TEST(NetUtil, SockaddrLength) {
  sockaddr_storage s{};
  s.ss_family = AF_INET;
  EXPECT_EQ(sizeof(sockaddr_in), sockaddr_len(reinterpret_cast<sockaddr*>(&s)));
  s.ss_family = AF_INET6;
  EXPECT_EQ(sizeof(sockaddr_in6), sockaddr_len(reinterpret_cast<sockaddr*>(&s)));
  s.ss_family = AF_UNIX;
  EXPECT_EQ(0u, sockaddr_len(reinterpret_cast<sockaddr*>(&s)));
  EXPECT_EQ(0u, sockaddr_len(nullptr));
}

}  // namespace
