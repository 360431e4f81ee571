// The answer's ICE lines and trickled candidates: remote credentials,
// remote candidates (numeric ones at once, names once looked up) and
// pairing.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_internal.h"

namespace {

constexpr int kMaxFields = 24;
constexpr int kFieldSize = 64;

// Fields of a candidate line by position: 0 foundation, 1 component, 2 transport, 3 priority, 4
// address, 5 port, 6 "typ", 7 the type, and from 8 on the extension names and values.
struct Fields {
  char text[kMaxFields][kFieldSize];
  int count;
};

// Blank-separated fields of at most 63 printable characters each; fields
// beyond kMaxFields are ignored. -1 for a field too long or not printable.
int split_fields(const char* p, const char* end, Fields* out) {
  out->count = 0;
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    if (p >= end) break;
    const char* start = p;
    while (p < end && *p != ' ' && *p != '\t') {
      if ((unsigned char)*p < 0x20 || (unsigned char)*p == 0x7f) return -1;
      p++;
    }
    size_t len = (size_t)(p - start);
    if (len >= kFieldSize) return -1;
    // Fields past the limit are still checked for length and characters, so a bad one there
    // rejects the line too.
    if (out->count < kMaxFields) {
      memcpy(out->text[out->count], start, len);
      out->text[out->count][len] = '\0';
      out->count++;
    }
  }
  return 0;
}

bool parse_u32(const char* text, uint32_t* out) {
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps the value, hence the test for '-'. Text too long for
  // 64 bits comes back as the largest value and fails the range test. On failure out is left
  // untouched.
  if (end == text || *end || v > 0xFFFFFFFFull || text[0] == '-') return false;
  *out = (uint32_t)v;
  return true;
}

// Compares only the beginning of the text. Types not listed here, such as "prflx", give -1 and the
// candidate is rejected.
int parse_type(const char* text) {
  if (strncmp(text, "host", 4) == 0) return ICE_CAND_HOST;
  if (strncmp(text, "srflx", 5) == 0) return ICE_CAND_SRFLX;
  if (strncmp(text, "relay", 5) == 0) return ICE_CAND_RELAY;
  return -1;
}

// The address field: a numeric address (0), a name for a lookup (1), or
// an address that cannot be used (-1).
int read_address(const char* text, TRANSPORT_ADDR* addr) {
  if (strstr(text, ".local")) return 1;
  if (transport_addr_set(addr, text, 0) == 0) return 0;
  in6_addr numeric6;
  if (inet_pton(AF_INET6, text, &numeric6) != 1) return 1;
  if (ice_get_options()->ipv6) return transport_addr_parse(addr, text, 0) == 0 ? 0 : -1;
  log_print(HT_LOG_WARN, "Unknow address %s\r\n", text);
  return -1;
}

// "raddr <ip> rport <port>" among the extension fields; numeric only.
void parse_related(const Fields* f, ICE_CANDIDATE* cand) {
  for (int i = 8; i + 1 < f->count; i += 2) {
    uint32_t port;
    if (strcmp(f->text[i], "raddr") == 0) {
      transport_addr_parse(&cand->related_addr, f->text[i + 1], cand->related_addr.port);
    } else if (strcmp(f->text[i], "rport") == 0 && parse_u32(f->text[i + 1], &port) && port <= 65535) {
      cand->related_addr.port = (uint16_t)port;
    }
  }
}

int candidate_parse(ICE_CANDIDATE* cand, const char* line, const char* end, char* name, int name_size) {
  memset(cand, 0, sizeof(*cand));
  Fields f;
  if (split_fields(line, end, &f) != 0 || f.count < 8) return -1;
  const char* transport = f.text[2];
  if (!strstr(transport, "UDP") && !strstr(transport, "udp")) return -1;
  if (strcmp(f.text[6], "typ") != 0) return -1;
  int type = parse_type(f.text[7]);
  if (type < 0) {
    log_print(HT_LOG_ERR, "Unknown candidate type: %s\r\n", f.text[7]);
    return -1;
  }
  uint32_t foundation = 0, component = 0, priority = 0, port = 0;
  parse_u32(f.text[0], &foundation);  // foundations may be non-numeric tokens
  if (!parse_u32(f.text[1], &component) || !parse_u32(f.text[3], &priority)) return -1;
  if (!parse_u32(f.text[5], &port) || port == 0 || port > 65535) return -1;
  TRANSPORT_ADDR addr = {};
  int kind = read_address(f.text[4], &addr);
  if (kind < 0) return -1;
  if (kind == 1 && name) snprintf(name, (size_t)name_size, "%s", f.text[4]);

  cand->foundation = (int32_t)foundation;
  cand->component = (int32_t)component;
  cand->priority = priority;
  snprintf(cand->transport, sizeof(cand->transport), "%.*s", (int)sizeof(cand->transport) - 1, transport);
  cand->type = type;
  cand->addr = addr;
  cand->addr.port = (uint16_t)port;
  parse_related(&f, cand);
  return kind;
}

