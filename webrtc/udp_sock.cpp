#include "webrtc/udp_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"

namespace {

constexpr int kSocketBufferSize = 2 * 1024 * 1024;

// A zeroed record means "no socket", so descriptor 0 is moved out of the way.
int avoid_fd_zero(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  close(fd);
  return moved;
}

int timeout_ms(const UDP_SOCKET* sock) {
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
    if (n >= 0) return n > 0 ? 1 : 0;
    if (errno == EINTR) continue;
    log_print(HT_LOG_ERR, "Failed to select: %s\r\n", strerror(errno));
    return -1;
  }
}

// Room for one IP_PKTINFO control message.
union PktinfoControl {
  char buf[CMSG_SPACE(sizeof(in_pktinfo))];
  cmsghdr align;
};

// Points msg at a control message that sends from src_ip; nothing when 0.
void set_source(msghdr* msg, PktinfoControl* control, uint32_t src_ip) {
  if (src_ip == 0) return;
  memset(control, 0, sizeof(*control));
  msg->msg_control = control->buf;
  msg->msg_controllen = sizeof(control->buf);
  cmsghdr* c = CMSG_FIRSTHDR(msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info = {};
  info.ipi_spec_dst.s_addr = src_ip;
  memcpy(CMSG_DATA(c), &info, sizeof(info));
}

uint32_t destination_of(msghdr* msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    memcpy(&info, CMSG_DATA(c), sizeof(info));
    return info.ipi_addr.s_addr;
  }
  return 0;
}

// Errors that concern one datagram, not the socket: a local firewall rule
// (EPERM), a full device queue (ENOBUFS), an ICMP error of an earlier one,
// a route that went away for a while.
bool passing_error(int err) {
  return err == EPERM || err == ENOBUFS || err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH ||
         err == EHOSTDOWN || err == ENETDOWN;
}

// Counts a refused datagram; the log gets the first and every 1000th.
void count_refused(UDP_SOCKET* sock, int err) {
  uint64_t n = __atomic_add_fetch(&sock->send_errors, 1, __ATOMIC_RELAXED);
  if (n == 1 || n % 1000 == 0)
    log_print(HT_LOG_WARN, "%s, datagram dropped: %s (%llu so far)\r\n", "udp_socket_sendto", strerror(err),
              (unsigned long long)n);
}

}  // namespace

int udp_socket_open(UDP_SOCKET* sock) {
  int fd = avoid_fd_zero(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd < 0) {
    log_print(HT_LOG_ERR, "Failed to create udpsocket\r\n");
    return -1;
  }
  int size = kSocketBufferSize;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
    log_print(HT_LOG_WARN, "%s, setsockopt SO_SNDBUF error!!!\r\n", "udp_socket_open");
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    log_print(HT_LOG_WARN, "%s, setsockopt SO_RCVBUF error!!!\r\n", "udp_socket_open");
  }
  int on = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) {
    log_print(HT_LOG_WARN, "%s, setsockopt IP_PKTINFO error!!!\r\n", "udp_socket_open");
  }
  memset(sock, 0, sizeof(*sock));
  sock->fd = fd;
  sock->timeout_sec = 0;
  sock->timeout_usec = 5000;
  return 0;
}

int udp_socket_bind(UDP_SOCKET* sock, uint16_t port) {
  if (sock->fd <= 0) return -1;
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(sock->fd, (const sockaddr*)&sa, sizeof(sa)) != 0) return -1;
  socklen_t len = sizeof(sa);
  if (getsockname(sock->fd, (sockaddr*)&sa, &len) == 0) transport_addr_from_sockaddr(&sock->local, &sa);
  return 0;
}

void udp_socket_close(UDP_SOCKET* sock) {
  if (sock->fd > 0) close(sock->fd);
  sock->fd = -1;
  memset(&sock->local, 0, sizeof(sock->local));
}

void udp_socket_set_timeout(UDP_SOCKET* sock, int sec, int usec) {
  sock->timeout_sec = sec;
  sock->timeout_usec = usec;
}

int udp_socket_sendto(UDP_SOCKET* sock, const TRANSPORT_ADDR* to, const uint8_t* data, int len) {
  return udp_socket_sendto_from(sock, to, 0, data, len);
}

