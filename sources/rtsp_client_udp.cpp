// RTP over UDP and UDP multicast: the port counter, the sockets and the
// receive thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/rtsp_client.h"

namespace {

// Receives RTP and RTCP over UDP, unicast or multicast. Each channel has two descriptors, rtp_fd
// and rtcp_fd, with -1 for a socket that is not open; SETUP fills them in and the receive thread
// polls the open ones. Packets end in the same rtp_video_rx, rtp_audio_rx and rtcp_rx that
// interleaved frames reach. The thread runs while m_running is set and also watches for silence,
// telling the owner when data stops and when it returns.
constexpr int kUdpBufSize = 2048;

void set_rcvbuf(int fd, const char* fn) {
  // A large buffer of 1 MiB absorbs bursts while the thread is busy. Failure is only logged, since
  // the socket still works with its default size.
  int size = 1024 * 1024;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    log_print(HT_LOG_WARN, "%s, setsockopt SO_RCVBUF error!\r\n", fn);
  }
}

bool bind_any(int fd, int family, uint16_t port) {
  if (family == AF_INET6) {
    sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

// Only a failed join is fatal. The TTL and loop options concern sending, so their results are not
// looked at.
bool join_group(int fd, const HT_ADDR& group) {
  int one = 1, ttl = 64;
  if (group.ipv4) {
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof(one));
    ip_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr = group.addr4.sin_addr;
    // The wildcard address leaves the choice of interface to the system, as index 0 does for IPv6
    // below.
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
      log_print(HT_LOG_ERR, "%s, setsockopt IP_ADD_MEMBERSHIP error!%s\r\n", "rcua_init_mc_connection", strerror(errno));
      return false;
    }
    return true;
  }
  setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl));
  setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof(one));
  ipv6_mreq mreq;
  memset(&mreq, 0, sizeof(mreq));
  mreq.ipv6mr_multiaddr = group.addr6.sin6_addr;
  mreq.ipv6mr_interface = 0;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof(mreq)) != 0) {
    log_print(HT_LOG_ERR, "%s, setsockopt IPV6_JOIN_GROUP error!%s\r\n", "rcua_init_mc_connection", strerror(errno));
    return false;
  }
  return true;
}

// Tells RTCP from RTP by the second byte, which in RTP holds the marker bit and the payload type.
// A sender report has 200 there, while RTP type 96 gives 96 or, with the marker, 224, both outside
// the ranges.
bool is_rtcp_type(uint8_t pt) { return (pt >= 192 && pt <= 195) || (pt >= 200 && pt <= 210); }

}  // namespace

uint16_t CRtspClient::next_udp_port() {
  // Counter and mutex are static, so all clients in the process draw from one sequence and do not
  // get the same pair in turn.
  static void* mutex = sys_os_create_mutex();
  static uint32_t next = 30000;
  SysLock lock(mutex);
  uint32_t port = next;
  // Steps of two keep RTP on an even port and RTCP on the next: the last pair is 65534 and 65535,
  // then it starts again at 30000.
  next += 2;
  if (next > 65534) next = 30000;
  return uint16_t(port);
}

