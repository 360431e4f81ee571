#include "webrtc/ice_host_addr.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"

namespace {

bool is_loopback(const ICE_IFADDR& a) {
  if (a.flags & IFF_LOOPBACK) return true;
  if (transport_addr_is_v6(&a.addr)) {
    return IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(a.addr.ip6));
  }
  return (reinterpret_cast<const uint8_t*>(&a.addr.ip))[0] == 127;
}

// Addresses no peer elsewhere can reach, or none at all.
bool is_unusable(const TRANSPORT_ADDR& a) {
  if (transport_addr_is_v6(&a)) {
    const auto* in6 = reinterpret_cast<const in6_addr*>(a.ip6);
    return IN6_IS_ADDR_UNSPECIFIED(in6) || IN6_IS_ADDR_LINKLOCAL(in6) || IN6_IS_ADDR_MULTICAST(in6) ||
           IN6_IS_ADDR_V4MAPPED(in6);
  }
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.ip);
  return a.ip == 0 || (b[0] == 169 && b[1] == 254) || b[0] >= 224;
}

bool contains(const TRANSPORT_ADDR* list, int n, const TRANSPORT_ADDR& a) {
  for (int i = 0; i < n; i++)
    if (transport_addr_same_ip(&list[i], &a)) return true;
  return false;
}

void add(TRANSPORT_ADDR* out, int* n, int max, const TRANSPORT_ADDR& a) {
  if (*n >= max || contains(out, *n, a)) return;
  out[*n] = a;
  out[*n].port = 0;
  (*n)++;
}

// One pass over the list: addresses of one family, loopback ones or not.
void pick(const ICE_IFADDR* list, int count, bool v6, bool loopback, TRANSPORT_ADDR* out, int* n, int max) {
  for (int i = 0; i < count; i++) {
    const ICE_IFADDR& a = list[i];
    if (transport_addr_is_v6(&a.addr) != v6 || is_loopback(a) != loopback) continue;
    if (!(a.flags & IFF_UP) || (!loopback && !(a.flags & IFF_RUNNING))) continue;
    if (!loopback && is_unusable(a.addr)) continue;
    add(out, n, max, a.addr);
  }
}

bool listed(const ICE_IFADDR* list, int count, const TRANSPORT_ADDR* a) {
  for (int i = 0; i < count; i++)
    if (transport_addr_same_ip(&list[i].addr, a) && !is_loopback(list[i])) return true;
  return false;
}

}  // namespace

int ice_pick_host_addresses(const ICE_IFADDR* list, int count, int ipv6, const TRANSPORT_ADDR* preferred,
                            TRANSPORT_ADDR* out, int max) {
  if (!out || max <= 0 || (!list && count > 0)) return 0;
  int n = 0;
  if (preferred && !transport_addr_is_v6(preferred) && preferred->ip && listed(list, count, preferred)) {
    // It goes first only when the interface list would take it anyway.
    ICE_IFADDR probe = {};
    for (int i = 0; i < count; i++)
      if (transport_addr_same_ip(&list[i].addr, preferred)) probe = list[i];
    pick(&probe, 1, false, false, out, &n, max);
  }
  pick(list, count, false, false, out, &n, max);
  if (ipv6) pick(list, count, true, false, out, &n, max);
  if (n > 0) return n;
  pick(list, count, false, true, out, &n, max);
  if (ipv6) pick(list, count, true, true, out, &n, max);
  return n;
}

int ice_host_addresses(int ipv6, TRANSPORT_ADDR* out, int max) {
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) {
    log_print(HT_LOG_ERR, "%s, getifaddrs failed\r\n", __func__);
    return 0;
  }
  ICE_IFADDR list[64];
  int count = 0;
  for (const ifaddrs* ifa = ifs; ifa && count < 64; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    ICE_IFADDR e = {};
    e.flags = ifa->ifa_flags;
    if (transport_addr_from_any(&e.addr, ifa->ifa_addr) != 0) continue;
    list[count++] = e;
  }
  freeifaddrs(ifs);
  sockaddr_storage route = {};
  route.ss_family = AF_INET;
  TRANSPORT_ADDR preferred = {};
  if (get_local_ip(&route)) transport_addr_from_any(&preferred, reinterpret_cast<const sockaddr*>(&route));
  return ice_pick_host_addresses(list, count, ipv6, &preferred, out, max);
}
