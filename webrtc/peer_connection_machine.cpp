// The peer connection's state machine, fed by the network thread with
// datagrams, timer expiries and what other threads handed over: the offer,
// the answer and trickled candidates, the ICE checks, the DTLS handshake
// (its datagrams through the context's queue, restarted when it fails),
// then the receive path and consent.
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/net_demux.h"
#include "webrtc/peer_connection_internal.h"

namespace {

// Moves a peer connection from New through Checking and Connected to Completed, or to one of the
// terminal states. The pc_machine_ functions each take one kind of event, pass it to the ICE agent
// or the DTLS context and change state by the result. One event can go through several states: a
// datagram may settle the pair, which starts the handshake and feeds it the early datagrams. The
// state is therefore read again after such steps. Nothing here takes a lock, so the calls must
// come from one thread at a time.
bool terminal(PcState s) { return s == PcState::Closed || s == PcState::Failed || s == PcState::Disconnected; }

// The first byte tells the protocols apart: a DTLS handshake record starts with 22 and passes,
// while RTP and RTCP version 2 start at 128 or above and STUN below 4.
bool is_dtls(const uint8_t* data, int len) { return len > 0 && data[0] >= 20 && data[0] <= 63; }

// What of the offered feedback the browser kept.
void apply_feedback(PEER_CONNECTION* pc, const SDP_ANSWER_INFO* info) {
  if (!pc->config.rtcp_feedback || pc->config.video_codec == SDP_VIDEO_NONE) return;
  // Feedback kept for another payload type says nothing about the stream sent here, so the fields
  // stay as they were.
  if (info->video_payload_type != pc->config.video_payload_type) return;
  pc->video_feedback = info->video_feedback;
  pc->rtx_payload_type = (info->video_feedback & SDP_FB_RTX) ? info->video_rtx_payload_type : 0;
  log_print(HT_LOG_DBG, "%s, feedback kept: nack %d pli %d fir %d remb %d rtx %d\r\n", __func__,
            (pc->video_feedback & SDP_FB_NACK) != 0, (pc->video_feedback & SDP_FB_PLI) != 0,
            (pc->video_feedback & SDP_FB_FIR) != 0, (pc->video_feedback & SDP_FB_REMB) != 0, pc->rtx_payload_type);
}

bool open_socket(PEER_CONNECTION* pc, UDP_SOCKET* shared, NetDemux* demux) {
  if (!shared) return ice_agent_open(&pc->agent, 0) == 0;
  ice_agent_share(&pc->agent, shared, demux, pc);
  return true;
}

bool write_offer(PEER_CONNECTION* pc, const char* ice_text) {
  SDP_OFFER_INPUT in;
  memset(&in, 0, sizeof(in));
  in.video_codec = pc->config.video_codec;
  in.video_payload_type = pc->config.video_payload_type;
  in.video_ssrc = pc->config.video_ssrc;
  in.rtcp_feedback = pc->config.rtcp_feedback && pc->config.video_codec != SDP_VIDEO_NONE;
  in.video_rtx_payload_type = pc->config.video_rtx_payload_type;
  in.video_rtx_ssrc = pc->config.video_rtx_ssrc;
  in.audio_codec = pc->config.audio_codec;
  in.audio_payload_type = pc->config.audio_payload_type;
  in.audio_sample_rate = pc->config.audio_sample_rate;
  in.audio_channels = pc->config.audio_channels;
  in.audio_ssrc = pc->config.audio_ssrc;
  in.data_channel = pc->config.data_channel;
  in.fingerprint = pc->dtls.fingerprint;
  in.ice_text = ice_text;
  pc->offer_len = sdp_write_offer(&in, pc->offer, PC_OFFER_SIZE);
  if (pc->offer_len >= 0) return true;
  log_print(HT_LOG_ERR, "%s, offer too large\r\n", "make_offer");
  return false;
}

void feed_dtls(PEER_CONNECTION* pc, const uint8_t* data, int len, uint64_t now_ms);

void handshake_failed(PEER_CONNECTION* pc) {
  __atomic_add_fetch(&pc->dtls_failures, 1, __ATOMIC_RELAXED);
  log_print(HT_LOG_ERR, "dtls srtp handshake failed\r\n");
  // The alert goes out; then the browser may try again on a fresh context.
  pc_flush_dtls(pc);
  // The state stays Connected, so the browser's next hello reaches the restarted context through
  // feed_dtls.
  dtls_srtp_start(&pc->dtls);
}

void handshake_done(PEER_CONNECTION* pc) {
  // The last flight goes first: the browser may need it to finish its own side.
  pc_flush_dtls(pc);
  uint64_t now_us = sys_os_get_us();
  // Counted from enter_connected; a restart after a failure does not reset the start, so failed
  // attempts are included.
  __atomic_store_n(&pc->handshake_us, now_us - pc->handshake_start_us, __ATOMIC_RELAXED);
  log_print(HT_LOG_DBG, "DTLS-SRTP handshake done\r\n");
  if (pc->config.data_channel) {
    log_print(HT_LOG_INFO, "SCTP create socket\r\n");
    sctp_setup(&pc->sctp, &pc->dtls, pc->config.user_data);
  }
  // Set before the state change, so a callback told of Completed finds it set. The release store
  // lets a thread that loads it with acquire see the handshake's writes too.
  __atomic_store_n(&pc->media_ready, 1, __ATOMIC_RELEASE);
  pc->completed_us = now_us;
  pc_set_state(pc, PcState::Completed);
}

// Shared by received datagrams and the DTLS timer: 1 is done, negative is failed, and anything
// else means the handshake goes on and its queued output must be sent.
void handshake_result(PEER_CONNECTION* pc, int r) {
  if (r == 1) {
    handshake_done(pc);
  } else if (r < 0) {
    handshake_failed(pc);
  } else {
    pc_flush_dtls(pc);
  }
}

void feed_dtls(PEER_CONNECTION* pc, const uint8_t* data, int len, uint64_t now_ms) {
  if (!is_dtls(data, len)) return;  // SRTP before the keys: nothing to do with it yet
  handshake_result(pc, dtls_srtp_feed(&pc->dtls, data, len));
}

void set_dtls_peer(PEER_CONNECTION* pc) {
  const TRANSPORT_ADDR* remote = ice_remote_addr(&pc->agent);
  // The cookie binds to the browser's transport address.
  if (remote) dtls_srtp_set_peer_address(&pc->dtls, transport_addr_key32(remote), remote->port);
}

// ICE chose a pair: the handshake starts, with what the browser sent
// already.
void enter_connected(PEER_CONNECTION* pc, uint64_t now_ms) {
  if (!ice_remote_addr(&pc->agent)) {
    pc_set_state(pc, PcState::Failed);
    return;
  }
  set_dtls_peer(pc);
  // Media goes where the browser's data comes from, on any pair it checked.
  pc->agent.follow_peer = true;
  // set_dtls_peer has just used the current address, so an earlier switch needs no further
  // handling in follow_switch.
  pc->agent.pair_switched = false;
  pc->handshake_start_us = sys_os_get_us();
  if (dtls_srtp_start(&pc->dtls) != 0) log_print(HT_LOG_ERR, "dtls srtp handshake failed\r\n");
  // Must come before the loop, which feeds early datagrams only while the state is Connected and
  // stops once one of them completes the handshake.
  pc_set_state(pc, PcState::Connected);
  uint8_t buf[ICE_DATAGRAM_SIZE];
  for (int n; pc_get_state(pc) == PcState::Connected && (n = ice_take_early(&pc->agent, buf, sizeof(buf))) > 0;)
    feed_dtls(pc, buf, n, now_ms);
}

void check_step(PEER_CONNECTION* pc, uint64_t now_ms) {
  IceCheckResult r = ice_tick(&pc->agent, now_ms);
  if (r == IceCheckResult::Connected) {
    enter_connected(pc, now_ms);
  } else if (r == IceCheckResult::Failed) {
    pc_set_state(pc, PcState::Failed);
  }
}

void hold(PEER_CONNECTION* pc, const uint8_t* data, int len, const TRANSPORT_ADDR* from, const TRANSPORT_ADDR* dst) {
  // With the slots full or a datagram too large, it is dropped like any lost UDP packet; STUN
  // checks and DTLS hellos are retransmitted by their sender.
  if (pc->held_count >= PC_PRE_ANSWER_SLOTS || len > ICE_DATAGRAM_SIZE) return;
  PC_HELD_DATAGRAM* h = &pc->held[pc->held_count++];
  h->from = *from;
  // Slots can be used again, and replay_held passes dst on in any case, so a missing one must read
  // as empty and not as an older address.
  memset(&h->dst, 0, sizeof(h->dst));
  if (dst) h->dst = *dst;
  h->len = len;
  memcpy(h->data, data, size_t(len));
}

// Before the answer only server responses mean anything; the browser's
// checks and hello wait for it (as they would in a socket's buffer).
bool held_for_answer(PEER_CONNECTION* pc, const uint8_t* data, int len, const TRANSPORT_ADDR* from,
                     const TRANSPORT_ADDR* dst) {
  if (pc->answer_applied) return false;
  // The low bit of the first byte is the high class bit of the STUN type: a success response,
  // 0x0101, has it set, while a binding request, 0x0001, does not. Responses must pass now because
  // the server queries run before the remote description is in.
  bool response = len >= STUN_HEADER_SIZE && stun_is_message(data, size_t(len)) && (data[0] & 0x01) != 0;
  if (response) return false;
  hold(pc, data, len, from, dst);
  return true;
}

void replay_held(PEER_CONNECTION* pc, uint64_t now_ms) {
  int n = pc->held_count;
  // Emptied before the loop. The data stays in place, and nothing is held again meanwhile because
  // answer_applied is already set.
  pc->held_count = 0;
  // A replayed datagram can end the connection; the rest are then skipped.
  for (int i = 0; i < n && !terminal(pc_get_state(pc)); i++) {
    PC_HELD_DATAGRAM* h = &pc->held[i];
    pc_machine_datagram(pc, h->data, h->len, &h->from, &h->dst, now_ms);
  }
}

void follow_switch(PEER_CONNECTION* pc) {
  if (!pc->agent.pair_switched) return;
  pc->agent.pair_switched = false;
  // New cookies name where the browser now is; the old ones stay good.
  if (pc_get_state(pc) == PcState::Connected) set_dtls_peer(pc);
}

void on_data(PEER_CONNECTION* pc, uint8_t* data, int len, uint64_t now_ms) {
  switch (pc_get_state(pc)) {
    case PcState::Checking:
      // The browser's data may have settled the pair (or chosen another).
      check_step(pc, now_ms);
      // check_step may have moved the state, so it is read again: the datagram that settled the
      // pair can also be the first of the handshake.
      if (pc_get_state(pc) == PcState::Connected) feed_dtls(pc, data, len, now_ms);
      break;
    case PcState::Connected:
      feed_dtls(pc, data, len, now_ms);
      break;
    case PcState::Completed:
      pc_handle_datagram(pc, data, len);
      // Handling the datagram can leave DTLS output queued, and no other step here would send it
      // promptly.
      pc_flush_dtls(pc);
      break;
    default:
      break;
  }
}

}  // namespace

