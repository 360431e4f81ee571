// Connectivity checks as controlling agent with aggressive nomination: one
// pair after another in pairing order, a pair the browser checked first,
// retransmissions, time-outs, and when the walk has work next.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_internal.h"

namespace {

constexpr uint64_t kNever = UINT64_MAX;

void send_check(ICE_AGENT* agent, ICE_PAIR* pair, uint64_t now_ms) {
  STUN_MSG msg;
  stun_msg_init(&msg, STUN_BINDING_REQUEST, agent->check_tid);
  char username[ICE_CRED_SIZE * 2 + 2];
  int ulen = snprintf(username, sizeof(username), "%s:%s", agent->remote_ufrag, agent->local_ufrag);
  uint64_t tie_breaker = now_ms;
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
  ice_claim_tid(agent, agent->check_tid);
  ice_sendto(agent, to, ice_pair_source(pair), msg.bytes, (int)msg.length);
  agent->check_sent_ms = now_ms;
}

void new_check(ICE_AGENT* agent, ICE_PAIR* pair, uint64_t now_ms) {
  ice_release_tid(agent, agent->check_tid);
  stun_new_transaction_id(agent->check_tid);
  send_check(agent, pair, now_ms);
  pair->state = IcePairState::Sent;
}

bool timed_out(const ICE_PAIR* p, uint64_t now_ms) { return now_ms - p->check_start_ms > ICE_PAIR_TIMEOUT_MS; }

// A check the browser made on a pair we have not tried goes first, even
// while ours waits for an answer on another (RFC 8445, 7.3.1.4): the pair
// in flight (or due) goes back in line.
ICE_PAIR* take_triggered(ICE_AGENT* agent, ICE_PAIR* pair, uint64_t now_ms) {
  ICE_PAIR* t = agent->triggered_pair;
  agent->triggered_pair = nullptr;
  if (!t || t == pair || t->state != IcePairState::New) return pair;
  if (pair->state != IcePairState::Sent && pair->state != IcePairState::ToSend) return pair;
  if (t->local.addr.port != pair->local.addr.port) return pair;
  pair->state = IcePairState::New;
  t->state = IcePairState::ToSend;
  t->check_start_ms = now_ms;
  return t;
}

ICE_PAIR* walk_pairs(ICE_AGENT* agent, uint64_t now_ms) {
  // A check in flight or due (a triggered one may be out of line) is seen
  // through.
  ICE_PAIR* cur = agent->current_pair;
  if (cur && cur->state == IcePairState::Sent && !timed_out(cur, now_ms)) return cur;
  if (cur && (cur->state == IcePairState::ToSend || cur->state == IcePairState::Succeeded)) return cur;
  for (int i = 0; i < agent->pair_count && i < ICE_MAX_PAIRS; i++) {
    ICE_PAIR* p = &agent->pairs[i];
    if (p->state == IcePairState::New) {
      p->state = IcePairState::ToSend;
      p->check_start_ms = now_ms;
      return p;
    }
    if (p->state == IcePairState::Sent && timed_out(p, now_ms)) {
      log_print(HT_LOG_DBG, "timeout for nominate (pair %d)\r\n", i);
      p->state = IcePairState::Failed;
      continue;
    }
    if (p->state == IcePairState::Failed) continue;
    return p;
  }
  return nullptr;
}

IceCheckResult nominate(ICE_AGENT* agent, ICE_PAIR* pair, uint64_t now_ms) {
  agent->nominated_pair = *pair;
  if (agent->nominated) return IceCheckResult::Connected;
  agent->nominated = 1;
  // Consent is counted from the nomination at the latest.
  if (agent->last_consent_ms == 0) agent->last_consent_ms = now_ms;
  char remote[64];
  char local[64];
  const TRANSPORT_ADDR* src = ice_pair_source(pair);
  log_print(HT_LOG_INFO, "%s, pair nominated, remote %s (%s), local %s\r\n", "ice_check_step",
            transport_addr_text(&pair->remote.addr, remote, sizeof(remote)), ice_candidate_type_name(pair->remote.type),
            transport_addr_text(src ? src : &pair->local.addr, local, sizeof(local)));
  return IceCheckResult::Connected;
}

IceCheckResult check_tick(ICE_AGENT* agent, uint64_t now_ms) {
  if (agent->pair_count <= 0) {
    // Candidates may still be trickled in, or the browser's checks make
    // one (a peer-reflexive candidate): wait a while for a first pair.
    if (agent->no_pair_since_ms == 0) agent->no_pair_since_ms = now_ms ? now_ms : 1;
    if (now_ms - agent->no_pair_since_ms < ICE_NO_PAIR_WAIT_MS) return IceCheckResult::Running;
    log_print(HT_LOG_WARN, "%s, no usable remote candidate and no check from the browser\r\n", "ice_check_step");
    return IceCheckResult::Failed;
  }
  ICE_PAIR* pair = agent->adopted_pair;
  agent->adopted_pair = nullptr;
  if (!pair) {
    pair = walk_pairs(agent, now_ms);
    if (!pair) {
      log_print(HT_LOG_WARN, "%s, every candidate pair failed (%d pairs)\r\n", "ice_check_step", agent->pair_count);
      return IceCheckResult::Failed;
    }
    pair = take_triggered(agent, pair, now_ms);
  }
  if (pair != agent->current_pair) {
    agent->early_count = 0;
    agent->early_head = 0;
  }
  __atomic_store_n(&agent->current_pair, pair, __ATOMIC_RELEASE);
  if (pair->state == IcePairState::ToSend) {
    new_check(agent, pair, now_ms);
  } else if (pair->state == IcePairState::Sent && now_ms - agent->check_sent_ms >= ICE_CHECK_RESEND_MS) {
    // A lost request or response would otherwise stall the pair until it
    // times out; retransmit with the same transaction ID.
    send_check(agent, pair, now_ms);
  }
  if (pair->state != IcePairState::Succeeded) return IceCheckResult::Running;
  return nominate(agent, pair, now_ms);
}

}  // namespace

IceCheckResult ice_tick(ICE_AGENT* agent, uint64_t now_ms) {
  ice_queries_tick(agent, now_ms);
  if (!agent->answered) return IceCheckResult::Running;
  if (agent->nominated) return IceCheckResult::Connected;
  return check_tick(agent, now_ms);
}

uint64_t ice_next_due(const ICE_AGENT* agent, bool checking) {
  uint64_t due = ice_queries_due(agent);
  if (!checking || !agent->answered || agent->nominated) return due;
  auto earliest = [&due](uint64_t t) {
    if (t < due) due = t;
  };
  if (agent->pair_count <= 0) {
    earliest(agent->no_pair_since_ms ? agent->no_pair_since_ms + ICE_NO_PAIR_WAIT_MS : 0);
    return due;
  }
  if (agent->adopted_pair || agent->triggered_pair) {
    earliest(0);  // at once
    return due;
  }
  const ICE_PAIR* cur = agent->current_pair;
  if (!cur || cur->state != IcePairState::Sent) {
    earliest(0);
    return due;
  }
  earliest(agent->check_sent_ms + ICE_CHECK_RESEND_MS);
  earliest(cur->check_start_ms + ICE_PAIR_TIMEOUT_MS + 1);
  return due;
}
