// The answer's ICE lines: remote credentials, remote candidates and pairing.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_internal.h"
#include "webrtc/mdns.h"

namespace {

constexpr int kMaxFields = 24;
constexpr int kFieldSize = 64;
// A ".local" name that failed is not asked again in the same answer, and
// after a few failures no more are asked.
constexpr int kMaxMdnsFailures = 3;
constexpr int kMaxMdnsNames = 16;

struct Fields {
  char text[kMaxFields][kFieldSize];
  int count;
};

// Remembers the ".local" names of one answer, which browsers repeat in every
// media section.
struct MdnsCache {
  struct Entry {
    char name[kFieldSize];
    int found;  // 1 with a usable address
    TRANSPORT_ADDR addr;
  };
  Entry entries[kMaxMdnsNames];
  int count;
  int failures;
};

// Name lookups of one answer share one deadline (monotonic microseconds).
struct Lookups {
  MdnsCache cache;
  uint64_t deadline_us;
};

bool time_left(const Lookups* l) { return sys_os_get_us() < l->deadline_us; }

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
  if (end == text || *end || v > 0xFFFFFFFFull || text[0] == '-') return false;
  *out = (uint32_t)v;
  return true;
}

int parse_type(const char* text) {
  if (strncmp(text, "host", 4) == 0) return ICE_CAND_HOST;
  if (strncmp(text, "srflx", 5) == 0) return ICE_CAND_SRFLX;
  if (strncmp(text, "relay", 5) == 0) return ICE_CAND_RELAY;
  return -1;
}

void log_mdns_failure(const char* name) {
  log_print(HT_LOG_ERR, "%s, mdns_query failed. %s\r\n", "ice_candidate_from_description", name);
}

const MdnsCache::Entry* cached(const MdnsCache* cache, const char* name) {
  for (int i = 0; i < cache->count; i++) {
    if (strcmp(cache->entries[i].name, name) == 0) return &cache->entries[i];
  }
  return nullptr;
}

void remember(MdnsCache* cache, const char* name, int found, const TRANSPORT_ADDR* addr) {
  if (!found) cache->failures++;
  if (cache->count >= kMaxMdnsNames) return;
  MdnsCache::Entry* e = &cache->entries[cache->count++];
  snprintf(e->name, sizeof(e->name), "%s", name);
  e->found = found;
  memset(&e->addr, 0, sizeof(e->addr));
  if (found) e->addr = *addr;
}

// An IPv4 answer, else an IPv6 one when IPv6 is on.
bool pick_address(const HT_ADDR* r, TRANSPORT_ADDR* out) {
  if (r->ipv4) return transport_addr_from_any(out, (const sockaddr*)&r->addr4) == 0;
  if (r->ipv6 && ice_get_options()->ipv6) return transport_addr_from_any(out, (const sockaddr*)&r->addr6) == 0;
  return false;
}

int mdns_lookup(const char* name, TRANSPORT_ADDR* addr, Lookups* l) {
  MdnsCache* cache = &l->cache;
  if (const MdnsCache::Entry* e = cached(cache, name)) {
    *addr = e->addr;
    return e->found ? 0 : -1;
  }
  if (cache->count >= kMaxMdnsNames || cache->failures >= kMaxMdnsFailures || !time_left(l)) {
    log_mdns_failure(name);
    return -1;
  }
  HT_ADDR result;
  memset(&result, 0, sizeof(result));
  int found = 0;
  if (mdns_query_until(name, &result, l->deadline_us) != 0) {
    log_mdns_failure(name);
  } else {
    char text[INET6_ADDRSTRLEN] = "";
    if (result.ipv4) {
      inet_ntop(AF_INET, &result.addr4.sin_addr, text, sizeof(text));
    } else {
      inet_ntop(AF_INET6, &result.addr6.sin6_addr, text, sizeof(text));
    }
    log_print(HT_LOG_INFO, "mdns resolve : %s - > %s\r\n", name, text);
    found = pick_address(&result, addr) ? 1 : 0;
  }
  remember(cache, name, found, addr);
  return found ? 0 : -1;
}

