// ICE server entries: URL reading, the server-reflexive query (STUN Binding)
// and the relayed query (TURN Allocate with long-term credentials).
#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_internal.h"

namespace {

constexpr int kQueryTimeoutSec = 5;
constexpr uint16_t kDefaultPort = 3478;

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
  if (n == 0 || n >= host_size) return -1;
  memcpy(host, rest, n);
  host[n] = '\0';
  *port = kDefaultPort;
  if (rest[n] != ':') return 0;
  const char* digits = rest + n + 1;
  char* end = nullptr;
  unsigned long value = strtoul(digits, &end, 10);
  if (end == digits || value > 65535) value = 0;
  *port = (uint16_t)value;
  return 0;
}

int resolve_server(const char* host, uint16_t port, TRANSPORT_ADDR* out) {
  memset(out, 0, sizeof(*out));
  if (is_dotted_number(host)) {
    if (transport_addr_set(out, host, port) != 0) return -1;
  } else {
    HT_ADDR resolved;
    if (!get_address_by_name(host, 1, &resolved) || !resolved.ipv4) return -1;
    out->family = AF_INET;
    out->port = port;
    out->ip = resolved.addr4.sin_addr.s_addr;
  }
  const uint8_t* b = (const uint8_t*)&out->ip;
  log_print(HT_LOG_INFO, "resolved_addr.ipv4: %d.%d.%d.%d\r\n", b[0], b[1], b[2], b[3]);
  log_print(HT_LOG_INFO, "resolved_addr.port: %d\r\n", port);
  return 0;
}

constexpr uint64_t kCancelPollUs = 200000;  // how often a query looks at the run flag

bool cancelled(const ICE_AGENT* agent) { return agent->run_flag && __atomic_load_n(agent->run_flag, __ATOMIC_ACQUIRE) == 0; }

// Sends a request and waits (5 s in all) for the response that carries its
// transaction ID and comes from the server. 0 with *resp parsed, -1 when the
// request could not be sent, -2 when no response came (or the owner gave up).
int stun_transact(const ICE_AGENT* agent, UDP_SOCKET* sock, const TRANSPORT_ADDR* server, const STUN_MSG* req,
                  STUN_MSG* resp) {
  if (udp_socket_sendto(sock, server, req->bytes, (int)req->length) <= 0) return -1;
  uint64_t deadline = sys_os_get_us() + (uint64_t)kQueryTimeoutSec * 1000000;
  uint8_t buf[ICE_DATAGRAM_SIZE];
  for (;;) {
    uint64_t now = sys_os_get_us();
    if (now >= deadline || cancelled(agent)) return -2;
    uint64_t left = deadline - now;
    if (agent->run_flag && left > kCancelPollUs) left = kCancelPollUs;
    udp_socket_set_timeout(sock, (int)(left / 1000000), (int)(left % 1000000));
    TRANSPORT_ADDR from = {};
    int n = udp_socket_recvfrom(sock, &from, buf, sizeof(buf));
    if (n < 0) return -2;
    if (n == 0) continue;
    if (n > STUN_MAX_SIZE || !stun_is_message(buf, (size_t)n)) continue;
    if (!transport_addr_equal(&from, server)) continue;
    if (memcmp(stun_msg_tid(buf), stun_msg_tid(req->bytes), STUN_TID_SIZE) != 0) continue;
    memcpy(resp->bytes, buf, (size_t)n);
    resp->length = (uint64_t)n;
    stun_msg_parse(resp);
    return 0;
  }
}

// From the agent's query port when it has one, so that what the server
// sees is the host candidate's own port.
int open_query_socket(const ICE_AGENT* agent, UDP_SOCKET* sock) {
  if (udp_socket_open(sock) != 0) return -1;
  udp_socket_set_timeout(sock, kQueryTimeoutSec, 0);
  if (agent->query_port && udp_socket_bind(sock, agent->query_port) != 0) {
    log_print(HT_LOG_WARN, "%s, port %u taken, querying from another\r\n", __func__, agent->query_port);
  }
  return 0;
}

