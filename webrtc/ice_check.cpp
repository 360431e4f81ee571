// Connectivity checks (controlling, aggressive nomination), the receive path
// that answers the browser's Binding requests, sending, and consent.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_internal.h"

namespace {

// Opens the agent's socket: dual-stack when IPv6 candidates may be used.
int open_agent_socket(ICE_AGENT* agent) {
  if (ice_get_options()->ipv6) return udp_socket_open_dual(&agent->sock);
  return udp_socket_open(&agent->sock);
}

int open_pair_socket(ICE_AGENT* agent, const ICE_PAIR* pair) {
  // Already there for this port (opened when the offer went out): what the
  // browser sent to it meanwhile is waiting in it.
  if (agent->sock.fd > 0 && agent->sock.local.port == pair->local.addr.port) {
    udp_socket_set_timeout(&agent->sock, 1, 0);
    return 0;
  }
  udp_socket_close(&agent->sock);
  if (open_agent_socket(agent) != 0) return -1;
  udp_socket_set_timeout(&agent->sock, 1, 0);
  if (udp_socket_bind(&agent->sock, pair->local.addr.port) != 0) {
    log_print(HT_LOG_ERR, "Failed to bind udpsocket\r\n");
    udp_socket_close(&agent->sock);
    return -1;
  }
  return 0;
}

void send_check(ICE_AGENT* agent, ICE_PAIR* pair) {
  STUN_MSG msg;
  stun_msg_init(&msg, STUN_BINDING_REQUEST, agent->check_tid);
  char username[ICE_CRED_SIZE * 2 + 2];
  int ulen = snprintf(username, sizeof(username), "%s:%s", agent->remote_ufrag, agent->local_ufrag);
  uint64_t tie_breaker = sys_os_get_us() / 1000;
  // Controlled, the role is said and nothing nominated.
  bool controlling = !agent->controlled;
  if (stun_msg_add_attr(&msg, STUN_ATTR_USERNAME, username, (size_t)ulen) != 0 ||
      stun_msg_add_u32(&msg, STUN_ATTR_PRIORITY, (uint32_t)pair->priority) != 0 ||
      (controlling && stun_msg_add_attr(&msg, STUN_ATTR_USE_CANDIDATE, nullptr, 0) != 0) ||
      stun_msg_add_u64(&msg, controlling ? STUN_ATTR_ICE_CONTROLLING : STUN_ATTR_ICE_CONTROLLED, tie_breaker) != 0 ||
      stun_msg_finish(&msg, STUN_CREDENTIAL_SHORT_TERM, agent->remote_pwd, strlen(agent->remote_pwd)) != 0) {
    log_print(HT_LOG_ERR, "%s, binding request too large\r\n", __func__);
    return;
  }
  const TRANSPORT_ADDR* to = &pair->remote.addr;
  char ip[INET6_ADDRSTRLEN];
  log_print(HT_LOG_DBG, "send binding request to remote ip: %s, port: %d\r\n",
            transport_addr_ip_text(to, ip, sizeof(ip)), to->port);
  udp_socket_sendto_from(&agent->sock, to, ice_pair_source(pair), msg.bytes, (int)msg.length);
  agent->check_sent_ms = sys_os_get_ms();
}

// Keeps a non-STUN datagram that arrived during the checks for ice_recv.
void keep_early(ICE_AGENT* agent, const uint8_t* data, int len) {
  if (len <= 0 || agent->early_count >= ICE_EARLY_SLOTS) return;
  int slot = (agent->early_head + agent->early_count) % ICE_EARLY_SLOTS;
  int n = len < ICE_DATAGRAM_SIZE ? len : ICE_DATAGRAM_SIZE;
  memcpy(agent->early[slot], data, (size_t)n);
  agent->early_len[slot] = n;
  agent->early_count++;
}

int take_early(ICE_AGENT* agent, uint8_t* buf, int size) {
  if (agent->early_count <= 0) return 0;
  int slot = agent->early_head;
  int n = agent->early_len[slot] < size ? agent->early_len[slot] : size;
  memcpy(buf, agent->early[slot], (size_t)n);
  agent->early_head = (slot + 1) % ICE_EARLY_SLOTS;
  agent->early_count--;
  return n;
}

void receive_during_check(ICE_AGENT* agent) {
  uint8_t buf[ICE_DATAGRAM_SIZE];
  int n = ice_recv_datagram(agent, buf, sizeof(buf));
  if (n > 0) keep_early(agent, buf, n);
}

// Takes what is already there without waiting: our own check must not wait
// for the browser's.
void receive_waiting(ICE_AGENT* agent) {
  int sec = agent->sock.timeout_sec;
  int usec = agent->sock.timeout_usec;
  udp_socket_set_timeout(&agent->sock, 0, 0);
  receive_during_check(agent);
  udp_socket_set_timeout(&agent->sock, sec, usec);
}

bool username_is_ours(const ICE_AGENT* agent, const char* username) {
  size_t n = strlen(agent->local_ufrag);
  return n > 0 && strncmp(username, agent->local_ufrag, n) == 0 && username[n] == ':';
}

// Consent belongs to the pair in use: only requests from its remote
// candidate (or any valid one before a pair is taken) refresh it.
bool refreshes_consent(const ICE_AGENT* agent, const TRANSPORT_ADDR* from) {
  return !agent->current_pair || transport_addr_equal(from, &agent->current_pair->remote.addr);
}

void mark_peer_checked(ICE_AGENT* agent, const TRANSPORT_ADDR* from, const TRANSPORT_ADDR* dst, uint32_t priority);

// The success response goes back to where the request came from and tells
// that address (RFC 8489, 6.3.3).
void answer_request(ICE_AGENT* agent, const STUN_MSG* req, const uint8_t* bytes, int len,
                    const TRANSPORT_ADDR* from) {
  if (req->method != STUN_METHOD_BINDING) return;
  if (stun_msg_validate(bytes, (size_t)len, agent->local_pwd) != 0) return;
  if (!username_is_ours(agent, req->username)) return;
  memcpy(agent->request_tid, stun_msg_tid(bytes), STUN_TID_SIZE);

  STUN_MSG resp;
  stun_msg_init(&resp, STUN_BINDING_SUCCESS, agent->request_tid);
  char username[ICE_CRED_SIZE * 2 + 2];
  int ulen = snprintf(username, sizeof(username), "%s:%s", agent->local_ufrag, agent->remote_ufrag);
  if (stun_msg_add_address(&resp, STUN_ATTR_MAPPED_ADDRESS, from, false) != 0 ||
      stun_msg_add_address(&resp, STUN_ATTR_XOR_MAPPED_ADDRESS, from, true) != 0 ||
      stun_msg_add_attr(&resp, STUN_ATTR_USERNAME, username, (size_t)ulen) != 0 ||
      stun_msg_finish(&resp, STUN_CREDENTIAL_SHORT_TERM, agent->local_pwd, strlen(agent->local_pwd)) != 0) {
    return;
  }
  // From the address the request came to: a peer takes a response only
  // from the candidate it checked.
  const TRANSPORT_ADDR* dst = &agent->sock.last_dst;
  udp_socket_sendto_from(&agent->sock, from, dst, resp.bytes, (int)resp.length);
  if (refreshes_consent(agent, from)) agent->last_consent_time = sys_os_get_uptime();
  mark_peer_checked(agent, from, dst, req->priority);
}

// Pairs the browser has checked; a source no candidate named becomes a
// peer-reflexive candidate first.
void mark_peer_checked(ICE_AGENT* agent, const TRANSPORT_ADDR* from, const TRANSPORT_ADDR* dst, uint32_t priority) {
  bool known = false;
  for (int i = 0; i < agent->pair_count && i < ICE_MAX_PAIRS; i++) {
    known = known || transport_addr_equal(from, &agent->pairs[i].remote.addr);
  }
  if (!known) ice_learn_peer_reflexive(agent, from, dst, priority);
  for (int i = 0; i < agent->pair_count && i < ICE_MAX_PAIRS; i++) {
    ICE_PAIR* p = &agent->pairs[i];
    if (!transport_addr_equal(from, &p->remote.addr) || !ice_source_matches(p, dst)) continue;
    if (!p->peer_checked && !agent->triggered_pair && p->state == IcePairState::New) agent->triggered_pair = p;
    p->peer_checked = true;
  }
}

// The browser may send DTLS or media on a pair that it checked itself before
// it learns of ours; such a pair works both ways, so it is taken instead of
// waiting for the browser to move over to ours.
bool adopt_peer_pair(ICE_AGENT* agent, const TRANSPORT_ADDR* from) {
  for (int i = 0; i < agent->pair_count && i < ICE_MAX_PAIRS; i++) {
    ICE_PAIR* p = &agent->pairs[i];
    if (!p->peer_checked || !transport_addr_equal(from, &p->remote.addr)) continue;
    if (!ice_source_matches(p, &agent->sock.last_dst)) continue;
    // Between handshake attempts DTLS stays on the nominated pair (its
    // cookie names the address): the browser moves over to it.
    if (agent->nominated && !agent->follow_peer) return false;
    p->state = IcePairState::Succeeded;
    if (agent->nominated) {
      // The media threads send to the pair in use.
      __atomic_store_n(&agent->current_pair, p, __ATOMIC_RELEASE);
      agent->nominated_pair = *p;
      agent->pair_switched = true;
    } else {
      agent->adopted_pair = p;
    }
    char text[64];
    log_print(HT_LOG_DBG, "%s, data on the browser's pair, remote %s\r\n", __func__,
              transport_addr_text(from, text, sizeof(text)));
    return true;
  }
  return false;
}

void apply_response(ICE_AGENT* agent, const STUN_MSG* msg, const uint8_t* bytes, int len,
                    const TRANSPORT_ADDR* from) {
  ICE_PAIR* pair = agent->current_pair;
  if (!pair || pair->state != IcePairState::Sent) return;
  if (memcmp(stun_msg_tid(bytes), agent->check_tid, STUN_TID_SIZE) != 0) return;
  if (!transport_addr_equal(from, &pair->remote.addr)) return;
  if (msg->msg_class == STUN_CLASS_ERROR) {
    pair->state = IcePairState::ToSend;  // asked again at the next step
    return;
  }
  if (msg->method != STUN_METHOD_BINDING) return;
  if (stun_msg_validate(bytes, (size_t)len, agent->remote_pwd) != 0) return;
  pair->state = IcePairState::Succeeded;
}

void handle_stun(ICE_AGENT* agent, const uint8_t* bytes, int len, const TRANSPORT_ADDR* from) {
  if (len > STUN_MAX_SIZE) return;
  STUN_MSG msg;
  memcpy(msg.bytes, bytes, (size_t)len);
  msg.length = (uint64_t)len;
  if (stun_msg_parse(&msg) != 0) return;
  if (msg.msg_class == STUN_CLASS_REQUEST) {
    answer_request(agent, &msg, bytes, len, from);
  } else if (msg.msg_class == STUN_CLASS_SUCCESS || msg.msg_class == STUN_CLASS_ERROR) {
    apply_response(agent, &msg, bytes, len, from);
  }
}

// The pair to check instead of pair when the browser has just checked one
// on the same socket that we have not tried; pair goes back in line.
ICE_PAIR* take_triggered(ICE_AGENT* agent, ICE_PAIR* pair, int64_t now) {
  ICE_PAIR* t = agent->triggered_pair;
  agent->triggered_pair = nullptr;
  if (!t || t == pair || t->state != IcePairState::New || pair->state != IcePairState::ToSend) return pair;
  if (t->local.addr.port != pair->local.addr.port) return pair;
  pair->state = IcePairState::New;
  t->state = IcePairState::ToSend;
  t->check_start = now;
  agent->current_pair = t;
  return t;
}

// A check the browser made on a pair we have not tried goes first, even
// while ours waits for an answer on another (RFC 8445, 7.3.1.4): the pair
// in flight goes back in line.
void preempt_for_triggered(ICE_AGENT* agent, int64_t now) {
  ICE_PAIR* t = agent->triggered_pair;
  ICE_PAIR* cur = agent->current_pair;
  if (!t || !cur || t == cur || t->state != IcePairState::New || cur->state != IcePairState::Sent) return;
  if (t->local.addr.port != cur->local.addr.port) return;
  agent->triggered_pair = nullptr;
  cur->state = IcePairState::New;
  t->state = IcePairState::ToSend;
  t->check_start = now;
  agent->current_pair = t;
}

ICE_PAIR* walk_pairs(ICE_AGENT* agent, int64_t now, bool* fresh) {
  *fresh = false;
  // A check in flight or due (a triggered one may be out of line) is seen
  // through.
  ICE_PAIR* cur = agent->current_pair;
  if (cur && cur->state == IcePairState::Sent && now - cur->check_start <= ICE_PAIR_TIMEOUT_SEC) return cur;
  if (cur && cur->state == IcePairState::ToSend) return cur;
  for (int i = 0; i < agent->pair_count && i < ICE_MAX_PAIRS; i++) {
    ICE_PAIR* p = &agent->pairs[i];
    if (p->state == IcePairState::New) {
      p->state = IcePairState::ToSend;
      p->check_start = now;
      *fresh = true;
      return p;
    }
    if (p->state == IcePairState::Sent && now - p->check_start > ICE_PAIR_TIMEOUT_SEC) {
      log_print(HT_LOG_DBG, "timeout for nominate (pair %d)\r\n", i);
      p->state = IcePairState::Failed;
      continue;
    }
    if (p->state == IcePairState::Failed) continue;
    return p;
  }
  return nullptr;
}

}  // namespace

