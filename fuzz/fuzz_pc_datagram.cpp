// link: webrtc runtime
// The receive step's handling of one datagram from the browser:
// classification, SRTCP and SRTP unprotect, routing by SSRC. With the first
// byte odd the rest is protected first with the browser's key, so that the
// routing behind the authentication is reached too. The RTCP reader also
// sees the raw bytes, and what it reads of feedback is acted on: NACKs look
// up a history of sent packets and build retransmissions, key picture
// requests and estimates reach the owner's callback.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/peer_connection.h"
#include "webrtc/peer_connection_internal.h"
#include "webrtc/rtcp_receive.h"
#include "webrtc/rtp_history.h"
#include "webrtc/rtp_wire.h"

namespace {

size_t g_seen = 0;

void on_rtp(uint8_t* packet, int len, void*) {
  if (len < 12 || len > PC_RECV_BUFFER) __builtin_trap();
  g_seen += packet[len - 1];
}

void on_feedback(PcFeedback what, uint64_t value, void*) {
  if (what != PcFeedback::KeyFrame && what != PcFeedback::Estimate) __builtin_trap();
  if (what == PcFeedback::Estimate && value > (1ull << 53)) __builtin_trap();
  g_seen += value;
}

constexpr uint32_t kVideoSsrc = 0x01020304;

struct Peer {
  PEER_CONNECTION* pc;
  srtp_t browser_out = nullptr;
  Peer() {
    log_set_level(HT_LOG_FATAL);
    pc = static_cast<PEER_CONNECTION*>(calloc(1, sizeof(PEER_CONNECTION)));
    pc->config.audio_recv = on_rtp;
    pc->config.video_recv = on_rtp;
    // Feedback on and kept, a history of sent video packets (every slot
    // filled, some of them short).
    pc->config.rtcp_feedback = 1;
    pc->config.video_codec = SDP_VIDEO_H264;
    pc->config.video_ssrc = kVideoSsrc;
    pc->config.video_rtx_ssrc = 0x0A0B0C0D;
    pc->config.on_feedback = on_feedback;
    pc->config.video_history = rtp_history_create();
    pc->video_feedback = SDP_FB_NACK | SDP_FB_PLI | SDP_FB_FIR | SDP_FB_REMB | SDP_FB_RTX;
    pc->rtx_payload_type = 97;
    pc->last_fir_seq = -1;
    pc->rtt_ms = -1;
    pc->running = 1;
    uint8_t sent[RTP_HISTORY_PACKET];
    memset(sent, 0x77, sizeof(sent));
    for (int seq = 0; seq < RTP_HISTORY_SLOTS; seq++) {
      rtp_write_header(sent, 0, 96, uint16_t(seq), 1000, kVideoSsrc);
      rtp_history_put(pc->config.video_history, sent, 12 + (seq * 37) % (RTP_HISTORY_PACKET - 11), 1);
    }
    uint8_t master[SRTP_MASTER_BYTES];
    for (int i = 0; i < SRTP_MASTER_BYTES; i++) master[i] = uint8_t(i * 5 + 1);
    srtp_session_create(&pc->dtls.inbound_session, master, 0, 1);
    srtp_session_create(&browser_out, master, 0, 0);
  }
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer peer;
  if (size < 1 || size > PC_RECV_BUFFER) return 0;
  uint8_t buf[PC_RECV_BUFFER + SRTP_TRAILER_ROOM];
  int len = int(size - 1);
  memcpy(buf, data + 1, size_t(len));
  if (len >= 12) {
    // The SSRCs of the answer: one routed as audio, one as video.
    peer.pc->remote_audio_ssrc = be32(buf + 8);
    peer.pc->remote_video_ssrc = be32(buf + 8) ^ (data[0] & 2 ? 0 : 1);
  }
  if (data[0] & 1) {
    int kind = pc_classify_datagram(buf, len);
    int n = -1;
    if (kind == PC_DGRAM_RTP) n = srtp_session_protect_rtp(peer.browser_out, buf, len, int(sizeof(buf)));
    if (kind == PC_DGRAM_RTCP) n = srtp_session_protect_rtcp(peer.browser_out, buf, len, int(sizeof(buf)));
    if (n > 0 && n <= PC_RECV_BUFFER) len = n;
  }
  pc_handle_datagram(peer.pc, buf, len);
  RTCP_RECEIVED rx;
  rtcp_read_compound(data, int(size), &rx);
  if (rx.block_count < 0 || rx.block_count > RTCP_MAX_REPORT_BLOCKS) __builtin_trap();
  const RTCP_FEEDBACK& fb = rx.feedback;
  if (fb.nack_count < 0 || fb.nack_count > RTCP_MAX_NACK_ITEMS || fb.key_count < 0 ||
      fb.key_count > RTCP_MAX_KEY_REQUESTS || fb.remb_ssrc_count < 0 || fb.remb_ssrc_count > RTCP_MAX_REMB_SSRCS)
    __builtin_trap();
  // Resends never go out here (no keys): each asked packet is a resend
  // tried, a miss or one too soon. The last byte picks plain or RTX.
  peer.pc->rtx_payload_type = (data[size - 1] & 1) ? 0 : 97;
  // A clock that steps back and forth within the history's age: resends
  // come out, and some are too soon after the last.
  static uint64_t step = 0;
  uint64_t now = 2 + (step++ % 5) * 150000;
  uint64_t misses = peer.pc->fb.misses;
  pc_handle_feedback(peer.pc, &fb, now);
  if (peer.pc->fb.misses < misses) __builtin_trap();
  return 0;
}
