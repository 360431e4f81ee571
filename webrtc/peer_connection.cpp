// Creation, answer, trickled candidates, destruction and state reports of a
// peer connection: what other threads call. The work itself is the network
// thread's (peer_connection_machine.cpp).
#include "webrtc/peer_connection.h"

#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/peer_connection_internal.h"

namespace {

// Takes the caller's configuration by value, then bounds what later code relies on. A count of -3
// becomes 0 and one of 9 becomes PC_MAX_ICE_SERVERS. The strings of every entry are terminated,
// used or not, so an overfull field is cut at its last byte instead of being read past its end.
void copy_config(PEER_CONNECTION* pc, const PC_CONFIG* config) {
  pc->config = *config;
  if (pc->config.ice_server_count < 0) pc->config.ice_server_count = 0;
  if (pc->config.ice_server_count > PC_MAX_ICE_SERVERS) pc->config.ice_server_count = PC_MAX_ICE_SERVERS;
  for (int i = 0; i < PC_MAX_ICE_SERVERS; i++) {
    ICE_SERVER* s = &pc->config.ice_servers[i];
    s->url[sizeof(s->url) - 1] = '\0';
    s->username[sizeof(s->username) - 1] = '\0';
    s->credential[sizeof(s->credential) - 1] = '\0';
  }
}

pc_candidate_fn g_trickle_sink = nullptr;

}  // namespace

void pc_set_trickle_sink(pc_candidate_fn fn) { __atomic_store_n(&g_trickle_sink, fn, __ATOMIC_RELEASE); }

// Once pc_destroy has cleared running, a candidate is dropped here and the sink is not called.
void pc_trickle_local(PEER_CONNECTION* pc, const char* candidate) {
  pc_candidate_fn fn = __atomic_load_n(&g_trickle_sink, __ATOMIC_ACQUIRE);
  if (fn && pc_is_running(pc)) fn(candidate, pc->config.user_data);
}

const char* pc_state_name(PcState state) {
  switch (state) {
    case PcState::Closed:
      return "closed";
    case PcState::New:
      return "new";
    case PcState::Checking:
      return "checking";
    case PcState::Connected:
      return "connected";
    case PcState::Completed:
      return "completed";
    case PcState::Failed:
      return "failed";
    case PcState::Disconnected:
      return "disconnected";
  }
  return "unknown";
}

PcState pc_get_state(const PEER_CONNECTION* pc) {
  return pc ? PcState(__atomic_load_n(&pc->state, __ATOMIC_ACQUIRE)) : PcState::Closed;
}

void pc_get_stats(const PEER_CONNECTION* pc, PC_STATS* stats) {
  if (!stats) return;
  memset(stats, 0, sizeof(*stats));
  // The unknown markers are set before the null check, so a caller without a peer connection reads
  // -1 and not a round trip of 0 ms.
  stats->rtt_ms = -1;
  stats->remb_bps = -1;
  if (!pc) return;
  stats->packets_received = __atomic_load_n(&pc->rx_packets, __ATOMIC_RELAXED);
  stats->bytes_received = __atomic_load_n(&pc->rx_bytes, __ATOMIC_RELAXED);
  stats->rtt_ms = __atomic_load_n(&pc->rtt_ms, __ATOMIC_RELAXED);
  stats->packets_lost =
      __atomic_load_n(&pc->lost_video, __ATOMIC_RELAXED) + __atomic_load_n(&pc->lost_audio, __ATOMIC_RELAXED);
  stats->srtp_profile = dtls_srtp_profile(&pc->dtls);
  stats->nacks_received = __atomic_load_n(&pc->fb.nacks, __ATOMIC_RELAXED);
  stats->packets_retransmitted = __atomic_load_n(&pc->fb.retransmitted, __ATOMIC_RELAXED);
  stats->retransmit_misses = __atomic_load_n(&pc->fb.misses, __ATOMIC_RELAXED);
  stats->plis_received = __atomic_load_n(&pc->fb.plis, __ATOMIC_RELAXED);
  stats->firs_received = __atomic_load_n(&pc->fb.firs, __ATOMIC_RELAXED);
  stats->remb_bps = __atomic_load_n(&pc->fb.remb_bps, __ATOMIC_RELAXED);
  // The agent is set up afresh before the offer is made: its counter is
  // read only after that.
  bool offered = __atomic_load_n(&pc->offer_made, __ATOMIC_ACQUIRE) != 0;
  stats->send_errors = offered ? __atomic_load_n(&pc->agent.send_errors, __ATOMIC_RELAXED) : 0;
}

