// IPv4 UDP socket wrapper that carries STUN, DTLS, SRTP and SRTCP of a peer
// connection, with a poll time-out on every send and receive.
#pragma once
#include <netinet/in.h>

#include <cstdint>

// A peer's IPv4 transport address (8 bytes). Zeroed means "none".
struct TRANSPORT_ADDR {
  uint16_t family;  // AF_INET, or 0 when empty
  uint16_t port;    // host byte order
  uint32_t ip;      // IPv4 address, network byte order
};
static_assert(sizeof(TRANSPORT_ADDR) == 8, "transport addresses are 8 bytes");

struct UDP_SOCKET {
  int fd;                 // > 0 when open; 0 (zeroed record) or -1 when absent
  TRANSPORT_ADDR local;   // address the socket is bound to (port 0 until bound)
  int timeout_sec;        // wait for readiness on send and receive
  int timeout_usec;
  // Where the last datagram received was sent to (network order; 0 when
  // unknown). The socket is bound to the wildcard address, and with several
  // local addresses the kernel's choice of source for an answer may not be
  // the address the peer asked.
  uint32_t last_dst_ip;
  // Datagrams the kernel refused for a passing reason (a firewall rule, no
  // buffers, an ICMP error); they are dropped and counted. Atomic access:
  // several threads send on one socket.
  uint64_t send_errors;
};

// Result of a send whose datagram was refused for a passing reason
// (EPERM, ENOBUFS, ECONNREFUSED, unreachable): dropped and counted in
// send_errors; the socket is still good.
enum { UDP_SEND_DROPPED = -2 };

// Opens an IPv4 datagram socket with 2 MiB buffers and a 5 ms time-out.
// Returns 0, or -1 ("Failed to create udpsocket").
int udp_socket_open(UDP_SOCKET* sock);
// Binds to the IPv4 wildcard address with the given port (0: any port) and
// records the bound address in sock->local. Returns 0 or -1.
int udp_socket_bind(UDP_SOCKET* sock, uint16_t port);
void udp_socket_close(UDP_SOCKET* sock);
void udp_socket_set_timeout(UDP_SOCKET* sock, int sec, int usec);

// Bytes sent, 0 when the socket did not become writable within the time-out,
// UDP_SEND_DROPPED for a refused datagram, -1 on error. Polls only when the
// socket buffer is full.
int udp_socket_sendto(UDP_SOCKET* sock, const TRANSPORT_ADDR* to, const uint8_t* data, int len);
// The same from the given local address (network order; 0: the kernel's choice).
int udp_socket_sendto_from(UDP_SOCKET* sock, const TRANSPORT_ADDR* to, uint32_t from_ip, const uint8_t* data,
                           int len);
// Sends count datagrams to one address with as few system calls as the
// kernel allows (sendmmsg), waiting for writability only when the socket
// buffer is full. Datagrams handled (count when all went; a refused one is
// dropped, counted in send_errors and the rest go on), 0 when the socket did
// not become writable within the time-out before the first, -1 on error
// before the first. count is at most UDP_SEND_MANY_MAX. A null to sends
// on a connected socket.
enum { UDP_SEND_MANY_MAX = 64 };
int udp_socket_sendmany(UDP_SOCKET* sock, const TRANSPORT_ADDR* to, const uint8_t* const* data, const int* lens,
                        int count);
// Bytes received (one datagram, cut to size), 0 when nothing arrived within
// the time-out, -1 on error. from (may be null) receives the sender.
int udp_socket_recvfrom(UDP_SOCKET* sock, TRANSPORT_ADDR* from, uint8_t* buf, int size);

// Helpers for transport addresses.
// Sets an address from dotted IPv4 text; returns 0, or -1 for bad text.
int transport_addr_set(TRANSPORT_ADDR* addr, const char* ipv4, uint16_t port);
void transport_addr_from_sockaddr(TRANSPORT_ADDR* addr, const sockaddr_in* sa);
void transport_addr_to_sockaddr(const TRANSPORT_ADDR* addr, sockaddr_in* sa);
bool transport_addr_equal(const TRANSPORT_ADDR* a, const TRANSPORT_ADDR* b);
// "a.b.c.d:port" into out (at least 22 bytes for the full text).
const char* transport_addr_text(const TRANSPORT_ADDR* addr, char* out, int out_size);
