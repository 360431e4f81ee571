#include "signaling/meetpoint/sig_ice_grant.h"

#include <cstring>
#include <ctime>

#include "runtime/sys_os.h"
#include "signaling/sig_ice.h"
#include "signaling/sig_turn.h"

int sig_build_ice_list_for(SIG_TXBUF* b, const SIG_RUA* rua) {
  ICE_SERVER servers[SIG_MAX_ICE_SERVERS];
  int count;
  {
    // A reload changes the servers under the core lock.
    SysLock core(g_sig_srv.core_mutex);
    count = static_cast<int>(g_sig_cfg.ice_server_nums);
    if (count > SIG_MAX_ICE_SERVERS) count = SIG_MAX_ICE_SERVERS;
    memcpy(servers, g_sig_cfg.ice_server, sizeof(servers[0]) * static_cast<size_t>(count));
  }
  // Unix time: the TURN server compares the expiry with its own clock.
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  sig_turn_grant(servers, count, g_sig_cfg.turn_secret, g_sig_cfg.turn_ttl, now, rua->id, servers);
  return sig_build_ice_list(b, servers, count);
}