void pc_flush_dtls(PEER_CONNECTION* pc) {
  uint8_t buf[DTLS_SRTP_MTU + 512];
  // Zero means the queue is empty; a negative result skips the send but keeps draining.
  for (int n; (n = dtls_srtp_take_datagram(&pc->dtls, buf, sizeof(buf))) != 0;) {
    if (n > 0) ice_send(&pc->agent, buf, n);
  }
}

void pc_machine_start(PEER_CONNECTION* pc, UDP_SOCKET* shared, NetDemux* demux, uint64_t now_ms) {
  // Until this is set, pc_machine_datagram ignores input and pc_machine_due reports no work.
  pc->started = 1;
  ice_agent_reset(&pc->agent);
  if (pc->dtls.srtp_state == DtlsSrtpState::Ready) dtls_srtp_reset(&pc->dtls);
  pc->sctp.open = 0;
  if (!open_socket(pc, shared, demux)) {
    pc_set_state(pc, PcState::Failed);
    return;
  }
  // The offer carries the host candidates and goes at once; what the ICE
  // servers give is trickled after it.
  char* ice_text = reinterpret_cast<char*>(pc->text_buffer);
  ice_gather_host(&pc->agent, ice_text, PC_TEXT_BUFFER);
  // A full table is only logged, and the offer or answer still goes ahead.
  if (demux && !demux->claim_ufrag(pc->agent.local_ufrag, pc))
    log_print(HT_LOG_WARN, "%s, the shared port's table is full\r\n", "make_offer");
  // An answer waits for the server candidates, so this path leaves before anything is written;
  // write_answer fills the same text buffer again later.
  if (pc->config.remote_offer) {
    pc_answer_start(pc, now_ms);
    return;
  }
  if (!write_offer(pc, ice_text)) {
    pc_set_state(pc, PcState::Failed);
    return;
  }
  __atomic_store_n(&pc->offer_made, 1, __ATOMIC_RELEASE);
  // Candidates in the offer are not trickled again. With two host candidates this is 2, so the
  // first one a server gives, at index 2, is the first to be trickled.
  pc->trickled_local = pc->agent.local_count;
  if (pc->on_local_description && pc_is_running(pc)) pc->on_local_description(pc->offer, pc->config.user_data);
  ice_gather_servers(&pc->agent, pc->config.ice_servers, pc->config.ice_server_count, now_ms);
}

