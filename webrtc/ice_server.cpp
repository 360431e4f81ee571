// ICE server entries: URL reading, and the queries as transactions on the
// agent's port: the server-reflexive one (STUN Binding) and the relayed one
// (TURN Allocate, answered with a challenge and asked again with long-term
// credentials). Each waits ICE_QUERY_TIMEOUT_MS for its answer.
#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_internal.h"

namespace {

constexpr uint16_t kDefaultPort = 3478;

// Tells literals from names, so that digits with up to three dots skip the name lookup. Ranges are
// not tested: "300.1" passes here and is left to transport_addr_set to judge.
bool is_dotted_number(const char* host) {
  if (!*host) return false;
  int dots = 0;
  for (const char* p = host; *p; p++) {
    if (*p == '.') {
      dots++;
    } else if (!isdigit((unsigned char)*p)) {
      return false;
    }
  }
  return dots <= 3;
}

// Host and port after the scheme; "?transport=udp" and a path are ignored.
// Returns 0, or -1 for an unusable entry.
int split_host_port(const char* rest, char* host, size_t host_size, uint16_t* port) {
  size_t n = strcspn(rest, ":?/");
  // A host of exactly host_size characters is refused too, because the final zero needs a byte: a
  // 64-byte buffer holds at most 63 characters.
  if (n == 0 || n >= host_size) return -1;
  memcpy(host, rest, n);
  host[n] = '\0';
  *port = kDefaultPort;
  if (rest[n] != ':') return 0;
  const char* digits = rest + n + 1;
  char* end = nullptr;
  // For "host:5000?transport=udp" n is 4 and strtoul stops at the "?", giving 5000. Without a
  // colon the default 3478 stands.
  unsigned long value = strtoul(digits, &end, 10);
  // Port 0 marks digits that are missing or a value above 65535. The function still returns 0;
  // ice_query_server drops the entry when it sees that port.
  if (end == digits || value > 65535) value = 0;
  *port = (uint16_t)value;
  return 0;
}

void log_server(const TRANSPORT_ADDR* server) {
  const uint8_t* b = (const uint8_t*)&server->ip;
  log_print(HT_LOG_INFO, "resolved_addr.ipv4: %d.%d.%d.%d\r\n", b[0], b[1], b[2], b[3]);
  log_print(HT_LOG_INFO, "resolved_addr.port: %d\r\n", server->port);
}

int build_allocate(STUN_MSG* msg, const uint8_t* tid, const ICE_SERVER* entry, const STUN_MSG* challenge) {
  const uint8_t transport[4] = {17, 0, 0, 0};
  stun_msg_init(msg, STUN_ALLOCATE_REQUEST, tid);
  if (stun_msg_add_attr(msg, STUN_ATTR_REQUESTED_TRANSPORT, transport, sizeof(transport)) != 0) return -1;
  if (stun_msg_add_attr(msg, STUN_ATTR_USERNAME, entry->username, strnlen(entry->username, sizeof(entry->username))) !=
      0) {
    return -1;
  }
  if (!challenge) return 0;
  if (stun_msg_add_attr(msg, STUN_ATTR_NONCE, challenge->nonce, strlen(challenge->nonce)) != 0) return -1;
  if (stun_msg_add_attr(msg, STUN_ATTR_REALM, challenge->realm, strlen(challenge->realm)) != 0) return -1;
  snprintf(msg->username, sizeof(msg->username), "%.*s", (int)sizeof(entry->username), entry->username);
  snprintf(msg->realm, sizeof(msg->realm), "%s", challenge->realm);
  size_t pwd_len = strnlen(entry->credential, sizeof(entry->credential));
  return stun_msg_finish(msg, STUN_CREDENTIAL_LONG_TERM, entry->credential, pwd_len);
}

void log_send_failure(const ICE_QUERY* q) {
  if (q->turn) {
    log_print(HT_LOG_ERR, "%s, failed to send the TURN Allocate request\r\n", "relayed_query");
  } else {
    log_print(HT_LOG_ERR, "Failed to send STUN Binding Request\r\n");
  }
}

void finish(ICE_AGENT* agent, ICE_QUERY* q) {
  ice_release_tid(agent, q->tid);
  q->state = IceQueryState::Done;
}

// Sends the query's request (a fresh transaction); false when it could not
// go (the query is then over).
bool send_request(ICE_AGENT* agent, ICE_QUERY* q, const STUN_MSG* challenge, uint64_t now_ms) {
  ice_release_tid(agent, q->tid);
  stun_new_transaction_id(q->tid);
  STUN_MSG req;
  if (q->turn) {
    if (build_allocate(&req, q->tid, q->entry, challenge) != 0) {
      finish(agent, q);
      return false;
    }
  } else {
    stun_msg_init(&req, STUN_BINDING_REQUEST, q->tid);
  }
  ice_claim_tid(agent, q->tid);
  if (ice_sendto(agent, &q->server, nullptr, req.bytes, (int)req.length) <= 0) {
    log_send_failure(q);
    finish(agent, q);
    return false;
  }
  q->state = IceQueryState::Sent;
  q->deadline_ms = now_ms + ICE_QUERY_TIMEOUT_MS;
  return true;
}

void add_candidate(ICE_AGENT* agent, int type, const STUN_ADDR* a) {
  TRANSPORT_ADDR addr = {};
  addr.family = AF_INET;
  addr.port = a->port;
  addr.ip = a->ip;
  if (ice_add_local_candidate(agent, type, &addr) != 0) return;
  ice_pair_local(agent, agent->local_count - 1);
}

void apply(ICE_AGENT* agent, ICE_QUERY* q, const STUN_MSG* resp, uint64_t now_ms) {
  if (!q->turn) {
    finish(agent, q);
    if (resp->msg_class == STUN_CLASS_SUCCESS && resp->mapped_addr.family == 1 && resp->mapped_addr.ip != 0)
      add_candidate(agent, ICE_CAND_SRFLX, &resp->mapped_addr);
    return;
  }
  // The server's challenge (REALM, NONCE): asked again with credentials.
  if (resp->msg_class == STUN_CLASS_ERROR && resp->method == STUN_METHOD_ALLOCATE && !q->challenged) {
    q->challenged = true;
    send_request(agent, q, resp, now_ms);
    return;
  }
  finish(agent, q);
  if (resp->msg_class == STUN_CLASS_SUCCESS && resp->relayed_addr.family == 1)
    add_candidate(agent, ICE_CAND_RELAY, &resp->relayed_addr);
}

void begin(ICE_AGENT* agent, ICE_QUERY* q, uint64_t now_ms) {
  log_server(&q->server);
  if (q->server.port == 0) {
    finish(agent, q);
    return;
  }
  send_request(agent, q, nullptr, now_ms);
}

}  // namespace