int ice_recv_datagram(ICE_AGENT* agent, uint8_t* buf, int size) {
  TRANSPORT_ADDR from = {};
  int n = udp_socket_recvfrom(&agent->sock, &from, buf, size);
  if (n <= 0) return 0;
  agent->last_from = from;
  if (n < STUN_HEADER_SIZE) {
    log_print(HT_LOG_ERR, "STUN message is too short\r\n");
  } else if (stun_is_message(buf, (size_t)n)) {
    handle_stun(agent, buf, n, &from);
    return 0;
  }
  // Media and DTLS are taken only from the peer whose checks succeeded.
  ICE_PAIR* pair = agent->current_pair;
  if (pair && transport_addr_equal(&from, &pair->remote.addr)) {
    // The browser sends DTLS only once its own check on the pair got our
    // answer: the pair works both ways, ours need not wait.
    if (pair->peer_checked && pair->state != IcePairState::Succeeded && pair->state != IcePairState::Failed) {
      pair->state = IcePairState::Succeeded;
    }
    return n;
  }
  return adopt_peer_pair(agent, &from) ? n : 0;
}

int ice_recv(ICE_AGENT* agent, uint8_t* buf, int size) {
  if (!buf || size <= 0) return 0;
  int n = take_early(agent, buf, size);
  if (n > 0) return n;
  return ice_recv_datagram(agent, buf, size);
}