bool starts_with(const char* p, const char* end, const char* prefix, size_t n) {
  // Lines are not NUL-terminated, so the length test has to come first to keep memcmp inside the
  // line.
  return (size_t)(end - p) >= n && memcmp(p, prefix, n) == 0;
}

void copy_value(char* dst, size_t dst_size, const char* p, const char* end) {
  size_t n = (size_t)(end - p);
  // Longer values are cut to leave room for the NUL: a credential field of 257 bytes keeps 256
  // characters.
  if (n >= dst_size) n = dst_size - 1;
  memcpy(dst, p, n);
  dst[n] = '\0';
}

void clear_remote(ICE_AGENT* agent) {
  agent->remote_ufrag[0] = '\0';
  agent->remote_pwd[0] = '\0';
  agent->remote_count = 0;
  memset(agent->remote, 0, sizeof(agent->remote));
  agent->pair_count = 0;
  memset(agent->pairs, 0, sizeof(agent->pairs));
  agent->current_pair = nullptr;
  agent->triggered_pair = nullptr;
  agent->adopted_pair = nullptr;
  agent->nominated = 0;
  memset(&agent->nominated_pair, 0, sizeof(agent->nominated_pair));
  agent->early_count = 0;
  agent->early_head = 0;
  agent->name_count = 0;
  memset(agent->names, 0, sizeof(agent->names));
  agent->no_pair_since_ms = 0;
}

void form_pairs(ICE_AGENT* agent) {
  for (int l = 0; l < agent->local_count && l < ICE_MAX_LOCAL_CANDIDATES; l++) {
    for (int r = 0; r < agent->remote_count && r < ICE_MAX_CANDIDATES; r++) {
      if (agent->pair_count >= ICE_MAX_PAIRS) return;
      ice_add_pair(agent, &agent->local[l], &agent->remote[r]);
    }
  }
}

bool same_candidate(const ICE_CANDIDATE* a, const ICE_CANDIDATE* b) {
  return transport_addr_equal(&a->addr, &b->addr) && a->component == b->component;
}

// One candidate line (after "a=candidate:"): added when its address is
// numeric (an answer's are paired all at once afterwards, a trickled one
// at once), else waiting for its name. Pairs added, -1 for a line that is
// no usable candidate.
int take_line(ICE_AGENT* agent, const char* line, const char* end, uint64_t deadline_ms, bool answer) {
  ICE_CANDIDATE cand;
  char name[ICE_NAME_SIZE];
  int kind = candidate_parse(&cand, line, end, name, sizeof(name));
  if (kind < 0) return -1;
  if (kind == 1) {
    ice_wait_for_name(agent, &cand, name, deadline_ms);
    return 0;
  }
  if (!answer) return ice_add_remote(agent, &cand);
  if (agent->remote_count < ICE_MAX_CANDIDATES) agent->remote[agent->remote_count++] = cand;
  return 0;
}

}  // namespace

int ice_candidate_from_description(ICE_CANDIDATE* cand, const char* line, const char* end, char* name,
                                   int name_size) {
  return candidate_parse(cand, line, end, name, name_size);
}

int ice_set_remote_description(ICE_AGENT* agent, const char* sdp, uint64_t now_ms) {
  clear_remote(agent);
  agent->answered = true;
  if (!sdp) return 0;
  uint64_t deadline_ms = now_ms + uint64_t(ICE_MDNS_BUDGET_MS);
  // Every candidate line counts, taken or not: an answer full of names
  // that cannot be resolved costs no more than ICE_MAX_CANDIDATES lines.
  int lines = 0;
  int ignored = 0;
  const char* p = sdp;
  while (*p) {
    const char* eol = strchr(p, '\n');
    const char* next = eol ? eol + 1 : p + strlen(p);
    const char* end = eol ? eol : next;
    if (end > p && end[-1] == '\r') end--;
    if (starts_with(p, end, "a=ice-ufrag:", 12)) {
      copy_value(agent->remote_ufrag, sizeof(agent->remote_ufrag), p + 12, end);
    } else if (starts_with(p, end, "a=ice-pwd:", 10)) {
      copy_value(agent->remote_pwd, sizeof(agent->remote_pwd), p + 10, end);
    } else if (starts_with(p, end, "a=candidate:", 12)) {
      if (lines++ >= ICE_MAX_CANDIDATES) {
        ignored++;
      } else {
        take_line(agent, p + 12, end, deadline_ms, true);
      }
    }
    p = next;
  }
  if (ignored > 0) {
    log_print(HT_LOG_WARN, "%s, %d candidate lines beyond the first %d ignored\r\n", __func__, ignored,
              ICE_MAX_CANDIDATES);
  }
  form_pairs(agent);
  return agent->pair_count;
}