bool ice_query_parse(const ICE_SERVER* entry, ICE_QUERY* q) {
  memset(q, 0, sizeof(*q));
  char url[sizeof(entry->url)];
  snprintf(url, sizeof(url), "%.*s", (int)sizeof(entry->url) - 1, entry->url);
  bool stun = strncmp(url, "stun:", 5) == 0;
  bool turn = strncmp(url, "turn:", 5) == 0;
  if (!stun && !turn) return false;
  uint16_t port = 0;
  if (split_host_port(url + 5, q->host, sizeof(q->host), &port) != 0) return false;
  q->turn = turn;
  q->entry = entry;
  q->server.family = AF_INET;
  q->server.port = port;
  if (is_dotted_number(q->host) && transport_addr_set(&q->server, q->host, port) != 0) return false;
  return true;
}

void ice_gather_servers(ICE_AGENT* agent, const ICE_SERVER* servers, int count, uint64_t now_ms) {
  agent->query_count = 0;
  for (int i = 0; servers && i < count && i < ICE_MAX_SERVERS; i++) {
    const ICE_SERVER* entry = &servers[i];
    if (!entry->url[0]) continue;
    log_print(HT_LOG_INFO, "ice_servers: %.*s\r\n", (int)sizeof(entry->url) - 1, entry->url);
    agent->server_configured = 1;
    ICE_QUERY* q = &agent->queries[agent->query_count];
    if (!ice_query_parse(entry, q)) continue;
    agent->query_count++;
    if (is_dotted_number(q->host)) {
      begin(agent, q, now_ms);
    } else {
      q->state = IceQueryState::NeedName;
      q->deadline_ms = now_ms + ICE_QUERY_TIMEOUT_MS;
    }
  }
}

bool ice_gathering(const ICE_AGENT* agent) {
  for (int i = 0; i < agent->query_count; i++) {
    IceQueryState s = agent->queries[i].state;
    if (s == IceQueryState::NeedName || s == IceQueryState::Sent) return true;
  }
  return false;
}

void ice_query_resolved(ICE_AGENT* agent, const char* name, const TRANSPORT_ADDR* addr, uint64_t now_ms) {
  for (int i = 0; i < agent->query_count; i++) {
    ICE_QUERY* q = &agent->queries[i];
    if (q->state != IceQueryState::NeedName || strcmp(q->host, name) != 0) continue;
    // An IPv4 address for UDP: the last one the lookup gave.
    if (!addr || transport_addr_is_v6(addr) || addr->ip == 0) {
      finish(agent, q);
      continue;
    }
    uint16_t port = q->server.port;
    q->server = *addr;
    q->server.port = port;
    begin(agent, q, now_ms);
  }
}

bool ice_query_response(ICE_AGENT* agent, const STUN_MSG* msg, const uint8_t* bytes, const TRANSPORT_ADDR* from,
                        uint64_t now_ms) {
  for (int i = 0; i < agent->query_count; i++) {
    ICE_QUERY* q = &agent->queries[i];
    if (q->state != IceQueryState::Sent || memcmp(stun_msg_tid(bytes), q->tid, STUN_TID_SIZE) != 0) continue;
    if (!transport_addr_equal(from, &q->server)) return false;
    apply(agent, q, msg, now_ms);
    return true;
  }
  return false;
}

void ice_queries_tick(ICE_AGENT* agent, uint64_t now_ms) {
  for (int i = 0; i < agent->query_count; i++) {
    ICE_QUERY* q = &agent->queries[i];
    if ((q->state != IceQueryState::Sent && q->state != IceQueryState::NeedName) || now_ms < q->deadline_ms) continue;
    if (q->state == IceQueryState::NeedName) {
      // Its name never came.
    } else if (q->turn) {
      log_print(HT_LOG_ERR, "%s, no TURN Allocate response\r\n", "relayed_query");
    } else {
      log_print(HT_LOG_ERR, "Failed to receive STUN Binding Response\r\n");
    }
    finish(agent, q);
  }
}

uint64_t ice_queries_due(const ICE_AGENT* agent) {
  uint64_t due = UINT64_MAX;
  for (int i = 0; i < agent->query_count; i++) {
    const ICE_QUERY* q = &agent->queries[i];
    if ((q->state == IceQueryState::Sent || q->state == IceQueryState::NeedName) && q->deadline_ms < due)
      due = q->deadline_ms;
  }
  return due;
}
