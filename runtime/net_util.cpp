// Name resolution, the interface table, the kernel's route choice and a TCP
// connect with a time-out.
#include "runtime/net_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

// ---- adapters (getifaddrs) ----

// Owns the list from getifaddrs.
struct IfAddrs {
  ifaddrs* list = nullptr;
  IfAddrs(const char* caller) {
    if (getifaddrs(&list) != 0) {
      // getifaddrs leaves the pointer unspecified on failure; null lets loops over the list and
      // the destructor do nothing.
      list = nullptr;
      log_print(HT_LOG_WARN, "%s, getifaddrs error: %d\n", caller, errno);
    }
  }
  ~IfAddrs() {
    if (list) freeifaddrs(list);
  }
  // A copy would free the same list twice.
  IfAddrs(const IfAddrs&) = delete;
  IfAddrs& operator=(const IfAddrs&) = delete;
};

bool is_ip_family(int family) { return family == AF_INET || family == AF_INET6; }

bool is_up(const ifaddrs* ifa) { return (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING); }

// Entries without an address have a null ifa_addr. AF_UNSPEC makes the family filters drop them
// before anything dereferences the pointer.
int family_of(const ifaddrs* ifa) { return ifa->ifa_addr ? ifa->ifa_addr->sa_family : AF_UNSPEC; }

// Interface index of an entry; IPv4 alias labels ("eth0:1") name their
// device before the colon.
unsigned if_index_of(const ifaddrs* ifa) {
  // The colon is cut in a local copy, so the list keeps its label; "eth0:1" is looked up as
  // "eth0".
  char name[IF_NAMESIZE + 1];
  snprintf(name, sizeof(name), "%s", ifa->ifa_name ? ifa->ifa_name : "");
  char* colon = strchr(name, ':');
  if (colon) *colon = '\0';
  return if_nametoindex(name);
}

int prefix_length(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* bytes;
  int n;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return 0;
  }
  int bits = 0;
  for (int i = 0; i < n; i++) bits += __builtin_popcount(bytes[i]);
  return bits;
}

// Address text; IPv6 link-local addresses carry their interface ("%eth0")
// so that the text converts back to a usable address.
void address_text(const ifaddrs* ifa, char* out, size_t size) {
  // Leaves an empty string behind if the conversion fails.
  out[0] = '\0';
  if (ifa->ifa_addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, out, socklen_t(size));
    return;
  }
  const sockaddr_in6* a6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof(text))) return;
  // A link-local address is ambiguous without its interface. The longest result, 45 characters of
  // address, "%" and a 15-character name, still fits the 65-byte field of a table entry.
  if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr) && ifa->ifa_name)
    snprintf(out, size, "%s%%%s", text, ifa->ifa_name);
  else
    snprintf(out, size, "%s", text);
}

bool is_special(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    // Converted to host order so that the shifts pick out the leading octets on either byte order.
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127 || (a >> 16) == 0xA9FE;  // loopback, 169.254/16
  }
  const in6_addr* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(a6) || IN6_IS_ADDR_LINKLOCAL(a6);
}

// Expects an IPv4 or IPv6 address: for another family sockaddr_len gives 0, and the else branch
// would still treat the result as IPv6. The port is cleared because callers want the address
// alone.
void copy_address(const sockaddr* sa, sockaddr_storage* out) {
  memset(out, 0, sizeof(*out));
  memcpy(out, sa, sockaddr_len(sa));
  if (sa->sa_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(out)->sin_port = 0;
  else
    reinterpret_cast<sockaddr_in6*>(out)->sin6_port = 0;
}

// First address of the family on interface ifindex, or (ifindex 0) the
// first one on an up interface that is neither loopback nor link-local.
int pick_adapter_address(int family, unsigned ifindex, sockaddr_storage* out) {
  IfAddrs ifs("get_route_if_ip");
  for (const ifaddrs* ifa = ifs.list; ifa; ifa = ifa->ifa_next) {
    if (family_of(ifa) != family) continue;
    // With a given index the interface is already chosen, so its first address of the family is
    // taken without the up, loopback and link-local tests.
    if (ifindex) {
      if (if_index_of(ifa) != ifindex) continue;
    } else if (!is_up(ifa) || is_special(ifa->ifa_addr)) {
      continue;
    }
    copy_address(ifa->ifa_addr, out);
    return 1;
  }
  return 0;
}

// ---- best interface (rtnetlink) ----

struct NetlinkSocket {
  int fd;
  NetlinkSocket() : fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd < 0) return;
    timeval tv{1, 0};  // the kernel answers at once; never hang on it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~NetlinkSocket() {
    if (fd >= 0) close(fd);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
};