// Without a pair yet: the browser's checks may still make one (a
// peer-reflexive candidate), so the socket is read meanwhile.
void wait_for_pairs(ICE_AGENT* agent) {
  if (agent->sock.fd <= 0) {
    sys_os_sleep_ms(2);
    return;
  }
  int sec = agent->sock.timeout_sec;
  int usec = agent->sock.timeout_usec;
  udp_socket_set_timeout(&agent->sock, 0, 2000);
  receive_during_check(agent);
  udp_socket_set_timeout(&agent->sock, sec, usec);
}

IceCheckResult ice_check_step(ICE_AGENT* agent) {
  if (agent->pair_count <= 0) {
    // Candidates may still be trickled in: wait a while for a first pair.
    uint32_t now_ms = sys_os_get_ms();
    if (agent->no_pair_since_ms == 0) agent->no_pair_since_ms = now_ms ? now_ms : 1;
    if (now_ms - agent->no_pair_since_ms >= ICE_NO_PAIR_WAIT_MS) {
      log_print(HT_LOG_WARN, "%s, no usable remote candidate and no check from the browser\r\n", __func__);
      return IceCheckResult::Failed;
    }
    wait_for_pairs(agent);
    if (agent->pair_count <= 0) return IceCheckResult::Running;
  }
  int64_t now = sys_os_get_uptime();
  bool fresh = false;
  preempt_for_triggered(agent, now);
  ICE_PAIR* pair = agent->adopted_pair;
  agent->adopted_pair = nullptr;
  if (!pair) pair = walk_pairs(agent, now, &fresh);
  if (!pair) {
    log_print(HT_LOG_WARN, "%s, every candidate pair failed (%d pairs)\r\n", __func__, agent->pair_count);
    return IceCheckResult::Failed;
  }
  agent->current_pair = pair;
  if (fresh) {
    agent->early_count = 0;
    agent->early_head = 0;
    if (open_pair_socket(agent, pair) != 0) {
      pair->state = IcePairState::Failed;  // a port we cannot bind never works
      return IceCheckResult::Running;
    }
  }

  if (pair->state == IcePairState::ToSend) {
    receive_waiting(agent);
    pair = take_triggered(agent, pair, now);
    if (pair->state == IcePairState::ToSend) {
      stun_new_transaction_id(agent->check_tid);
      send_check(agent, pair);
      pair->state = IcePairState::Sent;
    }
  } else if (pair->state == IcePairState::Sent) {
    receive_during_check(agent);
    // A lost request or response would otherwise stall the pair until it
    // times out; retransmit with the same transaction ID.
    if (pair->state == IcePairState::Sent && sys_os_get_ms() - agent->check_sent_ms >= ICE_CHECK_RESEND_MS) {
      send_check(agent, pair);
    }
  }

  if (pair->state != IcePairState::Succeeded) return IceCheckResult::Running;
  agent->nominated_pair = *pair;
  if (!agent->nominated) {
    agent->nominated = 1;
    // Consent is counted from the nomination at the latest.
    if (agent->last_consent_time == 0) agent->last_consent_time = sys_os_get_uptime();
    char remote[64];
    char local[64];
    const TRANSPORT_ADDR* src = ice_pair_source(pair);
    log_print(HT_LOG_INFO, "%s, pair nominated, remote %s (%s), local %s\r\n", __func__,
              transport_addr_text(&pair->remote.addr, remote, sizeof(remote)),
              ice_candidate_type_name(pair->remote.type),
              transport_addr_text(src ? src : &pair->local.addr, local, sizeof(local)));
  }
  return IceCheckResult::Connected;
}

