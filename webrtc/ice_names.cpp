// Candidate addresses and server hosts that are names: the candidates wait
// for the owner's lookup, and the blocking lookup itself (mDNS for ".local"
// names, the system resolver for others), run by the owner's worker.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_internal.h"
#include "webrtc/mdns.h"

namespace {

bool name_waiting(const ICE_AGENT* agent, const char* name) {
  for (int i = 0; i < agent->name_count; i++)
    if (strcmp(agent->names[i].name, name) == 0) return true;
  return false;
}

// An IPv4 answer, else an IPv6 one when IPv6 is on.
bool pick_address(const HT_ADDR* r, TRANSPORT_ADDR* out) {
  if (r->ipv4) return transport_addr_from_any(out, (const sockaddr*)&r->addr4) == 0;
  if (r->ipv6 && ice_get_options()->ipv6) return transport_addr_from_any(out, (const sockaddr*)&r->addr6) == 0;
  return false;
}

void log_mdns_failure(const char* name) {
  log_print(HT_LOG_ERR, "%s, mdns_query failed. %s\r\n", "ice_candidate_from_description", name);
}

int mdns_lookup(const char* name, uint64_t deadline_us, TRANSPORT_ADDR* out) {
  HT_ADDR result;
  memset(&result, 0, sizeof(result));
  if (mdns_query_until(name, &result, deadline_us) != 0) {
    log_mdns_failure(name);
    return -1;
  }
  char text[INET6_ADDRSTRLEN] = "";
  if (result.ipv4) {
    inet_ntop(AF_INET, &result.addr4.sin_addr, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, &result.addr6.sin6_addr, text, sizeof(text));
  }
  log_print(HT_LOG_INFO, "mdns resolve : %s - > %s\r\n", name, text);
  return pick_address(&result, out) ? 0 : -1;
}

}  // namespace

void ice_wait_for_name(ICE_AGENT* agent, const ICE_CANDIDATE* cand, const char* name, uint64_t deadline_ms) {
  if (agent->name_count >= ICE_MAX_CANDIDATES || agent->remote_count + agent->name_count >= ICE_MAX_CANDIDATES) return;
  // The same name in several lines (browsers repeat it) is asked once.
  bool asked = name_waiting(agent, name);
  ICE_NAME_WAIT* w = &agent->names[agent->name_count++];
  w->cand = *cand;
  snprintf(w->name, sizeof(w->name), "%s", name);
  w->deadline_ms = deadline_ms;
  w->asked = asked;
}

bool ice_take_lookup(ICE_AGENT* agent, char* name, uint64_t* deadline_ms) {
  for (int i = 0; i < agent->name_count; i++) {
    ICE_NAME_WAIT* w = &agent->names[i];
    if (w->asked) continue;
    w->asked = true;
    snprintf(name, ICE_NAME_SIZE, "%s", w->name);
    *deadline_ms = w->deadline_ms;
    return true;
  }
  for (int i = 0; i < agent->query_count; i++) {
    ICE_QUERY* q = &agent->queries[i];
    if (q->state != IceQueryState::NeedName || q->asked) continue;
    q->asked = true;
    snprintf(name, ICE_NAME_SIZE, "%s", q->host);
    *deadline_ms = q->deadline_ms;
    return true;
  }
  return false;
}

int ice_name_resolved(ICE_AGENT* agent, const char* name, const TRANSPORT_ADDR* addr, uint64_t now_ms) {
  if (!name) return 0;
  ice_query_resolved(agent, name, addr, now_ms);
  int added = 0;
  int kept = 0;
  for (int i = 0; i < agent->name_count; i++) {
    ICE_NAME_WAIT w = agent->names[i];
    if (strcmp(w.name, name) != 0) {
      agent->names[kept++] = w;
      continue;
    }
    if (!addr) continue;
    ICE_CANDIDATE cand = w.cand;
    uint16_t port = cand.addr.port;
    cand.addr = *addr;
    cand.addr.port = port;
    added += ice_add_remote(agent, &cand);
  }
  agent->name_count = kept;
  return added;
}

int ice_lookup_name(const char* name, uint64_t deadline_us, TRANSPORT_ADDR* out) {
  memset(out, 0, sizeof(*out));
  if (!name || !name[0]) return -1;
  if (strstr(name, ".local")) return mdns_lookup(name, deadline_us, out);
  // The system resolver cannot be interrupted: it is not started once the
  // time is spent.
  HT_ADDR resolved;
  if (sys_os_get_us() >= deadline_us || !get_address_by_name(name, 1, &resolved) || !pick_address(&resolved, out)) {
    log_print(HT_LOG_WARN, "Unknow address %s\r\n", name);
    return -1;
  }
  out->port = 0;
  return 0;
}