int resolve_address(const char* text, TRANSPORT_ADDR* addr, Lookups* l) {
  if (strstr(text, ".local")) return mdns_lookup(text, addr, l);
  if (transport_addr_set(addr, text, 0) == 0) return 0;
  in6_addr numeric6;
  bool v6_text = inet_pton(AF_INET6, text, &numeric6) == 1;
  if (v6_text && ice_get_options()->ipv6) return transport_addr_parse(addr, text, 0);
  // The system resolver cannot be interrupted: it is not started once the
  // answer's time is spent.
  HT_ADDR resolved;
  if (v6_text || !time_left(l) || !get_address_by_name(text, 1, &resolved) || !pick_address(&resolved, addr)) {
    log_print(HT_LOG_WARN, "Unknow address %s\r\n", text);
    return -1;
  }
  return 0;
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

int candidate_parse(ICE_CANDIDATE* cand, const char* line, const char* end, Lookups* lookups) {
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
  if (resolve_address(f.text[4], &addr, lookups) != 0) return -1;

  cand->foundation = (int32_t)foundation;
  cand->component = (int32_t)component;
  cand->priority = priority;
  snprintf(cand->transport, sizeof(cand->transport), "%.*s", (int)sizeof(cand->transport) - 1, transport);
  cand->type = type;
  cand->addr = addr;
  cand->addr.port = (uint16_t)port;
  parse_related(&f, cand);
  return 0;
}

bool starts_with(const char* p, const char* end, const char* prefix, size_t n) {
  return (size_t)(end - p) >= n && memcmp(p, prefix, n) == 0;
}

void copy_value(char* dst, size_t dst_size, const char* p, const char* end) {
  size_t n = (size_t)(end - p);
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

void start_lookups(Lookups* l) {
  memset(l, 0, sizeof(*l));
  l->deadline_us = sys_os_get_us() + uint64_t(ICE_MDNS_BUDGET_MS) * 1000;
}

}  // namespace

int ice_candidate_from_description(ICE_CANDIDATE* cand, const char* line, const char* end) {
  Lookups lookups;
  start_lookups(&lookups);
  return candidate_parse(cand, line, end, &lookups);
}

int ice_set_remote_description(ICE_AGENT* agent, const char* sdp) {
  clear_remote(agent);
  if (!sdp) return 0;
  Lookups lookups;
  start_lookups(&lookups);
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
        ICE_CANDIDATE cand;
        if (candidate_parse(&cand, p + 12, end, &lookups) == 0) agent->remote[agent->remote_count++] = cand;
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

int ice_add_remote_candidate(ICE_AGENT* agent, const char* line) {
  if (!agent || !line) return -1;
  if (strncmp(line, "a=", 2) == 0) line += 2;
  if (strncmp(line, "candidate:", 10) != 0) return -1;
  line += 10;
  const char* end = line + strnlen(line, 512);
  while (end > line && (end[-1] == '\r' || end[-1] == '\n')) end--;
  ICE_CANDIDATE cand;
  Lookups lookups;
  start_lookups(&lookups);
  if (candidate_parse(&cand, line, end, &lookups) != 0) return -1;
  for (int r = 0; r < agent->remote_count; r++)
    if (same_candidate(&agent->remote[r], &cand)) return 0;
  if (agent->remote_count >= ICE_MAX_CANDIDATES) return 0;
  int r = agent->remote_count++;
  agent->remote[r] = cand;
  int added = 0;
  for (int l = 0; l < agent->local_count && l < ICE_MAX_LOCAL_CANDIDATES; l++) {
    if (ice_add_pair(agent, &agent->local[l], &agent->remote[r])) added++;
  }
  return added;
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
