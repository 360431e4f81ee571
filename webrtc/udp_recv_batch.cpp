/*
 * Drains up to UDP_RX_COUNT datagrams with one recvmmsg call, then translates the kernel's records
 * into lengths, senders and destinations.
 */
#include "webrtc/udp_recv_batch.h"

#include <cerrno>
#include <cstring>

#include "runtime/sys_log.h"

int udp_socket_recv_batch(UDP_SOCKET* sock, UDP_RX_BATCH* b) {
  if (sock->fd <= 0) return -1;
  for (int i = 0; i < UDP_RX_COUNT; i++) {
    b->iov[i].iov_base = b->data[i];
    b->iov[i].iov_len = UDP_RX_SIZE;
    msghdr* h = &b->msgs[i].msg_hdr;
    // The kernel overwrites name length, control length and flags, so the headers are rebuilt
    // before every call.
    memset(h, 0, sizeof(*h));
    h->msg_name = &b->names[i];
    h->msg_namelen = sizeof(b->names[i]);
    h->msg_iov = &b->iov[i];
    h->msg_iovlen = 1;
    h->msg_control = b->control[i].buf;
    h->msg_controllen = sizeof(b->control[i].buf);
    b->msgs[i].msg_len = 0;
  }
  int n;
  do {
    n = recvmmsg(sock->fd, b->msgs, UDP_RX_COUNT, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Nothing there, or an ICMP error of an earlier send queued on the socket.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return 0;
    log_print(HT_LOG_ERR, "%s, recvmmsg failed: %s\r\n", __func__, strerror(errno));
    return -1;
  }
  for (int i = 0; i < n; i++) {
    msghdr* h = &b->msgs[i].msg_hdr;
    // A dropped datagram keeps its slot and is counted in n, so callers must skip entries of
    // length 0. Slots from n on keep old values.
    b->len[i] = (h->msg_flags & MSG_TRUNC) ? 0 : (int)b->msgs[i].msg_len;
    if (transport_addr_from_any(&b->from[i], reinterpret_cast<const sockaddr*>(&b->names[i])) != 0) b->len[i] = 0;
    udp_destination_of(h, sock->local.port, &b->dst[i]);
  }
  return n;
}
