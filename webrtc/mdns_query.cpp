// mdns_query: one query (A and AAAA) from every usable interface address,
// then wait for the first matching answer.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/mdns.h"

#ifndef IP_MULTICAST_ALL
// The fallback values here and below are the Linux option numbers, for C library headers that do
// not define them.
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace {

constexpr uint32_t kIfTableSize = 15000;
const char* const kGroup4 = "224.0.0.251";
const char* const kGroup6 = "ff02::fb";

struct MdnsSocket {
  int fd;
  int family;
};

// Owns its descriptors: once the set exists, the destructor closes the first count sockets on
// every return from mdns_query_until. Slots from count on are uninitialized, so count goes up only
// after a slot is filled. A copy would close the same descriptors twice, which is why the set is
// passed by pointer.
struct SocketSet {
  MdnsSocket sockets[MDNS_MAX_SOCKETS];
  int count = 0;
  ~SocketSet() {
    for (int i = 0; i < count; i++) close(sockets[i].fd);
  }
};

// Sockets are bound to the wildcard address: Linux delivers multicast only to
// sockets bound to the group or to the wildcard. IP_MULTICAST_ALL off keeps
// each socket to the membership of its own interface.
int open_ipv4(const sockaddr_in* iface) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1, off = 0;
  unsigned char ttl = 1, loop = 1;
  ip_mreq mreq = {};
  inet_pton(AF_INET, kGroup4, &mreq.imr_multiaddr);
  mreq.imr_interface = iface->sin_addr;
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_port = htons(MDNS_PORT);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // SO_REUSEADDR has to come before bind: the sockets of the set share port 5353 with each other
  // and perhaps with a responder on this host. Loopback stays on so that a responder on the same
  // machine hears the query. The first call to fail ends the chain, and the descriptor is closed
  // here because no SocketSet holds it yet.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface->sin_addr, sizeof(iface->sin_addr)) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) != 0 ||
      bind(fd, (const sockaddr*)&local, sizeof(local)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int open_ipv6(const sockaddr_in6* iface) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1, off = 0, hops = 1, loop = 1;
  unsigned int index = iface->sin6_scope_id;  // 0: the kernel's choice
  ipv6_mreq mreq = {};
  inet_pton(AF_INET6, kGroup6, &mreq.ipv6mr_multiaddr);
  mreq.ipv6mr_interface = index;
  sockaddr_in6 local = {};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(MDNS_PORT);
  local.sin6_addr = in6addr_any;
  // V6ONLY keeps this wildcard socket to IPv6, leaving IPv4 traffic on the port to the sockets of
  // open_ipv4. The same index goes to the membership and to the outgoing interface.
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)) != 0 ||
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof(loop)) != 0 ||
      setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof(mreq)) != 0 ||
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0 ||
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof(off)) != 0 ||
      bind(fd, (const sockaddr*)&local, sizeof(local)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the interface table (15,000 bytes, retried once with the size asked
// for). The caller frees the table.
IFINFO_TABLE* read_interfaces() {
  uint32_t size = kIfTableSize;
  for (int attempt = 0; attempt < 2; attempt++) {
    IFINFO_TABLE* table = (IFINFO_TABLE*)calloc(1, size);
    if (!table) return nullptr;
    uint32_t asked = size;
    int rc = get_ifinfo_table(table, &asked);
    if (rc == 1) return table;
    free(table);
    // Only a return of 0 with a larger size in asked leads to another attempt. If 20000 comes back
    // for 15000 bytes, the second attempt allocates 20000; if that is too small as well, the
    // result is null.
    if (rc != 0 || asked <= size) return nullptr;
    size = asked;
  }
  return nullptr;
}

void open_sockets(SocketSet* set) {
  IFINFO_TABLE* table = read_interfaces();
  if (!table) return;
  for (uint32_t i = 0; i < table->count && set->count < MDNS_MAX_SOCKETS; i++) {
    IFINFO_ENTRY entry;
    memcpy(&entry, &table->entries[i], sizeof(entry));
    // Terminated in a local copy, so that parsing the address cannot run past the field.
    entry.address[sizeof(entry.address) - 1] = '\0';
    HT_ADDR addr;
    if (!get_address_by_name(entry.address, 1, &addr)) continue;
    int fd = -1;
    int family = 0;
    if (addr.ipv4 && addr.addr4.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      fd = open_ipv4(&addr.addr4);
      family = AF_INET;
    } else if (addr.ipv6 && !IN6_IS_ADDR_LOOPBACK(&addr.addr6.sin6_addr)) {
      fd = open_ipv6(&addr.addr6);
      family = AF_INET6;
    }
    // fd is still -1 for a loopback address. An interface whose socket cannot be set up is passed
    // over the same way, and the lookup goes on with the others.
    if (fd < 0) continue;
    set->sockets[set->count].fd = fd;
    set->sockets[set->count].family = family;
    set->count++;
  }
  free(table);
}

void send_query(const MdnsSocket* s, const uint8_t* query, int len) {
  sockaddr_storage to = {};
  socklen_t to_len;
  if (s->family == AF_INET) {
    sockaddr_in* sa = (sockaddr_in*)&to;
    sa->sin_family = AF_INET;
    sa->sin_port = htons(MDNS_PORT);
    inet_pton(AF_INET, kGroup4, &sa->sin_addr);
    to_len = sizeof(*sa);
  } else {
    sockaddr_in6* sa = (sockaddr_in6*)&to;
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(MDNS_PORT);
    // The scope ID stays 0, since open_ipv6 has already set the outgoing interface with
    // IPV6_MULTICAST_IF.
    inet_pton(AF_INET6, kGroup6, &sa->sin6_addr);
    to_len = sizeof(*sa);
  }
  if (sendto(s->fd, query, (size_t)len, MSG_NOSIGNAL, (const sockaddr*)&to, to_len) != len) {
    log_print(HT_LOG_ERR, "%s, mdns_multicast_send failed\r\n", "mdns_multiquery_send");
    log_print(HT_LOG_WARN, "Failed to send mdns query: %s\n", strerror(errno));
  }
}

// Waits for answers; stops at the first match, after 2 s of silence, or at
// the deadline (monotonic microseconds).
int wait_answer(const SocketSet* set, const char* name, HT_ADDR* result, uint64_t deadline) {
  pollfd fds[MDNS_MAX_SOCKETS];
  for (int i = 0; i < set->count; i++) fds[i] = {set->sockets[i].fd, POLLIN, 0};
  uint8_t buf[MDNS_BUF_SIZE];
  for (;;) {
    uint64_t now = sys_os_get_us();
    if (now >= deadline) return -1;
    uint64_t left_ms = (deadline - now) / 1000;
    // With 1500 ms left the wait is 1500, with 4000 ms left it is 2000. Below one millisecond it
    // is 0, and poll just checks what has arrived. A datagram that does not match starts a new
    // round, so on a busy link only the deadline ends the loop.
    int wait_ms = left_ms < MDNS_WAIT_MS ? (int)left_ms : MDNS_WAIT_MS;
    int n = poll(fds, (nfds_t)set->count, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    for (int i = 0; i < set->count; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      ssize_t got = recv(fds[i].fd, buf, sizeof(buf), 0);
      // Multicast loopback can bring our own query back to these sockets; mdns_parse_answer turns
      // queries down, so it is not taken for an answer. One datagram is read per socket and pass,
      // and poll reports again whatever is still queued.
      if (got > 0 && mdns_parse_answer(buf, (size_t)got, name, result)) return 0;
    }
  }
}

}  // namespace

int mdns_query(const char* address, HT_ADDR* result) {
  return mdns_query_until(address, result, sys_os_get_us() + (uint64_t)MDNS_MAX_TOTAL_MS * 1000);
}

int mdns_query_until(const char* address, HT_ADDR* result, uint64_t deadline_us) {
  // Cleared before the first check, so that a caller who gets -1 from the checks below finds
  // neither ipv4 nor ipv6 set.
  memset(result, 0, sizeof(*result));
  if (sys_os_get_us() >= deadline_us) return -1;
  const char* suffix = address ? strstr(address, ".local") : nullptr;
  if (!suffix) return -1;
  size_t name_len = (size_t)(suffix - address);
  // 63 bytes is the longest DNS label, and it still leaves room in name for the terminator.
  if (name_len == 0 || name_len > 63) return -1;
  char name[64];
  memcpy(name, address, name_len);
  name[name_len] = '\0';

  // The question carries "<name>.local", as RFC 6762 responders expect.
  char full[72];
  memcpy(full, name, name_len);
  // The 7 bytes include the terminator, which the question length leaves out: "abc" gives 9. The
  // longest name takes 63 + 7 = 70 of the 72 bytes.
  memcpy(full + name_len, ".local", 7);
  MDNS_QUESTION questions[2] = {{MDNS_TYPE_A, full, name_len + 6}, {MDNS_TYPE_AAAA, full, name_len + 6}};
  uint8_t query[MDNS_BUF_SIZE];
  int query_len = mdns_query_build(query, sizeof(query), questions, 2, MDNS_PORT);
  if (query_len < 0) return -1;

  SocketSet set;
  open_sockets(&set);
  if (set.count == 0) return -1;
  for (int i = 0; i < set.count; i++) send_query(&set.sockets[i], query, query_len);
  return wait_answer(&set, name, result, deadline_us);
}
