// The process-wide host candidate choices (IPv6, announced addresses).
#include <cstring>

#include "webrtc/ice_agent.h"

namespace {

ICE_OPTIONS g_options;

}  // namespace

void ice_set_options(const ICE_OPTIONS* options) {
  memset(&g_options, 0, sizeof(g_options));
  if (!options) return;
  g_options = *options;
  if (g_options.announced_count < 0) g_options.announced_count = 0;
  if (g_options.announced_count > ICE_MAX_ANNOUNCED) g_options.announced_count = ICE_MAX_ANNOUNCED;
  g_options.ipv6 = g_options.ipv6 ? 1 : 0;
}

const ICE_OPTIONS* ice_get_options() { return &g_options; }