// Sent as one block, with the attribute area directly behind the route header. The largest
// attribute written is an IPv6 destination, 4 + 16 = 20 bytes.
struct RouteRequest {
  nlmsghdr hdr;
  rtmsg rt;
  char attrs[64];
};

// usable is set only once an output interface is known; a route without a metric attribute keeps
// priority 0.
struct RouteInfo {
  bool usable = false;
  unsigned oif = 0;
  uint32_t priority = 0;
};

// Output interface, metric and table of one route message.
RouteInfo parse_route(const nlmsghdr* h, bool default_only) {
  RouteInfo info;
  const rtmsg* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // A default route has destination length 0. The type test drops entries such as unreachable or
  // blackhole routes, which lead nowhere.
  if (default_only && (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST)) return info;
  // rtm_table has just 8 bits, so an RTA_TABLE attribute, which carries the full 32-bit number,
  // replaces it below.
  uint32_t table = rt->rtm_table;
  int attr_len = int(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      memcpy(&info.oif, RTA_DATA(a), sizeof(uint32_t));
    } else if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      memcpy(&info.priority, RTA_DATA(a), sizeof(uint32_t));
    } else if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      memcpy(&table, RTA_DATA(a), sizeof(uint32_t));
    } else if (a->rta_type == RTA_MULTIPATH && !info.oif && RTA_PAYLOAD(a) >= sizeof(rtnexthop)) {
      // A multipath route lists several next hops; the first one's interface stands for the route
      // unless an output interface was already read.
      info.oif = unsigned(static_cast<const rtnexthop*>(RTA_DATA(a))->rtnh_ifindex);
    }
  }
  // Tested after the loop, since RTA_TABLE may have changed the table number.
  if (default_only && table != RT_TABLE_MAIN) return info;
  info.usable = info.oif != 0;
  return info;
}

// Sends one request and walks the answers; for a dump the default route with
// the lowest metric wins, otherwise the single route answer is taken.
unsigned netlink_route_query(RouteRequest* req, bool dump) {
  NetlinkSocket nl;
  if (nl.fd < 0) return 0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl.fd, req, req->hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) return 0;

  // The buffer is read through nlmsghdr pointers, hence the alignment.
  alignas(nlmsghdr) char buf[32768];
  RouteInfo best;
  // A dump can arrive in several datagrams, so best is kept across recv calls until NLMSG_DONE. A
  // receive time-out ends the query with 0.
  for (;;) {
    ssize_t n = recv(nl.fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    uint32_t left = uint32_t(n);
    for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // Skips messages that do not answer this request.
      if (h->nlmsg_seq != req->hdr.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) return 0;
      if (h->nlmsg_type == NLMSG_DONE) return best.usable ? best.oif : 0;
      if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      RouteInfo r = parse_route(h, dump);
      if (!dump) return r.usable ? r.oif : 0;
      // The strict comparison keeps the earlier route on equal metrics. A route with no metric
      // counts as 0 and so beats one with metric 100.
      if (r.usable && (!best.usable || r.priority < best.priority)) best = r;
    }
  }
}

bool is_wildcard(const sockaddr* dst) {
  if (dst->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(dst)->sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(dst)->sin6_addr);
}

