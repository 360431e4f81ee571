// Receiving what waits in a UDP socket in one system call (recvmmsg), each
// datagram with its sender and the address it was sent to. The buffers are
// the batch's own: nothing is allocated per datagram.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "webrtc/udp_pktinfo.h"
#include "webrtc/udp_sock.h"

enum {
  UDP_RX_COUNT = 16,    // datagrams per call
  UDP_RX_SIZE = 2048,   // longer ones are dropped
};

struct UDP_RX_BATCH {
  uint8_t data[UDP_RX_COUNT][UDP_RX_SIZE];
  int len[UDP_RX_COUNT];
  TRANSPORT_ADDR from[UDP_RX_COUNT];
  TRANSPORT_ADDR dst[UDP_RX_COUNT];  // family 0 when unknown
  // The system call's records.
  mmsghdr msgs[UDP_RX_COUNT];
  iovec iov[UDP_RX_COUNT];
  sockaddr_storage names[UDP_RX_COUNT];
  UdpPktinfoControl control[UDP_RX_COUNT];
};

// Takes the datagrams waiting now, without waiting. Their count (0: none),
// -1 on an error of the socket. Datagrams cut by the buffer size, or from
// an address of another family, are left out (their len is 0).
int udp_socket_recv_batch(UDP_SOCKET* sock, UDP_RX_BATCH* batch);
