// The peer connection as answerer: it takes a client's offer, gathers every
// candidate, writes velocast's answer (DTLS passive, as when it offers) and
// applies the offer's side: the SSRCs of the chosen sections, the
// fingerprint, the ICE credentials and candidates.
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/peer_connection_internal.h"

// Answering runs in stages. pc_answer_take swaps the config's offer pointers for copies the peer
// connection owns, since gathering may outlast the call that brought them. pc_answer_start begins
// the server queries, and pc_answer_when_gathered is tried again as lookups, datagrams and timers
// come in. While answer_pending is set, the first try that finds gathering over writes the answer,
// applies the offer, hands the answer out and lets pc_machine_remote_applied begin the checks.
int pc_answer_take(PEER_CONNECTION* pc) {
  const SDP_OFFER* offer = pc->config.remote_offer;
  if (!offer) return 0;
  const char* text = pc->config.remote_offer_text ? pc->config.remote_offer_text : "";
  pc->offer_copy = static_cast<SDP_OFFER*>(malloc(sizeof(SDP_OFFER)));
  pc->offer_text_copy = strdup(text);
  pc->config.remote_offer = pc->offer_copy;
  pc->config.remote_offer_text = pc->offer_text_copy;
  if (!pc->offer_copy || !pc->offer_text_copy) {
    log_print(HT_LOG_ERR, "%s, no memory for the offer\r\n", __func__);
    return -1;
  }
  memcpy(pc->offer_copy, offer, sizeof(SDP_OFFER));
  return 0;
}

// Copes with a take that failed halfway, as free accepts null; the cleared fields make a second
// call harmless.
void pc_answer_free(PEER_CONNECTION* pc) {
  free(pc->offer_copy);
  free(pc->offer_text_copy);
  pc->offer_copy = nullptr;
  pc->offer_text_copy = nullptr;
}

namespace {

void apply_offer(PEER_CONNECTION* pc, uint64_t now_ms) {
  const SDP_ANSWER_CHOICE& c = pc->config.answer_choice;
  __atomic_store_n(&pc->remote_video_ssrc, c.remote_video_ssrc, __ATOMIC_RELEASE);
  __atomic_store_n(&pc->remote_audio_ssrc, c.remote_audio_ssrc, __ATOMIC_RELEASE);
  dtls_srtp_set_remote_fingerprint(&pc->dtls, pc->config.remote_offer->fingerprint);
  if (pc->config.rtcp_feedback && pc->config.video_codec != SDP_VIDEO_NONE &&
      pc->config.answer_role == SDP_ANSWER_ROLE_SEND) {
    pc->video_feedback = c.video_feedback;
    // Zero makes pc_resend repeat the stored packet itself instead of building an RTX one.
    pc->rtx_payload_type = (c.video_feedback & SDP_FB_RTX) ? c.video_rtx_pt : 0;
  }
  ice_set_remote_description(&pc->agent, pc->config.remote_offer_text, now_ms);
}

bool write_answer(PEER_CONNECTION* pc) {
  // Borrowed as scratch space: the text must stay untouched until sdp_write_answer has read it.
  char* ice_text = reinterpret_cast<char*>(pc->text_buffer);
  ice_write_text(&pc->agent, ice_text, PC_TEXT_BUFFER);  // every candidate gathered: the client needs no trickle
  SDP_ANSWER_INPUT in;
  memset(&in, 0, sizeof(in));
  in.offer = pc->config.remote_offer;
  in.choice = &pc->config.answer_choice;
  in.role = pc->config.answer_role;
  in.video_ssrc = pc->config.video_ssrc;
  in.video_rtx_ssrc = pc->config.video_rtx_ssrc;
  in.audio_ssrc = pc->config.audio_ssrc;
  in.fingerprint = pc->dtls.fingerprint;
  in.ice_text = ice_text;
  pc->offer_len = sdp_write_answer(&in, pc->offer, PC_OFFER_SIZE);
  if (pc->offer_len >= 0) return true;
  log_print(HT_LOG_ERR, "%s, answer too large\r\n", "pc_make_answer");
  return false;
}

}  // namespace

void pc_answer_start(PEER_CONNECTION* pc, uint64_t now_ms) {
  pc->agent.controlled = true;  // the client offered: it nominates
  // Must be set before the call below, which may already finish when no query is outstanding.
  pc->answer_pending = 1;
  ice_gather_servers(&pc->agent, pc->config.ice_servers, pc->config.ice_server_count, now_ms);
  pc_answer_when_gathered(pc, now_ms);
}

void pc_answer_when_gathered(PEER_CONNECTION* pc, uint64_t now_ms) {
  if (!pc->answer_pending || ice_gathering(&pc->agent) || pc_get_state(pc) != PcState::New) return;
  // Cleared before writing, so neither a failure nor a later event makes a second answer.
  pc->answer_pending = 0;
  if (!write_answer(pc)) {
    pc_set_state(pc, PcState::Failed);
    return;
  }
  apply_offer(pc, now_ms);
  __atomic_store_n(&pc->answer_set, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&pc->offer_made, 1, __ATOMIC_RELEASE);
  // These candidates are in the answer already; pc_machine_trickle starts after them.
  pc->trickled_local = pc->agent.local_count;
  if (pc->on_local_description && pc_is_running(pc)) pc->on_local_description(pc->offer, pc->config.user_data);
  pc_machine_remote_applied(pc, now_ms);
}