void server_reflexive_query(ICE_AGENT* agent, const TRANSPORT_ADDR* server) {
  UDP_SOCKET sock = {};
  if (open_query_socket(agent, &sock) != 0) return;
  uint8_t tid[STUN_TID_SIZE];
  stun_new_transaction_id(tid);
  STUN_MSG req;
  stun_msg_init(&req, STUN_BINDING_REQUEST, tid);
  STUN_MSG resp;
  int rc = stun_transact(agent, &sock, server, &req, &resp);
  udp_socket_close(&sock);
  if (rc == -1) {
    log_print(HT_LOG_ERR, "Failed to send STUN Binding Request\r\n");
    return;
  }
  if (rc != 0) {
    log_print(HT_LOG_ERR, "Failed to receive STUN Binding Response\r\n");
    return;
  }
  if (resp.msg_class != STUN_CLASS_SUCCESS || resp.mapped_addr.family != 1 || resp.mapped_addr.ip == 0) return;
  TRANSPORT_ADDR mapped = {};
  mapped.family = AF_INET;
  mapped.port = resp.mapped_addr.port;
  mapped.ip = resp.mapped_addr.ip;
  ice_add_local_candidate(agent, ICE_CAND_SRFLX, &mapped);
}

int build_allocate(STUN_MSG* msg, const uint8_t* tid, const ICE_SERVER* entry, const STUN_MSG* challenge) {
  const uint8_t transport[4] = {17, 0, 0, 0};
  stun_msg_init(msg, STUN_ALLOCATE_REQUEST, tid);
  if (stun_msg_add_attr(msg, STUN_ATTR_REQUESTED_TRANSPORT, transport, sizeof(transport)) != 0) return -1;
  if (stun_msg_add_attr(msg, STUN_ATTR_USERNAME, entry->username, strnlen(entry->username, sizeof(entry->username))) != 0) {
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

void relayed_query(ICE_AGENT* agent, const TRANSPORT_ADDR* server, const ICE_SERVER* entry) {
  UDP_SOCKET sock = {};
  if (open_query_socket(agent, &sock) != 0) return;
  uint8_t tid[STUN_TID_SIZE];
  stun_new_transaction_id(tid);
  STUN_MSG req;
  STUN_MSG resp;
  int rc = build_allocate(&req, tid, entry, nullptr);
  if (rc == 0) rc = stun_transact(agent, &sock, server, &req, &resp);
  if (rc == 0 && resp.msg_class == STUN_CLASS_ERROR && resp.method == STUN_METHOD_ALLOCATE) {
    STUN_MSG challenge = resp;
    stun_new_transaction_id(tid);
    rc = build_allocate(&req, tid, entry, &challenge);
    if (rc == 0) rc = stun_transact(agent, &sock, server, &req, &resp);
  }
  udp_socket_close(&sock);
  if (rc == -1) {
    log_print(HT_LOG_ERR, "%s, failed to send the TURN Allocate request\r\n", __func__);
    return;
  }
  if (rc != 0) {
    log_print(HT_LOG_ERR, "%s, no TURN Allocate response\r\n", __func__);
    return;
  }
  if (resp.msg_class != STUN_CLASS_SUCCESS || resp.relayed_addr.family != 1) return;
  TRANSPORT_ADDR relayed = {};
  relayed.family = AF_INET;
  relayed.port = resp.relayed_addr.port;
  relayed.ip = resp.relayed_addr.ip;
  ice_add_local_candidate(agent, ICE_CAND_RELAY, &relayed);
}

}  // namespace

void ice_query_server(ICE_AGENT* agent, const ICE_SERVER* entry) {
  char url[sizeof(entry->url)];
  snprintf(url, sizeof(url), "%.*s", (int)sizeof(entry->url) - 1, entry->url);
  if (!url[0]) return;
  log_print(HT_LOG_INFO, "ice_servers: %s\r\n", url);
  agent->server_configured = 1;
  bool stun = strncmp(url, "stun:", 5) == 0;
  bool turn = strncmp(url, "turn:", 5) == 0;
  if (!stun && !turn) return;

  char host[64];
  uint16_t port = 0;
  if (split_host_port(url + 5, host, sizeof(host), &port) != 0) return;
  TRANSPORT_ADDR server;
  if (resolve_server(host, port, &server) != 0 || port == 0) return;
  if (stun) {
    server_reflexive_query(agent, &server);
  } else {
    relayed_query(agent, &server, entry);
  }
}