void pc_get_remote_ssrcs(const PEER_CONNECTION* pc, uint32_t* audio, uint32_t* video) {
  if (audio) *audio = pc ? __atomic_load_n(&pc->remote_audio_ssrc, __ATOMIC_ACQUIRE) : 0;
  if (video) *video = pc ? __atomic_load_n(&pc->remote_video_ssrc, __ATOMIC_ACQUIRE) : 0;
}

const char* pc_local_description(const PEER_CONNECTION* pc) {
  // The acquire load comes before the text is handed out: a reader that sees the flag set also
  // sees what was written before its release.
  if (!pc || !__atomic_load_n(&pc->offer_made, __ATOMIC_ACQUIRE)) return nullptr;
  return pc->offer;
}

int pc_can_send(const PEER_CONNECTION* pc) {
  return pc && __atomic_load_n(&pc->media_ready, __ATOMIC_ACQUIRE) != 0;
}

// The lock is held from the comparison through the callback, so two threads changing the state
// cannot report in swapped order, and setting the current state again reports nothing. After
// running is cleared the state is still stored, but no longer reported.
void pc_set_state(PEER_CONNECTION* pc, PcState state) {
  SysLock lock(pc->state_mutex);
  if (pc_get_state(pc) == state) return;
  __atomic_store_n(&pc->state, int(state), __ATOMIC_RELEASE);
  if (pc->on_state && pc_is_running(pc)) pc->on_state(state, pc->config.user_data);
}

int pc_is_running(const PEER_CONNECTION* pc) { return __atomic_load_n(&pc->running, __ATOMIC_ACQUIRE) != 0; }

// Frees everything the record owns and the record last, so pc is invalid afterwards. Nothing here
// takes a lock, so no other thread may still be using the peer connection. An answer never taken
// from the inbox is freed too.
void pc_release(PEER_CONNECTION* pc) {
  ice_agent_close(&pc->agent);
  dtls_srtp_free(&pc->dtls);
  free(pc->inbox_answer);
  sys_os_destroy_mutex(pc->mutex);
  sys_os_destroy_mutex(pc->state_mutex);
  sys_os_destroy_mutex(pc->inbox_mutex);
  sys_os_destroy_mutex(pc->gate_mutex);
  pc_answer_free(pc);
  free(pc);
}

// Builds the record in stages, without handing it to the network thread. Each early failure undoes
// only the stages already done; from the mutexes on, pc_release does it all.
PEER_CONNECTION* pc_create_detached(const PC_CONFIG* config, pc_local_description_fn on_local_description,
                                    pc_state_fn on_state) {
  if (!config || config->sdp_role != PcSdpRole::Offer) return nullptr;
  auto* pc = static_cast<PEER_CONNECTION*>(calloc(1, sizeof(PEER_CONNECTION)));
  if (!pc) {
    log_print(HT_LOG_ERR, "%s, malloc PEER_CONNECTION fail\r\n", "pc_create");
    return nullptr;
  }
  pc->created_us = sys_os_get_us();
  copy_config(pc, config);
  // Zero from calloc would be a valid descriptor, so no socket is marked with -1. The fields below
  // get -1 for the same reason: 0 would read as a real value.
  pc->agent.sock.fd = -1;
  pc->rtt_ms = -1;
  pc->last_fir_seq = -1;
  pc->fb.remb_bps = -1;
  net_timer_init(&pc->timer, pc);
  if (pc_answer_take(pc) != 0) {
    pc_answer_free(pc);
    free(pc);
    return nullptr;
  }
  if (dtls_srtp_init(&pc->dtls) != 0) {
    pc_answer_free(pc);
    free(pc);  // dtls_srtp_init freed its own parts
    return nullptr;
  }
  pc->mutex = sys_os_create_mutex();
  pc->state_mutex = sys_os_create_mutex();
  pc->inbox_mutex = sys_os_create_mutex();
  pc->gate_mutex = sys_os_create_mutex();
  if (!pc->mutex || !pc->state_mutex || !pc->inbox_mutex || !pc->gate_mutex) {
    log_print(HT_LOG_ERR, "%s, create mutex fail\r\n", "pc_create");
    pc_release(pc);
    return nullptr;
  }
  pc->sctp.on_message = config->sctp_message;
  pc->sctp.on_open = config->sctp_open;
  pc->on_local_description = on_local_description;
  pc->on_state = on_state;
  // Must precede the report of New, since pc_set_state calls back only while running is set. The
  // zeroed record has state 0 (Closed), so New (1) counts as a change and is reported on this
  // thread before the caller has the pointer.
  __atomic_store_n(&pc->running, 1, __ATOMIC_RELEASE);
  pc_set_state(pc, PcState::New);
  return pc;
}