int ice_add_remote_candidate(ICE_AGENT* agent, const char* line, uint64_t now_ms) {
  if (!agent || !line) return -1;
  if (strncmp(line, "a=", 2) == 0) line += 2;
  if (strncmp(line, "candidate:", 10) != 0) return -1;
  line += 10;
  const char* end = line + strnlen(line, 512);
  while (end > line && (end[-1] == '\r' || end[-1] == '\n')) end--;
  return take_line(agent, line, end, now_ms + uint64_t(ICE_MDNS_BUDGET_MS), false);
}

int ice_add_remote(ICE_AGENT* agent, const ICE_CANDIDATE* cand) {
  for (int r = 0; r < agent->remote_count; r++)
    if (same_candidate(&agent->remote[r], cand)) return 0;
  if (agent->remote_count >= ICE_MAX_CANDIDATES) return 0;
  int r = agent->remote_count++;
  agent->remote[r] = *cand;
  int added = 0;
  for (int l = 0; l < agent->local_count && l < ICE_MAX_LOCAL_CANDIDATES; l++) {
    if (ice_add_pair(agent, &agent->local[l], &agent->remote[r])) added++;
  }
  return added;
}

void ice_pair_local(ICE_AGENT* agent, int l) {
  if (l < 0 || l >= agent->local_count) return;
  for (int r = 0; r < agent->remote_count && r < ICE_MAX_CANDIDATES; r++) ice_add_pair(agent, &agent->local[l], &agent->remote[r]);
}

const TRANSPORT_ADDR* ice_pair_source(const ICE_PAIR* p) {
  const TRANSPORT_ADDR* b = &p->local.base;
  return b->family == AF_INET6 || b->ip ? b : nullptr;
}

bool ice_source_matches(const ICE_PAIR* p, const TRANSPORT_ADDR* dst) {
  const TRANSPORT_ADDR* src = ice_pair_source(p);
  return !src || !dst || dst->family == 0 || transport_addr_same_ip(src, dst);
}

ICE_PAIR* ice_add_pair(ICE_AGENT* agent, const ICE_CANDIDATE* local, const ICE_CANDIDATE* remote) {
  if (agent->pair_count >= ICE_MAX_PAIRS) return nullptr;
  if (transport_addr_is_v6(&local->addr) != transport_addr_is_v6(&remote->addr)) return nullptr;
  ICE_PAIR pair;
  memset(&pair, 0, sizeof(pair));
  pair.state = IcePairState::New;
  pair.local = *local;
  pair.remote = *remote;
  pair.priority = (uint64_t)local->priority + remote->priority;
  // An announced candidate sends from its host address: its pairs and the
  // host's would be the same on the wire, and only the first is checked.
  const TRANSPORT_ADDR* src = ice_pair_source(&pair);
  for (int i = 0; i < agent->pair_count; i++) {
    const ICE_PAIR* p = &agent->pairs[i];
    const TRANSPORT_ADDR* other = ice_pair_source(p);
    if (p->local.addr.port != local->addr.port || !transport_addr_equal(&p->remote.addr, &remote->addr)) continue;
    if (!src || !other ? src == other : transport_addr_same_ip(src, other)) return nullptr;
  }
  ICE_PAIR* p = &agent->pairs[agent->pair_count++];
  *p = pair;
  return p;
}

ICE_PAIR* ice_learn_peer_reflexive(ICE_AGENT* agent, const TRANSPORT_ADDR* from, const TRANSPORT_ADDR* dst,
                                   uint32_t priority) {
  for (int r = 0; r < agent->remote_count; r++)
    if (transport_addr_equal(&agent->remote[r].addr, from)) return nullptr;
  if (agent->remote_count >= ICE_MAX_CANDIDATES || !agent->remote_pwd[0]) return nullptr;
  ICE_CANDIDATE cand;
  memset(&cand, 0, sizeof(cand));
  cand.foundation = 0;
  cand.component = 1;
  cand.priority = priority;
  snprintf(cand.transport, sizeof(cand.transport), "UDP");
  cand.type = ICE_CAND_PRFLX;
  cand.addr = *from;
  int r = agent->remote_count;
  agent->remote[r] = cand;
  // Paired with the host candidates the request reached.
  ICE_PAIR* first = nullptr;
  for (int l = 0; l < agent->local_count && l < ICE_MAX_LOCAL_CANDIDATES; l++) {
    const ICE_CANDIDATE* local = &agent->local[l];
    if (local->type != ICE_CAND_HOST || (dst && dst->port && local->addr.port != dst->port)) continue;
    const TRANSPORT_ADDR* base = local->base.family == AF_INET6 || local->base.ip ? &local->base : &local->addr;
    if (dst && dst->family && !transport_addr_same_ip(base, dst)) continue;
    ICE_PAIR* p = ice_add_pair(agent, local, &agent->remote[r]);
    if (!first) first = p;
  }
  if (!first) return nullptr;
  agent->remote_count++;
  char text[64];
  log_print(HT_LOG_INFO, "%s, peer-reflexive candidate %s\r\n", "ice_recv",
            transport_addr_text(from, text, sizeof(text)));
  return first;
}