int ice_send(ICE_AGENT* agent, const uint8_t* data, int len) {
  const ICE_PAIR* pair = __atomic_load_n(&agent->current_pair, __ATOMIC_ACQUIRE);
  if (!pair) return -1;
  return udp_socket_sendto_from(&agent->sock, &pair->remote.addr, ice_pair_source(pair), data, len);
}

int ice_open_host_socket(ICE_AGENT* agent) {
  for (int i = 0; i < agent->local_count; i++) {
    if (agent->local[i].type != ICE_CAND_HOST) continue;
    ICE_PAIR probe = {};
    probe.local = agent->local[i];
    return open_pair_socket(agent, &probe);
  }
  return -1;
}

int ice_send_many(ICE_AGENT* agent, const uint8_t* const* data, const int* lens, int count) {
  const ICE_PAIR* pair = __atomic_load_n(&agent->current_pair, __ATOMIC_ACQUIRE);
  if (!pair) return -1;
  return udp_socket_sendmany(&agent->sock, &pair->remote.addr, data, lens, count, ice_pair_source(pair));
}

const TRANSPORT_ADDR* ice_remote_addr(const ICE_AGENT* agent) {
  return agent->current_pair ? &agent->current_pair->remote.addr : nullptr;
}

int ice_consent_expired(ICE_AGENT* agent) {
  uint32_t now = sys_os_get_uptime();
  if (now - agent->last_consent_time <= (uint32_t)ICE_CONSENT_TIMEOUT_SEC) return 0;
  log_print(HT_LOG_INFO, "binding request timeout\r\n");
  return 1;
}