void pc_machine_answer(PEER_CONNECTION* pc, const char* answer, uint64_t now_ms) {
  // An answer is taken once, and only in New; a later one is ignored.
  if (pc->answer_applied || pc_get_state(pc) != PcState::New) return;
  SDP_ANSWER_INFO info;
  sdp_read_answer(answer, int(strlen(answer)), &info);
  // The fingerprint has to be in place before pc_machine_remote_applied, which may replay a held
  // hello and start the handshake within this call.
  dtls_srtp_set_remote_fingerprint(&pc->dtls, info.remote_fingerprint);
  apply_feedback(pc, &info);
  ice_set_remote_description(&pc->agent, answer, now_ms);
  pc_machine_remote_applied(pc, now_ms);
}

void pc_machine_remote_applied(PEER_CONNECTION* pc, uint64_t now_ms) {
  // Set before the replay, or held_for_answer would put the same datagrams back. Checking must
  // also come first, since on_data ignores data in New.
  pc->answer_applied = 1;
  pc_set_state(pc, PcState::Checking);
  replay_held(pc, now_ms);
  // The replay may already have settled the pair or failed, and then no further check is due.
  if (pc_get_state(pc) == PcState::Checking) check_step(pc, now_ms);
}

void pc_machine_candidate(PEER_CONNECTION* pc, const char* line, uint64_t now_ms) {
  if (terminal(pc_get_state(pc))) return;
  // A refused line is only logged; the other candidates can still connect.
  if (ice_add_remote_candidate(&pc->agent, line, now_ms) < 0)
    log_print(HT_LOG_DBG, "%s, trickled candidate not taken: %s\r\n", "pc_apply_trickled", line);
  if (pc_get_state(pc) == PcState::Checking) check_step(pc, now_ms);
}

