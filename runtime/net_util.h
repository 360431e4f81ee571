// Name resolution, the local interface table, route choice and TCP connect.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

struct HT_ADDR {
  int ipv4;  // 1 when an IPv4 address was found
  int ipv6;  // 1 when an IPv6 address was found
  sockaddr_in addr4;
  sockaddr_in6 addr6;
};

#pragma pack(push, 1)
struct IFINFO_ENTRY {
  uint16_t family;         // AF_INET or AF_INET6
  uint16_t prefix_length;  // on-link prefix length
  char address[65];
  char pad;  // entries are 70 bytes
};
struct IFINFO_TABLE {
  uint32_t count;
  IFINFO_ENTRY entries[1];
};
#pragma pack(pop)
static_assert(sizeof(IFINFO_ENTRY) == 70, "interface entries are 70 bytes");

// kind 0 resolves for TCP, 1 for UDP.
int get_address_by_name(const char* host, int kind, HT_ADDR* addr);
// 1 when the table fit; 0 with *size set to the required size; -1 on
// allocation failure.
int get_ifinfo_table(IFINFO_TABLE* table, uint32_t* size);
int get_route_if_ip(const sockaddr* dst, sockaddr_storage* local);
// addr->ss_family selects the family; fills the address on success.
int get_local_ip(sockaddr_storage* addr);
// Connected blocking stream socket, or 0.
int tcp_connect_timeout(const sockaddr* addr, uint32_t timeout_ms);
// Length of a sockaddr of the given family (0 when unknown).
socklen_t sockaddr_len(const sockaddr* addr);
