// The ICE agents' host candidate choices from the configuration: IPv6 and
// the announced addresses, resolved once at start.
#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "velocast/rtc_config.h"
#include "webrtc/ice_agent.h"

namespace {

// An address as written, else the host name's first IPv4 address (IPv6
// when that is all there is and IPv6 is on).
bool resolve(const char* text, int ipv6, TRANSPORT_ADDR* out) {
  if (transport_addr_parse(out, text, 0) == 0) return ipv6 || !transport_addr_is_v6(out);
  HT_ADDR r;
  if (!get_address_by_name(text, 1, &r)) return false;
  if (r.ipv4) return transport_addr_from_any(out, (const sockaddr*)&r.addr4) == 0;
  if (r.ipv6 && ipv6) return transport_addr_from_any(out, (const sockaddr*)&r.addr6) == 0;
  return false;
}

}  // namespace

int rtc_apply_ice_options() {
  ICE_OPTIONS o;
  memset(&o, 0, sizeof(o));
  o.ipv6 = (g_rtc_cfg.flags & RTC_CFG_IPV6_ENABLE) ? 1 : 0;
  for (int i = 0; i < g_rtc_cfg.announced_count && o.announced_count < ICE_MAX_ANNOUNCED; i++) {
    const char* text = g_rtc_cfg.announced_ip[i];
    TRANSPORT_ADDR a = {};
    if (!resolve(text, o.ipv6, &a)) {
      log_print(HT_LOG_ERR, "%s, announced_ip %s cannot be resolved%s: not announced\r\n", __func__, text,
                o.ipv6 ? "" : " to an IPv4 address");
      continue;
    }
    char ip[64];
    log_print(HT_LOG_INFO, "%s, announced_ip %s is %s\r\n", __func__, text, transport_addr_ip_text(&a, ip, sizeof(ip)));
    o.announced[o.announced_count++] = a;
  }
  ice_set_options(&o);
  return o.announced_count;
}
