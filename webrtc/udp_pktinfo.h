// The IP_PKTINFO / IPV6_PKTINFO control messages of the UDP sockets: where
// a received datagram was sent to (the socket is bound to the wildcard
// address, and with several local addresses an answer must leave from the
// one the peer asked).
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include "webrtc/udp_sock.h"

// Room for one IP_PKTINFO or IPV6_PKTINFO control message.
union UdpPktinfoControl {
  char buf[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
  cmsghdr align;
};

// The destination address of a received message (port: the given one);
// family 0 when the message carries none.
void udp_destination_of(msghdr* msg, uint16_t port, TRANSPORT_ADDR* out);