void pc_machine_resolved(PEER_CONNECTION* pc, const char* name, const TRANSPORT_ADDR* addr, uint64_t now_ms) {
  if (terminal(pc_get_state(pc))) return;
  ice_name_resolved(&pc->agent, name, addr, now_ms);
  // Gathering may have been waiting for this very name, whether or not an address was found.
  pc_answer_when_gathered(pc, now_ms);
  if (pc_get_state(pc) == PcState::Checking) check_step(pc, now_ms);
}

void pc_machine_datagram(PEER_CONNECTION* pc, uint8_t* data, int len, const TRANSPORT_ADDR* from,
                         const TRANSPORT_ADDR* dst, uint64_t now_ms) {
  PcState state = pc_get_state(pc);
  if (terminal(state) || !pc->started || len <= 0) return;
  if (held_for_answer(pc, data, len, from, dst)) return;
  IceRx rx = ice_on_datagram(&pc->agent, data, len, from, dst, now_ms);
  // This may apply the offer and run the first check itself. The state taken at the top is kept
  // for the test below, so check_step is not run a second time for the same datagram.
  if (state == PcState::New) pc_answer_when_gathered(pc, now_ms);  // a server's answer may end the gathering
  follow_switch(pc);
  if (rx == IceRx::Data) {
    on_data(pc, data, len, now_ms);
  } else if (rx == IceRx::Handled && state == PcState::Checking) {
    check_step(pc, now_ms);  // a check answered, or the browser's own that goes first
  }
}

