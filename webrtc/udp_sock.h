// UDP socket wrapper that carries STUN, DTLS, SRTP and SRTCP of a peer
// connection (its own, or the one port every peer connection shares), with a
// poll time-out on every send and receive. IPv4, or IPv4 and IPv6 on one
// dual-stack socket.
#pragma once
#include <netinet/in.h>

#include <cstdint>

// A transport address, IPv4 or IPv6. Zeroed means "none"; a family of 0
// with an address set is taken as IPv4.
struct TRANSPORT_ADDR {
  uint16_t family;  // AF_INET or AF_INET6, or 0 when empty
  uint16_t port;    // host byte order
  uint32_t ip;      // IPv4 address, network byte order
  uint8_t ip6[16];  // IPv6 address when family is AF_INET6
};

struct UDP_SOCKET {
  int fd;                 // > 0 when open; 0 (zeroed record) or -1 when absent
  int family;             // AF_INET, or AF_INET6 for a dual-stack socket
  TRANSPORT_ADDR local;   // address the socket is bound to (port 0 until bound)
  int timeout_sec;        // wait for readiness on send and receive
  int timeout_usec;
  // Where the last datagram received was sent to (family 0 when unknown).
  // The socket is bound to the wildcard address, and with several local
  // addresses the kernel's choice of source for an answer may not be the
  // address the peer asked.
  TRANSPORT_ADDR last_dst;
  // Datagrams the kernel refused for a passing reason (a firewall rule, no
  // buffers, an ICMP error); they are dropped and counted here unless the
  // sender names a counter of its own. Atomic access: several threads send
  // on one socket.
  uint64_t send_errors;
};

// Result of a send whose datagram was refused for a passing reason
// (EPERM, ENOBUFS, ECONNREFUSED, unreachable): dropped and counted in
// send_errors; the socket is still good.
enum { UDP_SEND_DROPPED = -2 };

// Opens an IPv4 datagram socket with 2 MiB buffers and a 5 ms time-out.
// Returns 0, or -1 ("Failed to create udpsocket").
int udp_socket_open(UDP_SOCKET* sock);
// The same for IPv4 and IPv6 at once (a dual-stack IPv6 socket); falls
// back to IPv4 when the system has no IPv6.
int udp_socket_open_dual(UDP_SOCKET* sock);
// Binds to the wildcard address with the given port (0: any port) and
// records the bound address in sock->local. Returns 0 or -1.
int udp_socket_bind(UDP_SOCKET* sock, uint16_t port);
// Binds to a random free port of [lo, hi], trying up to
// UDP_BIND_RANDOM_TRIES ports. 0, or -1 when none could be bound.
enum { UDP_BIND_RANDOM_TRIES = 64 };
int udp_socket_bind_random(UDP_SOCKET* sock, uint16_t lo, uint16_t hi);
void udp_socket_close(UDP_SOCKET* sock);
void udp_socket_set_timeout(UDP_SOCKET* sock, int sec, int usec);

// Bytes sent, 0 when the socket did not become writable within the time-out,
// UDP_SEND_DROPPED for a refused datagram, -1 on error. Polls only when the
// socket buffer is full.
int udp_socket_sendto(UDP_SOCKET* sock, const TRANSPORT_ADDR* to, const uint8_t* data, int len);
// The same from the given local address (its port is not used; null or an
// empty address: the kernel's choice). A refused datagram is counted in
// *refused, or in sock->send_errors when refused is null.
int udp_socket_sendto_from(UDP_SOCKET* sock, const TRANSPORT_ADDR* to, const TRANSPORT_ADDR* from,
                           const uint8_t* data, int len, uint64_t* refused = nullptr);
// Sends count datagrams to one address with as few system calls as the
// kernel allows (sendmmsg), waiting for writability only when the socket
// buffer is full. Datagrams handled (count when all went; a refused one is
// dropped, counted in send_errors and the rest go on), 0 when the socket did
// not become writable within the time-out before the first, -1 on error
// before the first. count is at most UDP_SEND_MANY_MAX. A null to sends
// on a connected socket; from and refused as in udp_socket_sendto_from.
enum { UDP_SEND_MANY_MAX = 64 };
int udp_socket_sendmany(UDP_SOCKET* sock, const TRANSPORT_ADDR* to, const uint8_t* const* data, const int* lens,
                        int count, const TRANSPORT_ADDR* from = nullptr, uint64_t* refused = nullptr);
// Bytes received (one datagram, cut to size), 0 when nothing arrived within
// the time-out, -1 on error. from (may be null) receives the sender.
int udp_socket_recvfrom(UDP_SOCKET* sock, TRANSPORT_ADDR* from, uint8_t* buf, int size);

// Helpers for transport addresses.
// Sets an address from dotted IPv4 text; returns 0, or -1 for bad text.
int transport_addr_set(TRANSPORT_ADDR* addr, const char* ipv4, uint16_t port);
// The same from IPv4 or IPv6 text.
int transport_addr_parse(TRANSPORT_ADDR* addr, const char* text, uint16_t port);
void transport_addr_from_sockaddr(TRANSPORT_ADDR* addr, const sockaddr_in* sa);
void transport_addr_to_sockaddr(const TRANSPORT_ADDR* addr, sockaddr_in* sa);
// Any family; an IPv4-mapped IPv6 address becomes IPv4. 0, or -1 for
// another family.
int transport_addr_from_any(TRANSPORT_ADDR* addr, const sockaddr* sa);
bool transport_addr_is_v6(const TRANSPORT_ADDR* addr);
// Same family and address, any port.
bool transport_addr_same_ip(const TRANSPORT_ADDR* a, const TRANSPORT_ADDR* b);
bool transport_addr_equal(const TRANSPORT_ADDR* a, const TRANSPORT_ADDR* b);
// 32 bits that name the address for a cookie: the IPv4 address, or the
// four words of an IPv6 address folded together.
uint32_t transport_addr_key32(const TRANSPORT_ADDR* addr);
// The address alone as text ("a.b.c.d" or IPv6 text; at least 46 bytes).
const char* transport_addr_ip_text(const TRANSPORT_ADDR* addr, char* out, int out_size);
// "a.b.c.d:port" or "[v6]:port" into out (at least 54 bytes for the full
// text).
const char* transport_addr_text(const TRANSPORT_ADDR* addr, char* out, int out_size);
