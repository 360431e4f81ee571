/*
 * Opens, binds and drives UDP sockets and converts their addresses. A record is opened, then
 * bound; binding stores the local port with which received datagrams' destinations are later
 * labelled. Sends and receives do not block by themselves: waiting is left to poll, bounded by the
 * record's timeout, and running out of time is not an error. Addresses are held as TRANSPORT_ADDR,
 * where IPv4 stays AF_INET even on a dual-stack socket, and the v4-mapped form is used just
 * towards the kernel.
 */
#include "webrtc/udp_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/udp_pktinfo.h"

namespace {

constexpr int kSocketBufferSize = 2 * 1024 * 1024;

// A zeroed record means "no socket", so descriptor 0 is moved out of the way.
int avoid_fd_zero(int fd) {
  // The -1 of a failed socket call passes through as well. If the duplication fails, the result is
  // -1 and descriptor 0 is closed all the same.
  if (fd != 0) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  close(fd);
  return moved;
}

int timeout_ms(const UDP_SOCKET* sock) {
  // Parts of a millisecond are cut off: 999 us does not wait at all, and the 5000 us set on
  // opening give 5 ms. The sum is formed in long long so that large values reach the clamp without
  // overflow. A negative one becomes 0 because poll would take it as waiting forever.
  long long ms = (long long)sock->timeout_sec * 1000 + sock->timeout_usec / 1000;
  if (ms < 0) return 0;
  if (ms > 0x7fffffff) return 0x7fffffff;
  return (int)ms;
}

// 1 ready, 0 time-out, -1 error. poll, unlike select, has no descriptor limit.
int wait_ready(const UDP_SOCKET* sock, short events) {
  pollfd pfd = {sock->fd, events, 0};
  for (;;) {
    int n = poll(&pfd, 1, timeout_ms(sock));
    // An error condition on the descriptor counts as ready too; the send or receive that follows
    // gets to report it.
    if (n >= 0) return n > 0 ? 1 : 0;
    // A signal restarts the wait with the full time-out, so the total can be longer.
    if (errno == EINTR) continue;
    log_print(HT_LOG_ERR, "Failed to select: %s\r\n", strerror(errno));
    return -1;
  }
}

bool has_ip(const TRANSPORT_ADDR* a) {
  if (!a) return false;
  // An IPv6 address counts even when all its bytes are zero, whereas a zero IPv4 address means no
  // address.
  if (a->family == AF_INET6) return true;
  return a->ip != 0;
}

// Ten zero bytes, two of 0xff, then the IPv4 address, which is already in network byte order.
void v4_mapped(uint32_t ip, in6_addr* out) {
  memset(out, 0, sizeof(*out));
  out->s6_addr[10] = 0xff;
  out->s6_addr[11] = 0xff;
  memcpy(&out->s6_addr[12], &ip, 4);
}

// The peer's address as the socket's family takes it; 0 for an IPv6 peer
// on an IPv4 socket.
socklen_t to_sockaddr(const UDP_SOCKET* sock, const TRANSPORT_ADDR* to, sockaddr_storage* ss) {
  memset(ss, 0, sizeof(*ss));
  if (sock->family != AF_INET6) {
    // The test is for IPv6 alone, so a record of family 0 is treated as IPv4.
    if (transport_addr_is_v6(to)) return 0;
    transport_addr_to_sockaddr(to, reinterpret_cast<sockaddr_in*>(ss));
    return sizeof(sockaddr_in);
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(to->port);
  if (transport_addr_is_v6(to)) {
    memcpy(&s6->sin6_addr, to->ip6, 16);
  } else {
    v4_mapped(to->ip, &s6->sin6_addr);
  }
  return sizeof(sockaddr_in6);
}

// Points msg at a control message that sends from src; nothing when src
// names no address.
void set_source(const UDP_SOCKET* sock, msghdr* msg, UdpPktinfoControl* control, const TRANSPORT_ADDR* src) {
  // Without control data the kernel chooses the source address. Otherwise msg points into control,
  // which must therefore live until the send is done.
  if (!has_ip(src)) return;
  memset(control, 0, sizeof(*control));
  msg->msg_control = control->buf;
  cmsghdr* c = nullptr;
  if (sock->family == AF_INET6) {
    // The length has to be set first: CMSG_FIRSTHDR returns null when msg_controllen has no room
    // for a header.
    msg->msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info = {};
    if (transport_addr_is_v6(src)) {
      memcpy(&info.ipi6_addr, src->ip6, 16);
    } else {
      v4_mapped(src->ip, &info.ipi6_addr);
    }
    memcpy(CMSG_DATA(c), &info, sizeof(info));
    return;
  }
  if (transport_addr_is_v6(src)) {
    // An IPv4 socket cannot send from an IPv6 address. Both callers pass a zeroed msg, so
    // msg_controllen is still 0 and the kernel's choice applies.
    msg->msg_control = nullptr;
    return;
  }
  msg->msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
  c = CMSG_FIRSTHDR(msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info = {};
  // ipi_spec_dst names the source on sending, while udp_destination_of reads ipi_addr on receipt.
  // The interface index stays 0 and so forces no interface.
  info.ipi_spec_dst.s_addr = src->ip;
  memcpy(CMSG_DATA(c), &info, sizeof(info));
}

// Errors that concern one datagram, not the socket: a local firewall rule
// (EPERM), a full device queue (ENOBUFS), an ICMP error of an earlier one,
// a route that went away for a while.
bool passing_error(int err) {
  return err == EPERM || err == ENOBUFS || err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH ||
         err == EHOSTDOWN || err == ENETDOWN;
}

// Counts a refused datagram; the log gets the first and every 1000th.
void count_refused(UDP_SOCKET* sock, uint64_t* refused, int err) {
  // The caller's counter replaces the socket's own rather than adding to it, and the log interval
  // follows whichever is used.
  uint64_t n = __atomic_add_fetch(refused ? refused : &sock->send_errors, 1, __ATOMIC_RELAXED);
  if (n == 1 || n % 1000 == 0)
    log_print(HT_LOG_WARN, "%s, datagram dropped: %s (%llu so far)\r\n", "udp_socket_sendto", strerror(err),
              (unsigned long long)n);
}

// Fills the record only once the socket is fully set up, so a failure leaves it as it was. The old
// descriptor is overwritten without being closed, which makes closing it the caller's task.
int open_family(UDP_SOCKET* sock, int family) {
  int fd = avoid_fd_zero(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return -1;
  int size = kSocketBufferSize;
  // The kernel caps the size at its configured limit without an error, so success does not mean
  // the full 2 MiB. A failure costs capacity, not function, hence just a warning.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
    log_print(HT_LOG_WARN, "%s, setsockopt SO_SNDBUF error!!!\r\n", "udp_socket_open");
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    log_print(HT_LOG_WARN, "%s, setsockopt SO_RCVBUF error!!!\r\n", "udp_socket_open");
  }
  int on = 1;
  int off = 0;
  if (family == AF_INET6) {
    // Both options are essential here: the first lets the socket carry IPv4 as well, the second
    // reports destinations. If either fails, udp_socket_open_dual falls back to IPv4.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) != 0) {
      close(fd);
      return -1;
    }
  } else if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) {
    log_print(HT_LOG_WARN, "%s, setsockopt IP_PKTINFO error!!!\r\n", "udp_socket_open");
  }
  // The error count is read by other threads at any time: it keeps its own
  // atomic store.
  memset(&sock->local, 0, sizeof(sock->local));
  memset(&sock->last_dst, 0, sizeof(sock->last_dst));
  __atomic_store_n(&sock->send_errors, 0, __ATOMIC_RELAXED);
  sock->fd = fd;
  sock->family = family;
  sock->timeout_sec = 0;
  sock->timeout_usec = 5000;
  return 0;
}

}  // namespace