void pc_machine_timer(PEER_CONNECTION* pc, uint64_t now_ms) {
  switch (pc_get_state(pc)) {
    case PcState::New:
      ice_tick(&pc->agent, now_ms);  // server queries
      pc_answer_when_gathered(pc, now_ms);
      break;
    case PcState::Checking:
      check_step(pc, now_ms);
      break;
    case PcState::Connected:
      ice_tick(&pc->agent, now_ms);
      // Zero means the DTLS timer has run out; the outcome takes the same path as a received
      // datagram's.
      if (dtls_srtp_timeout_ms(&pc->dtls) == 0) handshake_result(pc, dtls_srtp_handle_timeout(&pc->dtls));
      break;
    case PcState::Completed:
      ice_tick(&pc->agent, now_ms);
      if (ice_consent_expired(&pc->agent, now_ms)) pc_set_state(pc, PcState::Disconnected);
      break;
    default:
      break;
  }
}

void pc_machine_trickle(PEER_CONNECTION* pc) {
  // A candidate sent before the description it belongs to would mean nothing to the browser; those
  // found earlier are in the description itself.
  if (!pc->offer_made) return;
  // The index moves on even when a line cannot be written, so one bad candidate does not hold up
  // those after it.
  for (; pc->trickled_local < pc->agent.local_count; pc->trickled_local++) {
    char line[200];
    if (ice_candidate_line(&pc->agent.local[pc->trickled_local], line, sizeof(line)) > 0) pc_trickle_local(pc, line);
  }
}

uint64_t pc_machine_due(PEER_CONNECTION* pc, uint64_t now_ms) {
  PcState state = pc_get_state(pc);
  if (terminal(state) || !pc->started) return NET_TIMER_NEVER;
  uint64_t due = ice_next_due(&pc->agent, state == PcState::Checking);
  if (state == PcState::Connected) {
    int t = dtls_srtp_timeout_ms(&pc->dtls);
    // A negative t means no DTLS timer. At now_ms 1000 with t 400 and ICE due at 1700, the result
    // is 1400.
    if (t >= 0 && now_ms + uint64_t(t) < due) due = now_ms + uint64_t(t);
  } else if (state == PcState::Completed) {
    // Consent can expire without any datagram arriving, so its time must wake the thread too.
    uint64_t consent = ice_consent_due(&pc->agent);
    if (consent < due) due = consent;
  }
  return due;
}

void pc_apply_inbox(PEER_CONNECTION* pc, PC_INBOX_TAKE* take, uint64_t now_ms) {
  if (take->answer) {
    // The answer goes first, so that the lines taken with it meet a remote description already
    // applied.
    pc_machine_answer(pc, take->answer, now_ms);
    free(take->answer);
    // The text belongs to the take; clearing the pointer keeps its owner from freeing it twice.
    take->answer = nullptr;
  }
  for (int i = 0; i < take->count; i++) pc_machine_candidate(pc, take->lines[i], now_ms);
}