int udp_socket_sendto_from(UDP_SOCKET* sock, const TRANSPORT_ADDR* to, uint32_t from_ip, const uint8_t* data,
                           int len) {
  if (sock->fd <= 0) {
    log_print(HT_LOG_ERR, "sendto before udpsocket init\r\n");
    return -1;
  }
  sockaddr_in sa;
  transport_addr_to_sockaddr(to, &sa);
  iovec iov = {const_cast<uint8_t*>(data), (size_t)len};
  msghdr msg = {};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof(sa);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  PktinfoControl control;
  set_source(&msg, &control, from_ip);
  // Try first: a poll before every datagram doubles the system calls, and
  // the buffer is seldom full.
  for (int tries = 0; tries < 2; tries++) {
    ssize_t n = sendmsg(sock->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return (int)n;
    if (errno == EINTR) {
      tries--;
      continue;
    }
    if (passing_error(errno)) {
      count_refused(sock, errno);
      return UDP_SEND_DROPPED;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (tries == 0) {
      int ready = wait_ready(sock, POLLOUT);
      if (ready <= 0) return ready;
    } else {
      return 0;
    }
  }
  log_print(HT_LOG_ERR, "Failed to sendto: %s\r\n", strerror(errno));
  return -1;
}

int udp_socket_sendmany(UDP_SOCKET* sock, const TRANSPORT_ADDR* to, const uint8_t* const* data, const int* lens,
                        int count) {
  if (sock->fd <= 0) {
    log_print(HT_LOG_ERR, "sendto before udpsocket init\r\n");
    return -1;
  }
  if (count <= 0) return 0;
  if (count > UDP_SEND_MANY_MAX) count = UDP_SEND_MANY_MAX;
  sockaddr_in sa;
  if (to) transport_addr_to_sockaddr(to, &sa);
  iovec iov[UDP_SEND_MANY_MAX];
  mmsghdr msgs[UDP_SEND_MANY_MAX];
  memset(msgs, 0, sizeof(mmsghdr) * (size_t)count);
  for (int i = 0; i < count; i++) {
    iov[i].iov_base = const_cast<uint8_t*>(data[i]);
    iov[i].iov_len = (size_t)lens[i];
    msgs[i].msg_hdr.msg_name = to ? &sa : nullptr;
    msgs[i].msg_hdr.msg_namelen = to ? sizeof(sa) : 0;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int sent = 0;
  while (sent < count) {
    int n = sendmmsg(sock->fd, msgs + sent, (unsigned)(count - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && passing_error(errno)) {
      // The datagram at the head was refused: drop it, send the rest.
      count_refused(sock, errno);
      sent++;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      log_print(HT_LOG_ERR, "Failed to sendto: %s\r\n", strerror(errno));
      return sent > 0 ? sent : -1;
    }
    int ready = wait_ready(sock, POLLOUT);
    if (ready < 0) return sent > 0 ? sent : -1;
    if (ready == 0) return sent;
  }
  return sent;
}

int udp_socket_recvfrom(UDP_SOCKET* sock, TRANSPORT_ADDR* from, uint8_t* buf, int size) {
  if (sock->fd <= 0) {
    log_print(HT_LOG_ERR, "sendto before udpsocket init\r\n");
    return -1;
  }
  int ready = wait_ready(sock, POLLIN);
  if (ready <= 0) return ready;
  sockaddr_in sa = {};
  iovec iov = {buf, size > 0 ? (size_t)size : 0};
  PktinfoControl control;
  msghdr msg = {};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof(sa);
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
  if (from) transport_addr_from_sockaddr(from, &sa);
  sock->last_dst_ip = destination_of(&msg);
  return (int)n;
}

int transport_addr_set(TRANSPORT_ADDR* addr, const char* ipv4, uint16_t port) {
  in_addr in;
  if (!ipv4 || inet_pton(AF_INET, ipv4, &in) != 1) return -1;
  addr->family = AF_INET;
  addr->port = port;
  addr->ip = in.s_addr;
  return 0;
}

void transport_addr_from_sockaddr(TRANSPORT_ADDR* addr, const sockaddr_in* sa) {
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

bool transport_addr_equal(const TRANSPORT_ADDR* a, const TRANSPORT_ADDR* b) {
  return a->port == b->port && a->ip == b->ip;
}

const char* transport_addr_text(const TRANSPORT_ADDR* addr, char* out, int out_size) {
  const uint8_t* b = (const uint8_t*)&addr->ip;
  snprintf(out, (size_t)out_size, "%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], addr->port);
  return out;
}
