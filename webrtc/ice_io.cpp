// The agent's socket (its own, or the shared port's), sending, and what the
// shared port's table learns from the agent.
#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_internal.h"
#include "webrtc/net_demux.h"

namespace {

// A datagram the socket refused is lost like one on the network.
int sent_or_dropped(int n) { return n == UDP_SEND_DROPPED ? 0 : n; }

}  // namespace

void ice_agent_close(ICE_AGENT* agent) {
  udp_socket_close(&agent->sock);
  if (agent->io == &agent->sock) agent->io = nullptr;
}

void ice_agent_reset(ICE_AGENT* agent) {
  ice_agent_close(agent);
  memset(agent, 0, sizeof(*agent));
  agent->sock.fd = -1;
}

int ice_agent_open(ICE_AGENT* agent, uint16_t port) {
  ice_agent_close(agent);
  int rc = ice_get_options()->ipv6 ? udp_socket_open_dual(&agent->sock) : udp_socket_open(&agent->sock);
  if (rc != 0) return -1;
  // The network thread never waits for a socket: a datagram that finds the
  // buffer full is lost, as on the way.
  udp_socket_set_timeout(&agent->sock, 0, 0);
  rc = port ? udp_socket_bind(&agent->sock, port)
            : udp_socket_bind_random(&agent->sock, ICE_HOST_PORT_MIN, ICE_HOST_PORT_MAX);
  if (rc != 0) {
    log_print(HT_LOG_ERR, "Failed to bind udpsocket\r\n");
    udp_socket_close(&agent->sock);
    return -1;
  }
  agent->io = &agent->sock;
  agent->demux = nullptr;
  agent->demux_owner = nullptr;
  return 0;
}

void ice_agent_share(ICE_AGENT* agent, UDP_SOCKET* shared, NetDemux* demux, void* owner) {
  ice_agent_close(agent);
  agent->io = shared;
  agent->demux = demux;
  agent->demux_owner = owner;
}

uint16_t ice_agent_port(const ICE_AGENT* agent) { return agent->io ? agent->io->local.port : 0; }

int ice_sendto(ICE_AGENT* agent, const TRANSPORT_ADDR* to, const TRANSPORT_ADDR* from, const uint8_t* data,
               int len) {
  if (!agent->io) return -1;
  return udp_socket_sendto_from(agent->io, to, from, data, len, &agent->send_errors);
}

void ice_claim_addr(ICE_AGENT* agent, const TRANSPORT_ADDR* addr) {
  if (!agent->demux || agent->demux->claim_addr(addr, agent->demux_owner)) return;
  log_print(HT_LOG_WARN, "%s, the shared port's table is full\r\n", __func__);
}

void ice_claim_tid(ICE_AGENT* agent, const uint8_t* tid) {
  if (!agent->demux || agent->demux->claim_tid(tid, agent->demux_owner)) return;
  log_print(HT_LOG_WARN, "%s, the shared port's table is full\r\n", __func__);
}

void ice_release_tid(ICE_AGENT* agent, const uint8_t* tid) {
  if (agent->demux) agent->demux->release_tid(tid, agent->demux_owner);
}

int ice_send(ICE_AGENT* agent, const uint8_t* data, int len) {
  const ICE_PAIR* pair = __atomic_load_n(&agent->current_pair, __ATOMIC_ACQUIRE);
  if (!pair) return -1;
  return sent_or_dropped(ice_sendto(agent, &pair->remote.addr, ice_pair_source(pair), data, len));
}

int ice_send_many(ICE_AGENT* agent, const uint8_t* const* data, const int* lens, int count) {
  const ICE_PAIR* pair = __atomic_load_n(&agent->current_pair, __ATOMIC_ACQUIRE);
  if (!pair || !agent->io) return -1;
  return udp_socket_sendmany(agent->io, &pair->remote.addr, data, lens, count, ice_pair_source(pair),
                             &agent->send_errors);
}

const TRANSPORT_ADDR* ice_remote_addr(const ICE_AGENT* agent) {
  const ICE_PAIR* pair = __atomic_load_n(&agent->current_pair, __ATOMIC_ACQUIRE);
  return pair ? &pair->remote.addr : nullptr;
}

uint64_t ice_consent_due(const ICE_AGENT* agent) { return agent->last_consent_ms + ICE_CONSENT_TIMEOUT_MS + 1; }

int ice_consent_expired(ICE_AGENT* agent, uint64_t now_ms) {
  if (now_ms < ice_consent_due(agent)) return 0;
  log_print(HT_LOG_INFO, "binding request timeout\r\n");
  return 1;
}