// Index of the interface the kernel routes dst through, or 0. The wildcard
// asks for the default route (the kernel would answer "loopback" for it).
unsigned best_interface(const sockaddr* dst) {
  // Shared by all threads; the atomic increment gives concurrent queries different numbers, and no
  // other data depends on its ordering.
  static uint32_t seq;
  RouteRequest req{};
  req.rt.rtm_family = uint8_t(dst->sa_family);
  req.hdr.nlmsg_type = RTM_GETROUTE;
  req.hdr.nlmsg_seq = __atomic_add_fetch(&seq, 1, __ATOMIC_RELAXED);
  // The wildcard cannot be looked up as a destination, so the whole table is dumped and
  // parse_route filters it for default routes.
  if (is_wildcard(dst)) {
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    return netlink_route_query(&req, true);
  }
  const void* addr;
  int addr_len;
  if (dst->sa_family == AF_INET) {
    addr = &reinterpret_cast<const sockaddr_in*>(dst)->sin_addr;
    addr_len = 4;
  } else {
    addr = &reinterpret_cast<const sockaddr_in6*>(dst)->sin6_addr;
    addr_len = 16;
  }
  // The full address length, 32 or 128 bits, asks for the route to this one host.
  req.rt.rtm_dst_len = uint8_t(addr_len * 8);
  rtattr* a = reinterpret_cast<rtattr*>(req.attrs);
  a->rta_type = RTA_DST;
  a->rta_len = uint16_t(RTA_LENGTH(addr_len));
  memcpy(RTA_DATA(a), addr, size_t(addr_len));
  // The length covers the used part of attrs only: 28 + 8 = 36 bytes for IPv4, 28 + 20 = 48 for
  // IPv6.
  req.hdr.nlmsg_len = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))) + RTA_ALIGN(a->rta_len);
  req.hdr.nlmsg_flags = NLM_F_REQUEST;
  return netlink_route_query(&req, false);
}

// ---- TCP connect ----

