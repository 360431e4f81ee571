// The local addresses an ICE agent offers as host candidates: every address
// of an interface that is up, without link-local ones; loopback only when
// there is nothing else (a machine, or a test namespace, with loopback only).
#pragma once
#include "webrtc/udp_sock.h"

// One address of an interface, as the system lists it.
struct ICE_IFADDR {
  unsigned flags;       // IFF_* of the interface
  TRANSPORT_ADDR addr;  // port unused
};

// Picks the usable addresses of list (count entries) into out (at most max):
// IPv4 ones first, the preferred address (the one the default route leaves
// from; may be null or empty) first among them, then IPv6 ones when ipv6 is
// 1; no duplicates. Returns how many.
int ice_pick_host_addresses(const ICE_IFADDR* list, int count, int ipv6, const TRANSPORT_ADDR* preferred,
                            TRANSPORT_ADDR* out, int max);
// The same for the machine's interfaces now. Returns how many (0 when the
// list cannot be read).
int ice_host_addresses(int ipv6, TRANSPORT_ADDR* out, int max);
