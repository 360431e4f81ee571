// Drives an ICE agent over its own socket on the test's thread, the way the
// network thread does: what arrives is handed to ice_on_datagram, ice_tick
// runs, names are looked up on the spot. Data for the owner waits in the
// agent's early queue (as during the checks) for ice_test_recv.
#pragma once
#include <poll.h>

#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_os.h"
#include "webrtc/ice_agent.h"

inline uint64_t ice_test_now() { return sys_os_get_us() / 1000; }

// Opens the agent's socket on the port of its first local candidate (a
// random one without candidates) unless it has one. 0, or -1.
inline int ice_test_open(ICE_AGENT* a) {
  if (a->io) return 0;
  return ice_agent_open(a, a->local_count > 0 ? a->local[0].addr.port : 0);
}

inline void ice_test_stash(ICE_AGENT* a, const uint8_t* data, int len) {
  if (len <= 0 || a->early_count >= ICE_EARLY_SLOTS) return;
  int slot = (a->early_head + a->early_count) % ICE_EARLY_SLOTS;
  int n = len < ICE_DATAGRAM_SIZE ? len : ICE_DATAGRAM_SIZE;
  memcpy(a->early[slot], data, size_t(n));
  a->early_len[slot] = n;
  a->early_count++;
}

// Looks up the names the agent waits for (blocking, as the worker would).
inline void ice_test_lookups(ICE_AGENT* a) {
  char name[ICE_NAME_SIZE];
  uint64_t deadline_ms = 0;
  while (ice_take_lookup(a, name, &deadline_ms)) {
    TRANSPORT_ADDR addr;
    bool found = ice_lookup_name(name, deadline_ms * 1000, &addr) == 0;
    ice_name_resolved(a, name, found ? &addr : nullptr, ice_test_now());
  }
}

// Waits up to wait_ms for one datagram and hands it to the agent. What the
// agent made of it (Drop when nothing came); data for the owner is copied
// into buf (size bytes, may be null) and its length put in *len.
inline IceRx ice_test_feed(ICE_AGENT* a, int wait_ms, uint8_t* buf = nullptr, int size = 0, int* len = nullptr) {
  if (len) *len = 0;
  if (ice_test_open(a) != 0) return IceRx::Drop;
  pollfd p = {a->sock.fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return IceRx::Drop;
  uint8_t data[ICE_DATAGRAM_SIZE];
  TRANSPORT_ADDR from = {};
  int n = udp_socket_recvfrom(&a->sock, &from, data, sizeof(data));
  if (n <= 0) return IceRx::Drop;
  IceRx rx = ice_on_datagram(a, data, n, &from, &a->sock.last_dst, ice_test_now());
  ice_test_lookups(a);
  if (rx == IceRx::Data && buf) {
    int m = n < size ? n : size;
    memcpy(buf, data, size_t(m));
    if (len) *len = m;
  } else if (rx == IceRx::Data) {
    ice_test_stash(a, data, n);
  }
  return rx;
}

// What waits in the socket now, each datagram handed to the agent.
inline void ice_test_drain(ICE_AGENT* a) {
  for (int i = 0; i < 64 && a->sock.fd > 0; i++) {
    pollfd p = {a->sock.fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    ice_test_feed(a, 0);
  }
}

// One step of the checks: what waits is taken, the agent ticks; a check in
// flight waits up to wait_ms for one more datagram, and the agent ticks
// again.
inline IceCheckResult ice_test_step(ICE_AGENT* a, int wait_ms = 1000) {
  if (ice_test_open(a) != 0) return IceCheckResult::Failed;
  ice_test_lookups(a);
  ice_test_drain(a);
  bool waiting = a->pair_count == 0 || (a->current_pair && a->current_pair->state == IcePairState::Sent);
  IceCheckResult r = ice_tick(a, ice_test_now());
  if (r != IceCheckResult::Running || !waiting) return r;
  ice_test_feed(a, a->pair_count == 0 ? 2 : wait_ms);
  return ice_tick(a, ice_test_now());
}

// The next datagram for the owner: one kept during the checks, else one
// that comes within wait_ms. Its length, 0 when none.
inline int ice_test_recv(ICE_AGENT* a, uint8_t* buf, int size, int wait_ms = 1000) {
  int n = ice_take_early(a, buf, size);
  if (n > 0) return n;
  int len = 0;
  IceRx rx = ice_test_feed(a, wait_ms, buf, size, &len);
  if (rx == IceRx::Kept) return ice_take_early(a, buf, size);
  return rx == IceRx::Data ? len : 0;
}

// The answer, with its names looked up at once. Returns the pair count.
inline int ice_test_answer(ICE_AGENT* a, const char* sdp) {
  ice_set_remote_description(a, sdp, ice_test_now());
  ice_test_lookups(a);
  return a->pair_count;
}

// Host candidates on the agent's own socket (opened on a free port of the
// host range), then the server queries run to their end. The ICE attribute
// text of all of it into text.
inline int ice_test_gather(ICE_AGENT* a, const ICE_SERVER* servers, int count, char* text, int text_size) {
  if (!a->io && ice_agent_open(a, 0) != 0) return 0;
  ice_gather_host(a, text, text_size);
  ice_gather_servers(a, servers, count, ice_test_now());
  ice_test_lookups(a);
  while (ice_gathering(a)) {
    ice_test_feed(a, 50);
    ice_tick(a, ice_test_now());
    ice_test_lookups(a);
  }
  return ice_write_text(a, text, text_size);
}

// A trickled candidate line, now.
inline int ice_test_candidate(ICE_AGENT* a, const char* line) {
  return ice_add_remote_candidate(a, line, ice_test_now());
}

// Parses a candidate (after "a=candidate:") and looks its name up on the
// spot: 0 with the address set, -1 when rejected or not found.
inline int ice_test_parse_candidate(ICE_CANDIDATE* c, const char* line, const char* end) {
  char name[ICE_NAME_SIZE];
  int rc = ice_candidate_from_description(c, line, end, name, sizeof(name));
  if (rc != 1) return rc;
  TRANSPORT_ADDR addr;
  if (ice_lookup_name(name, sys_os_get_us() + uint64_t(ICE_MDNS_BUDGET_MS) * 1000, &addr) != 0) return -1;
  uint16_t port = c->addr.port;
  c->addr = addr;
  c->addr.port = port;
  return 0;
}
