// The browser's RTCP feedback on a completed peer connection: NACKs are
// answered from the video stream's history (as retransmissions when the
// answer kept them, else as the packets themselves), each packet at most once
// per round trip; key picture requests and estimates go to the owner's
// feedback callback. Everything is counted.
#include "runtime/sys_os.h"
#include "webrtc/peer_connection_internal.h"
#include "webrtc/rtp_wire.h"

namespace {

void add(uint64_t* counter, uint64_t n) {
  // Only the peer connection's thread writes; readers load atomically.
  __atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
}

bool feedback_on(const PEER_CONNECTION* pc) { return pc->config.rtcp_feedback != 0; }

bool nack_kept(const PEER_CONNECTION* pc) {
  return feedback_on(pc) && (pc->video_feedback & SDP_FB_NACK) && pc->config.video_history;
}

void ask_owner(PEER_CONNECTION* pc, PcFeedback what, uint64_t value) {
  if (feedback_on(pc) && pc->config.on_feedback && pc_is_running(pc))
    pc->config.on_feedback(what, value, pc->config.user_data);
}

void on_nacks(PEER_CONNECTION* pc, const RTCP_FEEDBACK* fb, uint64_t now_us) {
  if (!nack_kept(pc)) return;
  uint64_t gap_us = uint64_t(pc_resend_gap_ms(pc)) * 1000;
  for (int i = 0; i < fb->nack_count; i++) {
    const RTCP_NACK_ITEM* item = &fb->nacks[i];
    if (item->media_ssrc != pc->config.video_ssrc) continue;
    uint16_t seqs[17];
    int n = rtcp_nack_lost(item, seqs);
    for (int k = 0; k < n; k++) pc_resend(pc, seqs[k], now_us, gap_us);
  }
}

void on_key_requests(PEER_CONNECTION* pc, const RTCP_FEEDBACK* fb) {
  bool ask = false;
  for (int i = 0; i < fb->key_count; i++) {
    const RTCP_KEY_REQUEST* k = &fb->keys[i];
    if (k->media_ssrc != pc->config.video_ssrc || !pc->config.video_codec) continue;
    if (k->seq < 0) {
      add(&pc->fb.plis, 1);
      ask = true;
      continue;
    }
    add(&pc->fb.firs, 1);
    // A FIR repeated with the same number is the same request.
    if (k->seq != pc->last_fir_seq) ask = true;
    pc->last_fir_seq = k->seq;
  }
  // One request per compound is enough.
  if (ask) ask_owner(pc, PcFeedback::KeyFrame, 0);
}

bool remb_about_video(const PEER_CONNECTION* pc, const RTCP_FEEDBACK* fb) {
  if (fb->remb_ssrc_count == 0) return true;
  for (int i = 0; i < fb->remb_ssrc_count; i++)
    if (fb->remb_ssrcs[i] == pc->config.video_ssrc) return true;
  return false;
}

void on_remb(PEER_CONNECTION* pc, const RTCP_FEEDBACK* fb) {
  if (!fb->remb_valid || !pc->config.video_codec || !remb_about_video(pc, fb)) return;
  __atomic_store_n(&pc->fb.remb_bps, int64_t(fb->remb_bps), __ATOMIC_RELAXED);
  if (pc->video_feedback & SDP_FB_REMB) ask_owner(pc, PcFeedback::Estimate, fb->remb_bps);
}

}  // namespace

uint32_t pc_resend_gap_ms(const PEER_CONNECTION* pc) {
  int rtt = __atomic_load_n(&pc->rtt_ms, __ATOMIC_RELAXED);
  if (rtt < 0) return PC_RESEND_GAP_DEFAULT_MS;
  return uint32_t(rtt) < PC_RESEND_GAP_MIN_MS ? PC_RESEND_GAP_MIN_MS : uint32_t(rtt);
}

RtpHistoryTake pc_resend(PEER_CONNECTION* pc, uint16_t seq, uint64_t now_us, uint64_t gap_us) {
  int len = 0;
  RtpHistoryTake t = rtp_history_take(pc->config.video_history, seq, now_us, gap_us, pc->history_copy,
                                      RTP_HISTORY_PACKET, &len);
  if (t == RtpHistoryTake::Missing) add(&pc->fb.misses, 1);
  if (t != RtpHistoryTake::Resend) return t;
  uint8_t* packet = pc->history_copy;
  if (pc->rtx_payload_type > 0) {
    len = rtp_build_rtx(pc->history_copy, len, pc->rtx_payload_type, pc->rtx_seq, pc->config.video_rtx_ssrc,
                        pc->resend_buffer, PC_RESEND_BUFFER - SRTP_TRAILER_ROOM);
    if (len < 0) return RtpHistoryTake::Missing;
    pc->rtx_seq++;
    packet = pc->resend_buffer;
  }
  if (pc_send_rtp(pc, packet, len, PC_RESEND_BUFFER) > 0) add(&pc->fb.retransmitted, 1);
  return t;
}

void pc_handle_feedback(PEER_CONNECTION* pc, const RTCP_FEEDBACK* fb, uint64_t now_us) {
  if (fb->nack_messages) add(&pc->fb.nacks, uint64_t(fb->nack_messages));
  on_nacks(pc, fb, now_us);
  on_key_requests(pc, fb);
  on_remb(pc, fb);
}
