// The ICE servers an HTTP session's peer connection asks: the configured
// ones, copied under the configuration lock (a reload may change them).
#include "runtime/sys_os.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_whip_session.h"
#include "webrtc/peer_connection.h"

void rtc_whip_ice_servers(PC_CONFIG* cfg) {
  SysLock lock(rtc_config_lock());
  cfg->ice_server_count = g_rtc_cfg.ice_server_count;
  for (int i = 0; i < g_rtc_cfg.ice_server_count && i < PC_MAX_ICE_SERVERS; i++)
    cfg->ice_servers[i] = g_rtc_cfg.ice_servers[i];
}