int udp_socket_open(UDP_SOCKET* sock) {
  if (open_family(sock, AF_INET) == 0) return 0;
  log_print(HT_LOG_ERR, "Failed to create udpsocket\r\n");
  return -1;
}

int udp_socket_open_dual(UDP_SOCKET* sock) {
  if (open_family(sock, AF_INET6) == 0) return 0;
  log_print(HT_LOG_WARN, "%s, no IPv6 socket: IPv4 only\r\n", __func__);
  return udp_socket_open(sock);
}

int udp_socket_bind(UDP_SOCKET* sock, uint16_t port) {
  if (sock->fd <= 0) return -1;
  sockaddr_storage ss = {};
  socklen_t len = sizeof(sockaddr_in);
  if (sock->family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    s6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    s4->sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (bind(sock->fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return -1;
  socklen_t got = sizeof(ss);
  // Reads the port back because port 0 lets the kernel pick one. If this fails, the bind still
  // counts and local is left unchanged.
  if (getsockname(sock->fd, reinterpret_cast<sockaddr*>(&ss), &got) == 0) {
    transport_addr_from_any(&sock->local, reinterpret_cast<const sockaddr*>(&ss));
  }
  return 0;
}

// Draws each try independently, so a port can come up twice and a free one in a small range can be
// missed; a range that is empty or starts at 0 means any port.
int udp_socket_bind_random(UDP_SOCKET* sock, uint16_t lo, uint16_t hi) {
  if (lo == 0 || hi < lo) return udp_socket_bind(sock, 0);
  // Both ends are included: 50000 to 50010 gives 11, and r = 25 then selects 50000 + 3.
  uint32_t span = uint32_t(hi - lo) + 1;
  for (int i = 0; i < UDP_BIND_RANDOM_TRIES; i++) {
    uint32_t r = 0;
    // Without kernel randomness the tries are a fixed sequence that starts at lo, since i = 0
    // gives r = 0.
    if (getrandom(&r, sizeof(r), 0) != (ssize_t)sizeof(r)) r = (uint32_t)i * 2654435761u;
    if (udp_socket_bind(sock, (uint16_t)(lo + r % span)) == 0) return 0;
    // Another draw is made only for a port that is taken or not permitted.
    if (errno != EADDRINUSE && errno != EACCES) return -1;
  }
  return -1;
}

void udp_socket_close(UDP_SOCKET* sock) {
  // A second close does nothing because fd is -1 by then. A zeroed record is left alone as well,
  // as 0 means no socket.
  if (sock->fd > 0) close(sock->fd);
  sock->fd = -1;
  memset(&sock->local, 0, sizeof(sock->local));
}

void udp_socket_set_timeout(UDP_SOCKET* sock, int sec, int usec) {
  sock->timeout_sec = sec;
  sock->timeout_usec = usec;
}

int udp_socket_sendto(UDP_SOCKET* sock, const TRANSPORT_ADDR* to, const uint8_t* data, int len) {
  // With no counter passed, refusals are counted in sock->send_errors.
  return udp_socket_sendto_from(sock, to, nullptr, data, len);
}

// Returns the bytes sent, 0 when the send buffer stayed full, UDP_SEND_DROPPED when this datagram
// alone was refused, and -1 for a bad address or a socket error. A null or unset from leaves the
// source to the kernel.
int udp_socket_sendto_from(UDP_SOCKET* sock, const TRANSPORT_ADDR* to, const TRANSPORT_ADDR* from,
                           const uint8_t* data, int len, uint64_t* refused) {
  if (sock->fd <= 0) {
    log_print(HT_LOG_ERR, "sendto before udpsocket init\r\n");
    return -1;
  }
  sockaddr_storage ss;
  socklen_t sa_len = to_sockaddr(sock, to, &ss);
  if (!sa_len) return -1;
  iovec iov = {const_cast<uint8_t*>(data), (size_t)len};
  msghdr msg = {};
  msg.msg_name = &ss;
  msg.msg_namelen = sa_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  UdpPktinfoControl control;
  set_source(sock, &msg, &control, from);
  // Try first: a poll before every datagram doubles the system calls, and
  // the buffer is seldom full.
  for (int tries = 0; tries < 2; tries++) {
    ssize_t n = sendmsg(sock->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return (int)n;
    if (errno == EINTR) {
      // Cancels the loop's increment, so an interrupted call does not use up one of the two tries.
      tries--;
      continue;
    }
    if (passing_error(errno)) {
      count_refused(sock, refused, errno);
      return UDP_SEND_DROPPED;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (tries == 0) {
      int ready = wait_ready(sock, POLLOUT);
      // A time-out returns 0 and a poll error -1, the same values this function uses for them.
      if (ready <= 0) return ready;
    } else {
      // The buffer filled again between poll and the second try, for instance through another
      // sender; this is treated like a time-out.
      return 0;
    }
  }
  log_print(HT_LOG_ERR, "Failed to sendto: %s\r\n", strerror(errno));
  return -1;
}

// The result is how many datagrams from the front of the array are dealt with, including refused
// ones, so a caller resumes at that index. It can be below count after a time-out, an error or the
// cap on count.
int udp_socket_sendmany(UDP_SOCKET* sock, const TRANSPORT_ADDR* to, const uint8_t* const* data, const int* lens,
                        int count, const TRANSPORT_ADDR* from, uint64_t* refused) {
  if (sock->fd <= 0) {
    log_print(HT_LOG_ERR, "sendto before udpsocket init\r\n");
    return -1;
  }
  if (count <= 0) return 0;
  if (count > UDP_SEND_MANY_MAX) count = UDP_SEND_MANY_MAX;
  sockaddr_storage ss;
  socklen_t sa_len = 0;
  if (to) {
    sa_len = to_sockaddr(sock, to, &ss);
    if (!sa_len) return -1;
  }
  // One source for all: the control message is shared by the headers.
  msghdr source = {};
  UdpPktinfoControl control;
  set_source(sock, &source, &control, from);
  iovec iov[UDP_SEND_MANY_MAX];
  mmsghdr msgs[UDP_SEND_MANY_MAX];
  memset(msgs, 0, sizeof(mmsghdr) * (size_t)count);
  for (int i = 0; i < count; i++) {
    iov[i].iov_base = const_cast<uint8_t*>(data[i]);
    iov[i].iov_len = (size_t)lens[i];
    // Without a destination no name is given, so the socket must be connected.
    msgs[i].msg_hdr.msg_name = to ? &ss : nullptr;
    msgs[i].msg_hdr.msg_namelen = to ? sa_len : 0;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = source.msg_control;
    // Both control fields are still zero if set_source found no usable address.
    msgs[i].msg_hdr.msg_controllen = source.msg_controllen;
  }
  int sent = 0;
  while (sent < count) {
    // sendmmsg stops at the first datagram that fails and reports the error only when that one is
    // at the head. If 3 of 8 go out, the next call starts at the fourth and gets its error.
    int n = sendmmsg(sock->fd, msgs + sent, (unsigned)(count - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && passing_error(errno)) {
      // The datagram at the head was refused: drop it, send the rest.
      count_refused(sock, refused, errno);
      // Stepping past it also guarantees progress, since the same datagram might be refused again.
      sent++;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      log_print(HT_LOG_ERR, "Failed to sendto: %s\r\n", strerror(errno));
      // Datagrams already sent are reported before the error, which would show up again on the
      // caller's next call if it persists.
      return sent > 0 ? sent : -1;
    }
    int ready = wait_ready(sock, POLLOUT);
    if (ready < 0) return sent > 0 ? sent : -1;
    // Each successful poll starts a new time-out, so the whole batch may take longer than one.
    if (ready == 0) return sent;
  }
  return sent;
}

// Returns the datagram's length, 0 if none came in time, or -1. An empty datagram gives 0 as well,
// but only a received one updates last_dst.
int udp_socket_recvfrom(UDP_SOCKET* sock, TRANSPORT_ADDR* from, uint8_t* buf, int size) {
  if (sock->fd <= 0) {
    log_print(HT_LOG_ERR, "sendto before udpsocket init\r\n");
    return -1;
  }
  int ready = wait_ready(sock, POLLIN);
  if (ready <= 0) return ready;
  sockaddr_storage ss = {};
  iovec iov = {buf, size > 0 ? (size_t)size : 0};
  UdpPktinfoControl control;
  msghdr msg = {};
  msg.msg_name = &ss;
  msg.msg_namelen = sizeof(ss);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof(control.buf);
  ssize_t n = recvmsg(sock->fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    // A datagram vanished between poll and recv, or an ICMP error was queued.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return 0;
    log_print(HT_LOG_ERR, "%s, recvfrom failed: %s\r\n", __func__, strerror(errno));
    return -1;
  }
  // An unconvertible sender does not discard the datagram: from is zeroed, so its family 0 tells
  // the caller.
  if (from && transport_addr_from_any(from, reinterpret_cast<const sockaddr*>(&ss)) != 0) {
    memset(from, 0, sizeof(*from));
  }
  // Must follow each receive, because an answer sent from last_dst leaves from the address the
  // peer used. It holds the latest datagram's destination only.
  udp_destination_of(&msg, sock->local.port, &sock->last_dst);
  return (int)n;
}

int transport_addr_set(TRANSPORT_ADDR* addr, const char* ipv4, uint16_t port) {
  in_addr in;
  // Accepts dotted-decimal text, not host names, and leaves addr untouched on failure.
  if (!ipv4 || inet_pton(AF_INET, ipv4, &in) != 1) return -1;
  memset(addr, 0, sizeof(*addr));
  addr->family = AF_INET;
  addr->port = port;
  addr->ip = in.s_addr;
  return 0;
}

int transport_addr_parse(TRANSPORT_ADDR* addr, const char* text, uint16_t port) {
  // IPv4 is tried first; the IPv6 path below still yields AF_INET for a v4-mapped text, through
  // transport_addr_from_any.
  if (transport_addr_set(addr, text, port) == 0) return 0;
  in6_addr in6;
  if (!text || inet_pton(AF_INET6, text, &in6) != 1) return -1;
  sockaddr_in6 s6 = {};
  s6.sin6_family = AF_INET6;
  s6.sin6_addr = in6;
  s6.sin6_port = htons(port);
  return transport_addr_from_any(addr, reinterpret_cast<const sockaddr*>(&s6));
}

void transport_addr_from_sockaddr(TRANSPORT_ADDR* addr, const sockaddr_in* sa) {
  memset(addr, 0, sizeof(*addr));
  addr->family = AF_INET;
  addr->port = ntohs(sa->sin_port);
  addr->ip = sa->sin_addr.s_addr;
}

void transport_addr_to_sockaddr(const TRANSPORT_ADDR* addr, sockaddr_in* sa) {
  memset(sa, 0, sizeof(*sa));
  sa->sin_family = AF_INET;
  sa->sin_port = htons(addr->port);
  sa->sin_addr.s_addr = addr->ip;
}

int transport_addr_from_any(TRANSPORT_ADDR* addr, const sockaddr* sa) {
  if (!sa) return -1;
  if (sa->sa_family == AF_INET) {
    transport_addr_from_sockaddr(addr, reinterpret_cast<const sockaddr_in*>(sa));
    return 0;
  }
  if (sa->sa_family != AF_INET6) return -1;
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
  memset(addr, 0, sizeof(*addr));
  addr->port = ntohs(s6->sin6_port);
  // Folding the mapped form into AF_INET lets a peer seen through a dual-stack socket compare
  // equal to the same peer seen through an IPv4 one.
  if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
    addr->family = AF_INET;
    memcpy(&addr->ip, &s6->sin6_addr.s6_addr[12], 4);
  } else {
    addr->family = AF_INET6;
    memcpy(addr->ip6, &s6->sin6_addr, 16);
  }
  return 0;
}

bool transport_addr_is_v6(const TRANSPORT_ADDR* addr) { return addr && addr->family == AF_INET6; }

bool transport_addr_same_ip(const TRANSPORT_ADDR* a, const TRANSPORT_ADDR* b) {
  bool v6 = transport_addr_is_v6(a);
  // Different families never match; past this point both are IPv6 or both are compared by ip.
  if (v6 != transport_addr_is_v6(b)) return false;
  return v6 ? memcmp(a->ip6, b->ip6, 16) == 0 : a->ip == b->ip;
}

bool transport_addr_equal(const TRANSPORT_ADDR* a, const TRANSPORT_ADDR* b) {
  return a->port == b->port && transport_addr_same_ip(a, b);
}

// A 32-bit key, not an identity: different IPv6 addresses can fold to the same value, for example
// when their words are swapped, so a match needs transport_addr_same_ip as well. The port has no
// part in it.
uint32_t transport_addr_key32(const TRANSPORT_ADDR* addr) {
  if (!transport_addr_is_v6(addr)) return addr->ip;
  uint32_t words[4];
  memcpy(words, addr->ip6, 16);
  return words[0] ^ words[1] ^ words[2] ^ words[3];
}

const char* transport_addr_ip_text(const TRANSPORT_ADDR* addr, char* out, int out_size) {
  if (!out || out_size <= 0) return out;
  out[0] = '\0';
  if (transport_addr_is_v6(addr)) {
    // inet_ntop fails if the buffer is too small, which gives an empty string, whereas the IPv4
    // text below is cut to fit.
    if (!inet_ntop(AF_INET6, addr->ip6, out, (socklen_t)out_size)) out[0] = '\0';
    return out;
  }
  // ip is in network byte order, so its bytes in memory are the four numbers from left to right on
  // any host.
  const uint8_t* b = (const uint8_t*)&addr->ip;
  snprintf(out, (size_t)out_size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return out;
}

const char* transport_addr_text(const TRANSPORT_ADDR* addr, char* out, int out_size) {
  char ip[INET6_ADDRSTRLEN];
  transport_addr_ip_text(addr, ip, sizeof(ip));
  // The brackets separate the port from the colons inside an IPv6 address.
  if (transport_addr_is_v6(addr)) {
    snprintf(out, (size_t)out_size, "[%s]:%d", ip, addr->port);
  } else {
    snprintf(out, (size_t)out_size, "%s:%d", ip, addr->port);
  }
  return out;
}