bool set_blocking(int fd, bool blocking) {
  // The current flags are read first so that changing O_NONBLOCK leaves the others as they were.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// Waits until fd is writable or timeout_ms passed; true when writable.
bool wait_writable(int fd, uint32_t timeout_ms) {
  // A fixed deadline means that a poll restarted after a signal waits for the remaining time, not
  // the full time-out again.
  uint64_t deadline = sys_os_get_us() + uint64_t(timeout_ms) * 1000;
  for (;;) {
    uint64_t now = sys_os_get_us();
    // Rounds up to whole milliseconds: 1500 us left gives 2499 / 1000 = 2. Rounding down would let
    // poll give up before the deadline.
    uint64_t left_ms = now >= deadline ? 0 : (deadline - now + 999) / 1000;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, int(left_ms > INT_MAX ? INT_MAX : left_ms));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// poll also wakes for a refused or failed connection, so writability alone proves nothing;
// SO_ERROR holds the actual outcome of the connect.
bool connect_finished(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

// 0 covers both a null pointer and an unsupported family, which lets tcp_connect_timeout check its
// argument with this one call.
socklen_t sockaddr_len(const sockaddr* addr) {
  if (!addr) return 0;
  if (addr->sa_family == AF_INET) return sizeof(sockaddr_in);
  if (addr->sa_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

int get_address_by_name(const char* host, int kind, HT_ADDR* addr) {
  if (!addr) return 0;
  // Cleared before the other checks, so both flags read 0 after a failed lookup.
  memset(addr, 0, sizeof(*addr));
  if (!host || (kind != 0 && kind != 1)) return 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming a socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = kind == 0 ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) return 0;
  // The whole result list is walked, so with several addresses of one family the last one stays in
  // addr.
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      memcpy(&addr->addr4, ai->ai_addr, sizeof(sockaddr_in));
      addr->addr4.sin_port = 0;
      addr->ipv4 = 1;
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      memcpy(&addr->addr6, ai->ai_addr, sizeof(sockaddr_in6));
      addr->addr6.sin6_port = 0;
      addr->ipv6 = 1;
    }
  }
  freeaddrinfo(res);
  return addr->ipv4 || addr->ipv6 ? 1 : 0;
}

int get_ifinfo_table(IFINFO_TABLE* table, uint32_t* size) {
  if (!size) return 0;
  IfAddrs ifs("get_ifinfo_table");
  if (!ifs.list) return -1;
  // Without a table the given size counts as 0, which turns the call into a pure size query.
  const uint32_t given = table ? *size : 0;
  // Starts with the count field: three entries need 4 + 3 * 70 = 214 bytes.
  uint32_t need = sizeof(uint32_t);
  uint32_t stored = 0;
  for (const ifaddrs* ifa = ifs.list; ifa; ifa = ifa->ifa_next) {
    if (!is_ip_family(family_of(ifa)) || !is_up(ifa)) continue;
    need += sizeof(IFINFO_ENTRY);
    // Counting goes on after the buffer is full, so need ends up as the size for all entries. As
    // need never shrinks, nothing is stored after the first entry that did not fit.
    if (need > given) continue;
    IFINFO_ENTRY* e = table->entries + stored++;  // entries run past the declared one
    memset(e, 0, sizeof(*e));
    e->family = uint16_t(family_of(ifa));
    e->prefix_length = uint16_t(prefix_length(ifa->ifa_netmask));
    address_text(ifa, e->address, sizeof(e->address));
  }
  // Written only if the buffer can hold the count field; a table that was too small reports the
  // entries that did fit.
  if (given >= sizeof(uint32_t)) table->count = stored;
  if (need > given) {
    *size = need;
    return 0;
  }
  return 1;
}

int get_route_if_ip(const sockaddr* dst, sockaddr_storage* local) {
  if (!dst || !local || !is_ip_family(dst->sa_family)) return 0;
  unsigned ifindex = best_interface(dst);
  // A failed lookup is not final: index 0 makes pick_adapter_address fall back to the first
  // ordinary address on an interface that is up.
  if (!ifindex) log_print(HT_LOG_WARN, "%s, route lookup failed\r\n", "get_route_if_ip");
  return pick_adapter_address(dst->sa_family, ifindex, local);
}

namespace {

// First table entry of the family, converted back from its text.
int first_table_address(int family, sockaddr_storage* out) {
  // Room for 214 entries, (15000 - 4) / 70, so the second call is rarely needed.
  uint32_t size = 15000;
  IFINFO_TABLE* table = static_cast<IFINFO_TABLE*>(malloc(size));
  if (!table) return 0;
  int r = get_ifinfo_table(table, &size);
  if (r == 0) {
    IFINFO_TABLE* bigger = static_cast<IFINFO_TABLE*>(realloc(table, size));
    // A failed realloc leaves the old block allocated, so it is freed here.
    if (!bigger) {
      free(table);
      return 0;
    }
    table = bigger;
    // Interfaces may have been added since the first call. If the table is too small again, r is
    // 0, the loop below is skipped and the function reports nothing found.
    r = get_ifinfo_table(table, &size);
  }
  int found = 0;
  for (uint32_t i = 0; r == 1 && i < table->count && !found; i++) {
    const IFINFO_ENTRY* e = table->entries + i;
    if (e->family != family) continue;
    addrinfo hints{};
    hints.ai_family = family;
    // The text is already numeric, so no name lookup takes place; a "%eth0" suffix becomes the
    // scope id.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(e->address, nullptr, &hints, &res) != 0) break;
    copy_address(res->ai_addr, out);
    freeaddrinfo(res);
    found = 1;
  }
  free(table);
  return found;
}

}  // namespace

int get_local_ip(sockaddr_storage* addr) {
  if (!addr || !is_ip_family(addr->ss_family)) return 0;
  // addr is both input and output: the family is read first, and the result is built in local, so
  // a failure leaves the caller's record unchanged.
  const int family = addr->ss_family;
  sockaddr_storage wildcard{};
  wildcard.ss_family = sa_family_t(family);  // all-zero address is the wildcard
  sockaddr_storage local{};
  // The wildcard leads to the interface of the default route; the interface table is consulted
  // only if that yields no address.
  if (get_route_if_ip(reinterpret_cast<sockaddr*>(&wildcard), &local) || first_table_address(family, &local)) {
    *addr = local;
    return 1;
  }
  return 0;
}

int tcp_connect_timeout(const sockaddr* addr, uint32_t timeout_ms) {
  socklen_t len = sockaddr_len(addr);
  if (!len) return 0;
  int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_print(HT_LOG_ERR, "%s, socket failed\n", "tcp_connect_timeout");
    return 0;
  }
  if (fd == 0) {  // stdin was closed; 0 means failure to our callers
    // Duplicates to the lowest free descriptor from 1 upwards, so that a valid socket cannot be
    // mistaken for the failure value.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    if (moved < 0) return 0;
    fd = moved;
  }
  bool connected = false;
  if (set_blocking(fd, false)) {
    // After EINPROGRESS or EINTR the connection attempt carries on in the background, so the code
    // waits for its outcome instead of calling connect again.
    if (connect(fd, addr, len) == 0)
      connected = true;
    else if (errno == EINPROGRESS || errno == EINTR)
      connected = wait_writable(fd, timeout_ms) && connect_finished(fd);
  }
  // Callers expect a blocking socket; if the mode cannot be restored, the connection is closed and
  // counts as failed.
  if (connected && set_blocking(fd, true)) return fd;
  close(fd);
  return 0;
}