PEER_CONNECTION* pc_create(const PC_CONFIG* config, pc_local_description_fn on_local_description,
                           pc_state_fn on_state) {
  PEER_CONNECTION* pc = pc_create_detached(config, on_local_description, on_state);
  if (pc && !pc_net_adopt(pc)) {
    log_print(HT_LOG_ERR, "%s, no network thread\r\n", __func__);
    pc_release(pc);
    return nullptr;
  }
  return pc;
}

// The exchange of answer_set is the last of the three tests, so an answer that comes before the
// offer or in a wrong state does not use up the single chance. Of two threads arriving together,
// only one sees the old value 0 and goes on.
int pc_set_remote_description(PEER_CONNECTION* pc, const char* answer) {
  if (!pc || !answer) return -1;
  // One answer per offer.
  if (!__atomic_load_n(&pc->offer_made, __ATOMIC_ACQUIRE) || pc_get_state(pc) != PcState::New ||
      __atomic_exchange_n(&pc->answer_set, 1, __ATOMIC_ACQ_REL)) {
    log_print(HT_LOG_WARN, "%s, answer ignored in state %s\r\n", __func__, pc_state_name(pc_get_state(pc)));
    return -1;
  }
  SDP_ANSWER_INFO info;
  sdp_read_answer(answer, int(strlen(answer)), &info);
  __atomic_store_n(&pc->remote_video_ssrc, info.remote_video_ssrc, __ATOMIC_RELEASE);
  __atomic_store_n(&pc->remote_audio_ssrc, info.remote_audio_ssrc, __ATOMIC_RELEASE);
  // The caller's text need not outlive this call. The inbox owns the copy until pc_take_inbox
  // hands it on.
  char* copy = strdup(answer);
  if (!copy) return -1;
  {
    SysLock lock(pc->inbox_mutex);
    free(pc->inbox_answer);
    pc->inbox_answer = copy;
  }
  pc_net_poke(pc);
  return 0;
}

int pc_add_remote_candidate(PEER_CONNECTION* pc, const char* candidate) {
  if (!pc || !candidate || !candidate[0]) return -1;
  // The scan stops at PC_CANDIDATE_TEXT, so 255 characters still fit with their terminator and 256
  // are refused.
  size_t len = strnlen(candidate, PC_CANDIDATE_TEXT);
  if (len >= PC_CANDIDATE_TEXT) return -1;
  {
    SysLock lock(pc->inbox_mutex);
    // trickle_taken never goes down, while pc_take_inbox resets trickle_queued. After three lines
    // are queued and taken, the next goes to slot 0 but counts as the fourth. As queued never
    // exceeds taken, this test also bounds the slot index.
    if (pc->trickle_taken >= PC_TRICKLE_SLOTS) return -1;
    memcpy(pc->trickle[pc->trickle_queued], candidate, len + 1);
    pc->trickle_queued++;
    pc->trickle_taken++;
  }
  pc_net_poke(pc);
  return 0;
}

// Empties the inbox in one locked step. Ownership of the answer passes to out, and the destroy
// request is reported even when lines are held back. The call that delivers the answer also
// delivers the lines queued before it.
void pc_take_inbox(PEER_CONNECTION* pc, PC_INBOX_TAKE* out) {
  SysLock lock(pc->inbox_mutex);
  out->answer = pc->inbox_answer;
  pc->inbox_answer = nullptr;
  out->destroy = pc->destroy_requested;
  // Lines trickled before the answer wait for it.
  out->count = 0;
  if (!pc->answer_applied && !out->answer) return;
  out->count = pc->trickle_queued;
  memcpy(out->lines, pc->trickle, sizeof(out->lines[0]) * size_t(out->count));
  pc->trickle_queued = 0;
}

void pc_destroy(PEER_CONNECTION* pc) {
  if (!pc) return;
  // Cleared before the gate is taken, so work that starts later already finds callbacks switched
  // off.
  __atomic_store_n(&pc->running, 0, __ATOMIC_RELEASE);
  // Work under way on the network thread (a callback among it) ends
  // first; after that nothing calls back.
  {
    SysLock gate(pc->gate_mutex);
    // A client without signaling learns at once that the session ended.
    if (pc->config.close_at_destroy && __atomic_load_n(&pc->media_ready, __ATOMIC_ACQUIRE)) {
      // Done under the gate, which keeps the network thread's work on this peer connection away
      // from the DTLS state meanwhile.
      dtls_srtp_close_notify(&pc->dtls);
      pc_flush_dtls(pc);
    }
  }
  {
    SysLock lock(pc->inbox_mutex);
    pc->destroy_requested = 1;
  }
  // After a successful poke the record belongs to the network thread and must not be touched here.
  // If the poke is refused, this thread still owns it and frees it.
  if (!pc_net_poke_destroy(pc)) pc_release(pc);
}
