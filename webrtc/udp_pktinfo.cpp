/*
 * Finds the local address a datagram was sent to by walking its control messages up to the first
 * packet-info record.
 */
#include "webrtc/udp_pktinfo.h"

#include <arpa/inet.h>

#include <cstring>

void udp_destination_of(msghdr* msg, uint16_t port, TRANSPORT_ADDR* out) {
  memset(out, 0, sizeof(*out));
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out because control data need not be aligned for the struct.
      memcpy(&info, CMSG_DATA(c), sizeof(info));
      out->family = AF_INET;
      out->ip = info.ipi_addr.s_addr;
      out->port = port;
      return;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof(info));
      sockaddr_in6 s6 = {};
      s6.sin6_family = AF_INET6;
      s6.sin6_addr = info.ipi6_addr;
      s6.sin6_port = htons(port);
      // Turns a v4-mapped destination, as reported for IPv4 traffic on a dual-stack socket, into
      // plain AF_INET.
      transport_addr_from_any(out, reinterpret_cast<const sockaddr*>(&s6));
      return;
    }
  }
}
