// What arrives at the agent: the browser's Binding requests (answered,
// consent, peer-reflexive candidates, the pairs it checked), responses to
// our checks and queries, and the data path (DTLS, SRTP, SRTCP only from
// the pair in use, or from one the browser checked and moved to).
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_internal.h"

namespace {

bool username_is_ours(const ICE_AGENT* agent, const char* username) {
  size_t n = strlen(agent->local_ufrag);
  return n > 0 && strncmp(username, agent->local_ufrag, n) == 0 && username[n] == ':';
}

// Consent belongs to the pair in use: only requests from its remote
// candidate (or any valid one before a pair is taken) refresh it.
bool refreshes_consent(const ICE_AGENT* agent, const TRANSPORT_ADDR* from) {
  const ICE_PAIR* cur = agent->current_pair;
  return !cur || transport_addr_equal(from, &cur->remote.addr);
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

// The success response goes back to where the request came from and tells
// that address (RFC 8489, 6.3.3).
IceRx answer_request(ICE_AGENT* agent, const STUN_MSG* req, const uint8_t* bytes, int len,
                     const TRANSPORT_ADDR* from, const TRANSPORT_ADDR* dst, uint64_t now_ms) {
  if (req->method != STUN_METHOD_BINDING) return IceRx::Drop;
  if (stun_msg_validate(bytes, (size_t)len, agent->local_pwd) != 0) return IceRx::Drop;
  if (!username_is_ours(agent, req->username)) return IceRx::Drop;
  memcpy(agent->request_tid, stun_msg_tid(bytes), STUN_TID_SIZE);

  STUN_MSG resp;
  stun_msg_init(&resp, STUN_BINDING_SUCCESS, agent->request_tid);
  char username[ICE_CRED_SIZE * 2 + 2];
  int ulen = snprintf(username, sizeof(username), "%s:%s", agent->local_ufrag, agent->remote_ufrag);
  if (stun_msg_add_address(&resp, STUN_ATTR_MAPPED_ADDRESS, from, false) != 0 ||
      stun_msg_add_address(&resp, STUN_ATTR_XOR_MAPPED_ADDRESS, from, true) != 0 ||
      stun_msg_add_attr(&resp, STUN_ATTR_USERNAME, username, (size_t)ulen) != 0 ||
      stun_msg_finish(&resp, STUN_CREDENTIAL_SHORT_TERM, agent->local_pwd, strlen(agent->local_pwd)) != 0) {
    return IceRx::Drop;
  }
  // From the address the request came to: a peer takes a response only
  // from the candidate it checked.
  ice_sendto(agent, from, dst, resp.bytes, (int)resp.length);
  // It knows our password: what comes from there is its.
  ice_claim_addr(agent, from);
  if (refreshes_consent(agent, from)) agent->last_consent_ms = now_ms;
  // The browser's checks before the answer are answered but teach
  // nothing: its candidates and password are not known yet.
  if (agent->answered) mark_peer_checked(agent, from, dst, req->priority);
  return IceRx::Handled;
}

// The browser may send DTLS or media on a pair that it checked itself before
// it learns of ours; such a pair works both ways, so it is taken instead of
// waiting for the browser to move over to ours.
bool adopt_peer_pair(ICE_AGENT* agent, const TRANSPORT_ADDR* from, const TRANSPORT_ADDR* dst) {
  for (int i = 0; i < agent->pair_count && i < ICE_MAX_PAIRS; i++) {
    ICE_PAIR* p = &agent->pairs[i];
    if (!p->peer_checked || !transport_addr_equal(from, &p->remote.addr)) continue;
    if (!ice_source_matches(p, dst)) continue;
    // Between handshake attempts DTLS stays on the nominated pair (its
    // cookie names the address): the browser moves over to it.
    if (agent->nominated && !agent->follow_peer) return false;
    p->state = IcePairState::Succeeded;
    if (agent->nominated) {
      // The media send to the pair in use.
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

IceRx apply_response(ICE_AGENT* agent, const STUN_MSG* msg, const uint8_t* bytes, int len,
                     const TRANSPORT_ADDR* from) {
  ICE_PAIR* pair = agent->current_pair;
  if (!pair || pair->state != IcePairState::Sent) return IceRx::Drop;
  if (memcmp(stun_msg_tid(bytes), agent->check_tid, STUN_TID_SIZE) != 0) return IceRx::Drop;
  if (!transport_addr_equal(from, &pair->remote.addr)) return IceRx::Drop;
  if (msg->msg_class == STUN_CLASS_ERROR) {
    ice_release_tid(agent, agent->check_tid);
    pair->state = IcePairState::ToSend;  // asked again at the next tick
    return IceRx::Handled;
  }
  if (msg->method != STUN_METHOD_BINDING) return IceRx::Drop;
  if (stun_msg_validate(bytes, (size_t)len, agent->remote_pwd) != 0) return IceRx::Drop;
  ice_release_tid(agent, agent->check_tid);
  ice_claim_addr(agent, from);
  pair->state = IcePairState::Succeeded;
  return IceRx::Handled;
}

// Keeps a non-STUN datagram that arrived during the checks for the owner.
void keep_early(ICE_AGENT* agent, const uint8_t* data, int len) {
  if (len <= 0 || agent->early_count >= ICE_EARLY_SLOTS) return;
  int slot = (agent->early_head + agent->early_count) % ICE_EARLY_SLOTS;
  int n = len < ICE_DATAGRAM_SIZE ? len : ICE_DATAGRAM_SIZE;
  memcpy(agent->early[slot], data, (size_t)n);
  agent->early_len[slot] = n;
  agent->early_count++;
}

}  // namespace

IceRx ice_handle_stun(ICE_AGENT* agent, const uint8_t* bytes, int len, const TRANSPORT_ADDR* from,
                      const TRANSPORT_ADDR* dst, uint64_t now_ms) {
  if (len > STUN_MAX_SIZE) return IceRx::Drop;
  STUN_MSG msg;
  memcpy(msg.bytes, bytes, (size_t)len);
  msg.length = (uint64_t)len;
  if (stun_msg_parse(&msg) != 0) return IceRx::Drop;
  if (msg.msg_class == STUN_CLASS_REQUEST) return answer_request(agent, &msg, bytes, len, from, dst, now_ms);
  if (msg.msg_class != STUN_CLASS_SUCCESS && msg.msg_class != STUN_CLASS_ERROR) return IceRx::Drop;
  if (ice_query_response(agent, &msg, bytes, from, now_ms)) return IceRx::Handled;
  return apply_response(agent, &msg, bytes, len, from);
}

IceRx ice_handle_data(ICE_AGENT* agent, const uint8_t* data, int len, const TRANSPORT_ADDR* from,
                      const TRANSPORT_ADDR* dst) {
  // Media and DTLS are taken only from the peer whose checks succeeded.
  ICE_PAIR* pair = agent->current_pair;
  if (pair && transport_addr_equal(from, &pair->remote.addr)) {
    // The browser sends DTLS only once its own check on the pair got our
    // answer: the pair works both ways, ours need not wait.
    if (pair->peer_checked && pair->state != IcePairState::Succeeded && pair->state != IcePairState::Failed) {
      pair->state = IcePairState::Succeeded;
    }
    if (agent->nominated) return IceRx::Data;
    if (pair->state == IcePairState::Succeeded) return IceRx::Data;
    keep_early(agent, data, len);
    return IceRx::Kept;
  }
  if (!adopt_peer_pair(agent, from, dst)) return IceRx::Drop;
  return IceRx::Data;
}

IceRx ice_on_datagram(ICE_AGENT* agent, const uint8_t* data, int len, const TRANSPORT_ADDR* from,
                      const TRANSPORT_ADDR* dst, uint64_t now_ms) {
  if (!data || len <= 0 || !from) return IceRx::Drop;
  agent->last_from = *from;
  if (len < STUN_HEADER_SIZE) {
    log_print(HT_LOG_ERR, "STUN message is too short\r\n");
  } else if (stun_is_message(data, (size_t)len)) {
    return ice_handle_stun(agent, data, len, from, dst, now_ms);
  }
  return ice_handle_data(agent, data, len, from, dst);
}

int ice_take_early(ICE_AGENT* agent, uint8_t* buf, int size) {
  if (agent->early_count <= 0 || !buf || size <= 0) return 0;
  int slot = agent->early_head;
  int n = agent->early_len[slot] < size ? agent->early_len[slot] : size;
  memcpy(buf, agent->early[slot], (size_t)n);
  agent->early_head = (slot + 1) % ICE_EARLY_SLOTS;
  agent->early_count--;
  return n;
}
