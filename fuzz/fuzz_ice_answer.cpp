// link: webrtc runtime
// The ICE lines of an SDP answer: credentials, candidates and pairing.
// Candidate addresses are resolved, so the target first moves into a network
// namespace of its own (loopback only, down): name lookups and mDNS then fail
// at once and nothing leaves the machine.
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "webrtc/ice_agent.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    fprintf(stderr, "fuzz_ice_answer: needs a private network namespace\n");
    exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static ICE_AGENT agent;
  memset(&agent, 0, sizeof(agent));
  agent.sock.fd = -1;
  // IPv6 candidates are read too when the input's length is odd; the
  // local ones are of both families.
  ICE_OPTIONS options = {};
  options.ipv6 = (int)(size & 1);
  ice_set_options(&options);
  const char* locals[] = {"127.0.0.1", "127.0.0.1", "::1"};
  for (int i = 0; i < 3; i++) {
    ICE_CANDIDATE* c = &agent.local[i];
    c->foundation = i + 1;
    c->component = 1;
    c->priority = 0x7E000000u + (uint32_t)i;
    transport_addr_parse(&c->addr, locals[i], (uint16_t)(40000 + i));
    c->base = c->addr;
  }
  agent.local_count = 3;

  std::vector<char> text(data, data + size);
  text.push_back('\0');
  int pairs = ice_set_remote_description(&agent, text.data());
  if (pairs != agent.pair_count || pairs > ICE_MAX_PAIRS || agent.remote_count > ICE_MAX_CANDIDATES) {
    __builtin_trap();
  }
  for (int i = 0; i < agent.pair_count; i++) {
    const ICE_PAIR& p = agent.pairs[i];
    if (transport_addr_is_v6(&p.local.addr) != transport_addr_is_v6(&p.remote.addr)) __builtin_trap();
  }
  if (strnlen(agent.remote_ufrag, ICE_CRED_SIZE) >= ICE_CRED_SIZE) __builtin_trap();
  if (strnlen(agent.remote_pwd, ICE_CRED_SIZE) >= ICE_CRED_SIZE) __builtin_trap();

  // One candidate line on its own, without a terminator at the end.
  const char* line = reinterpret_cast<const char*>(data);
  ICE_CANDIDATE cand;
  ice_candidate_from_description(&cand, line, line + size);
  return 0;
}
