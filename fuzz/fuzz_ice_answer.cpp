// link: webrtc runtime
// The ICE lines of an SDP answer: credentials, candidates and pairing, and
// the names among them answered by a (pretend) lookup. The target moves into
// a network namespace of its own (loopback only, down): nothing leaves the
// machine.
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
  int pairs = ice_set_remote_description(&agent, text.data(), 1000);
  if (pairs != agent.pair_count || pairs > ICE_MAX_PAIRS || agent.remote_count > ICE_MAX_CANDIDATES) {
    __builtin_trap();
  }
  for (int i = 0; i < agent.pair_count; i++) {
    const ICE_PAIR& p = agent.pairs[i];
    if (transport_addr_is_v6(&p.local.addr) != transport_addr_is_v6(&p.remote.addr)) __builtin_trap();
  }
  if (strnlen(agent.remote_ufrag, ICE_CRED_SIZE) >= ICE_CRED_SIZE) __builtin_trap();
  if (strnlen(agent.remote_pwd, ICE_CRED_SIZE) >= ICE_CRED_SIZE) __builtin_trap();

  // Names wait for a lookup: the first one handed out, answered.
  char name[ICE_NAME_SIZE];
  uint64_t deadline = 0;
  if (ice_take_lookup(&agent, name, &deadline)) {
    if (strnlen(name, ICE_NAME_SIZE) >= ICE_NAME_SIZE) __builtin_trap();
    TRANSPORT_ADDR a = {};
    transport_addr_set(&a, "127.0.0.2", 0);
    ice_name_resolved(&agent, name, &a, 1500);
    if (agent.remote_count > ICE_MAX_CANDIDATES || agent.pair_count > ICE_MAX_PAIRS) __builtin_trap();
  }
  // One candidate line on its own, without a terminator at the end.
  const char* line = reinterpret_cast<const char*>(data);
  ICE_CANDIDATE cand;
  ice_candidate_from_description(&cand, line, line + size, name, sizeof(name));
  return 0;
}