int CRtspClient::rcua_init_udp_connection(uint16_t port, int family) {
  int fd = socket(family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_print(HT_LOG_ERR, "%s, socket SOCK_DGRAM error!\n", "rcua_init_udp_connection");
    return -1;
  }
  set_rcvbuf(fd, "rcua_init_udp_connection");
  if (!bind_any(fd, family == AF_INET6 ? AF_INET6 : AF_INET, port)) {
    // Saved because logging and close may change errno, and open_udp_pair reads it to decide
    // whether another pair is worth trying.
    int err = errno;
    // A port in use is expected now and then: the caller moves on to the next pair.
    log_print(err == EADDRINUSE ? HT_LOG_DBG : HT_LOG_ERR, "%s, Bind udp socket fail, port = %d, error = %s\r\n",
              "rcua_init_udp_connection", port, strerror(err));
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool CRtspClient::open_udp_pair(int i, int family) {
  // Other programs (or other clients of ours) may hold ports of the counter's range.
  constexpr int kTries = 32;
  RTSP_CHANNEL* ch = &m_rua.channels[i];
  for (int t = 0; t < kTries; t++) {
    // Releases what the previous round or an earlier SETUP left open, such as an RTP socket whose
    // RTCP neighbour was taken.
    close_udp_channel(i);
    ch->client_port = next_udp_port();
    ch->rtp_fd = rcua_init_udp_connection(ch->client_port, family);
    if (ch->rtp_fd < 0) {
      // Only a busy port is worth another try; other errors give up at once.
      if (errno == EADDRINUSE) continue;
      return false;
    }
    ch->rtcp_fd = rcua_init_udp_connection(uint16_t(ch->client_port + 1), family);
    if (ch->rtcp_fd >= 0) return true;
    if (errno == EADDRINUSE) continue;
    log_print(HT_LOG_WARN, "%s, init rtcp udp connection failed\r\n", "rtsp_setup_channel");
    // RTP alone is enough to play, so the channel goes on with rtcp_fd at -1.
    return true;
  }
  // The last round may have left its RTP socket open.
  close_udp_channel(i);
  log_print(HT_LOG_ERR, "%s, no free udp port pair after %d tries\r\n", "rtsp_setup_channel", kTries);
  return false;
}

int CRtspClient::rcua_init_mc_connection(uint16_t port, const char* group) {
  HT_ADDR addr;
  memset(&addr, 0, sizeof(addr));
  if (!group || !group[0] || !get_address_by_name(group, 1, &addr) || (!addr.ipv4 && !addr.ipv6)) {
    log_print(HT_LOG_ERR, "%s, invalid multicase address %s!\n", "rcua_init_mc_connection", group ? group : "");
    return -1;
  }
  int family = addr.ipv4 ? AF_INET : AF_INET6;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_print(HT_LOG_ERR, "%s, socket SOCK_DGRAM error!\n", "rcua_init_mc_connection");
    return -1;
  }
  // Must be set before bind, so that several receivers on this host can share the group's port.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    log_print(HT_LOG_WARN, "%s, setsockopt SO_REUSEADDR error!\r\n", "rcua_init_mc_connection");
  }
  set_rcvbuf(fd, "rcua_init_mc_connection");
  if (!join_group(fd, addr)) {
    close(fd);
    return -1;
  }
  if (!bind_any(fd, family, port)) {
    log_print(HT_LOG_ERR, "%s, Bind udp socket fail, port = %d, error = %s\r\n", "rcua_init_mc_connection", port,
              strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

void CRtspClient::close_udp_channel(int i) {
  RTSP_CHANNEL* ch = &m_rua.channels[i];
  if (ch->rtp_fd >= 0) close(ch->rtp_fd);
  if (ch->rtcp_fd >= 0) close(ch->rtcp_fd);
  // With -1 in place a second close does nothing and rtsp_udp_rx passes the channel over.
  ch->rtp_fd = ch->rtcp_fd = -1;
}

void CRtspClient::close_udp() {
  close_udp_channel(0);
  close_udp_channel(1);
}

void CRtspClient::udp_rx_thread() {
  int idle = 0;
  int raised = 0;
  while (marker_set(&m_running)) {
    if (rtsp_udp_rx() == 1) {
      // A silent round lasts about a second, so a limit of 10 reports after some ten seconds.
      // raised keeps it to one notice per gap and lets RESUMED follow only a NO_DATA.
      if (++idle >= m_no_data_limit && !raised) {
        raised = 1;
        notify(RTSP_NOTIFY_NO_DATA);
      }
      continue;
    }
    if (raised) notify(RTSP_NOTIFY_RESUMED);
    raised = 0;
    idle = 0;
  }
  log_print(HT_LOG_INFO, "%s, exit\r\n", "udp_rx_thread");
  // The thread's last access to the object, so a cleared marker means that it no longer uses it.
  marker_put(&m_udp_alive, 0);
}

int CRtspClient::rtsp_udp_rx() {
  pollfd pfd[4];
  int owner[4];  // channel * 2 + (1 for RTCP)
  int n = 0;
  for (int i = 0; i < 2; i++) {
    const RTSP_CHANNEL& ch = m_rua.channels[i];
    if (ch.rtp_fd >= 0) {
      pfd[n] = {ch.rtp_fd, POLLIN, 0};
      owner[n++] = i * 2;
    }
    if (ch.rtcp_fd >= 0) {
      pfd[n] = {ch.rtcp_fd, POLLIN, 0};
      owner[n++] = i * 2 + 1;
    }
  }
  if (n == 0) {
    // Without sockets poll is not called, so the sleep keeps the loop from spinning; the round
    // counts as silent.
    sys_os_sleep_ms(1000);
    return 1;
  }
  int ret = poll(pfd, nfds_t(n), 1000);
  // A timeout and a poll error both count as a silent round.
  if (ret <= 0) return 1;
  uint8_t buf[kUdpBufSize];
  for (int k = 0; k < n; k++) {
    if (!(pfd[k].revents & POLLIN)) continue;
    // MSG_TRUNC makes recv return the datagram's real length, so 3000 bytes sent into the
    // 2048-byte buffer give 3000 and are dropped below instead of passed on cut.
    ssize_t len = recv(pfd[k].fd, buf, sizeof(buf), MSG_TRUNC);
    if (len <= 12 || len > ssize_t(sizeof(buf))) {
      log_print(HT_LOG_WARN, "%s, recvfrom return %d, err[%s]!!!\r\n", "rtsp_udp_rx", int(len),
                len < 0 ? strerror(errno) : "short or truncated");
      continue;
    }
    int channel = owner[k] / 2;
    if (owner[k] & 1) {
      rtcp_rx(buf, int(len), channel);
    } else {
      rtsp_udp_packet_rx(channel, buf, int(len));
    }
  }
  return 2;
}

void CRtspClient::rtsp_udp_packet_rx(int channel, uint8_t* pkt, int len) {
  // RTCP may share the RTP port, so the type decides here and not the socket. Reading pkt[1]
  // relies on the caller having dropped packets of 12 bytes or less.
  if (is_rtcp_type(pkt[1])) {
    rtcp_rx(pkt, len, channel);
    return;
  }
  if (channel == 0) {
    rtp_video_rx(pkt, len);
  } else {
    rtp_audio_rx(pkt, len);
  }
}
