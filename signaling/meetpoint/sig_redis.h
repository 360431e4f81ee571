// The link to the Redis that several meetpoints share (hiredis): this
// instance's id and heartbeat, the device keys, one pub/sub channel per
// instance, and the cluster's figures. The link comes back by itself after
// the Redis was away; meanwhile each meetpoint serves its own devices.
#pragma once
#include <cstdint>

// redis://[:password@]host[:port][/db] or rediss://... (TLS).
struct SIG_REDIS_URL {
  int tls;
  char host[128];
  int port;  // 6379 when not given
  char password[128];
  int db;
};

// 1 when text is such a URL (out filled), else 0 with why (size bytes).
int sig_redis_parse_url(const char* text, SIG_REDIS_URL* out, char* why, int size);

// Starts the link's threads; the first connection is tried before it
// returns (failures are logged and retried). 1, or 0 for a URL that is not
// one. Installs the routing's transport and the instance id.
int sig_redis_start(const char* url);
// Sends what is queued (the closes and key deletions of a stop), then ends.
void sig_redis_stop();
// Draining: the device keys of this instance go, so nobody connects here.
void sig_redis_drain_keys();
bool sig_redis_up();
// Devices of every live instance, as their heartbeats last said.
uint32_t sig_redis_cluster_devices();
// Messages sent (0) or received (1) in the last whole second.
double sig_redis_rate(int received);
