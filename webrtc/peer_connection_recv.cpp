// What a completed peer connection receives from the browser, told apart as
// SRTCP (reports and feedback), DTLS (data channel) or SRTP.
// A close_notify or an RTCP BYE from the browser means it left: closed.
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/peer_connection_internal.h"
#include "webrtc/rtcp_receive.h"
#include "webrtc/rtp_sender.h"
#include "webrtc/rtp_wire.h"

namespace {

// Records that one DTLS datagram may carry; a bound against a looping peer.
constexpr int kMaxRecordsPerDatagram = 16;

// len is the size on the wire: callers pass the datagram's length, not the shorter one left after
// decryption.
void count_received(PEER_CONNECTION* pc, int len) {
  // Only the network thread writes the counters; others read them atomically.
  __atomic_store_n(&pc->rx_packets, __atomic_load_n(&pc->rx_packets, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&pc->rx_bytes, __atomic_load_n(&pc->rx_bytes, __ATOMIC_RELAXED) + uint64_t(len),
                   __ATOMIC_RELAXED);
}

void browser_left(PEER_CONNECTION* pc, const char* sign) {
  log_print(HT_LOG_INFO, "%s, the browser left (%s)\r\n", __func__, sign);
  pc_set_state(pc, PcState::Closed);
}

// The first read passes the datagram in and the later ones pass none, fetching further records of
// the same datagram until a read gives no data or the bound is reached.
void handle_dtls(PEER_CONNECTION* pc, const uint8_t* data, int len) {
  int n = dtls_srtp_read(&pc->dtls, data, len, pc->text_buffer, PC_TEXT_BUFFER);
  if (n > 0 || pc->dtls.peer_closed) count_received(pc, len);
  for (int i = 0; n > 0 && i < kMaxRecordsPerDatagram; i++) {
    // Without a data channel the bytes are dropped here, yet the loop still reads on.
    if (pc->config.data_channel && pc->sctp.write) sctp_incoming_data(&pc->sctp, pc->text_buffer, n);
    n = dtls_srtp_read(&pc->dtls, nullptr, 0, pc->text_buffer, PC_TEXT_BUFFER);
  }
  // Looked at after the loop, so that data read ahead of the close_notify reaches SCTP before the
  // state turns Closed.
  if (pc->dtls.peer_closed) browser_left(pc, "DTLS close_notify");
}

void apply_report_block(PEER_CONNECTION* pc, const RTCP_REPORT_BLOCK* b, uint32_t now_middle) {
  uint32_t* lost = nullptr;
  if (b->ssrc == pc->config.video_ssrc && pc->config.video_codec) lost = &pc->lost_video;
  if (b->ssrc == pc->config.audio_ssrc && pc->config.audio_codec) lost = &pc->lost_audio;
  if (!lost) return;
  // The wire value is signed and goes below zero when duplicates outnumber losses; -3 is stored as
  // 0, since the counter is unsigned.
  __atomic_store_n(lost, b->cumulative_lost > 0 ? uint32_t(b->cumulative_lost) : 0u, __ATOMIC_RELAXED);
  // In units of 1/65536 s: now 0x30000, LSR 0x10000 and DLSR 0x18000 leave 0x8000, which is 500
  // ms. A result of -1 keeps the last good value.
  int rtt = rtcp_rtt_ms(now_middle, b->lsr, b->dlsr);
  if (rtt >= 0) __atomic_store_n(&pc->rtt_ms, rtt, __ATOMIC_RELAXED);
}

void handle_rtcp(PEER_CONNECTION* pc, uint8_t* data, int len) {
  int n = srtp_session_unprotect_rtcp(pc->dtls.inbound_session, data, len);
  if (n <= 0) return;
  count_received(pc, len);
  // Left uninitialised because rtcp_read_compound clears it before anything else.
  RTCP_RECEIVED rx;
  rtcp_read_compound(data, n, &rx);
  // Our sender reports carry rtp_ntp_now_us times.
  uint32_t now_middle = rtcp_ntp_middle(rtp_ntp_now_us());
  for (int i = 0; i < rx.block_count; i++) apply_report_block(pc, &rx.blocks[i], now_middle);
  if (pc->config.rtcp_recv) pc->config.rtcp_recv(data, n, pc->config.user_data);
  pc_handle_feedback(pc, &rx.feedback, sys_os_get_us());
  // Comes last so that reports and feedback in the same compound are applied before the state
  // turns Closed.
  if (rx.bye) browser_left(pc, "RTCP BYE");
}

void handle_rtp(PEER_CONNECTION* pc, uint8_t* data, int len) {
  int n = srtp_session_unprotect_rtp(pc->dtls.inbound_session, data, len);
  // Covers both a failed unprotect and a packet shorter than the fixed RTP header, whose last four
  // bytes are the SSRC read below.
  if (n < 12) return;
  count_received(pc, len);
  uint32_t ssrc = rtp_get_be32(data + 8);
  if (ssrc == 0) return;  // an unset remote SSRC routes nothing
  if (!pc_is_running(pc)) return;
  // A known SSRC without a callback ends here; it does not fall through to other_recv.
  if (ssrc == pc->remote_audio_ssrc) {
    if (pc->config.audio_recv) pc->config.audio_recv(data, n, pc->config.user_data);
  } else if (ssrc == pc->remote_video_ssrc) {
    if (pc->config.video_recv) pc->config.video_recv(data, n, pc->config.user_data);
  } else if (pc->config.other_recv) {
    pc->config.other_recv(data, n, pc->config.user_data);
  }
}

}  // namespace

int pc_classify_datagram(const uint8_t* data, int len) {
  if (!data || len < 8) return PC_DGRAM_DROP;
  uint8_t b1 = data[1];
  // Tested before byte 0: a DTLS record has 254 here, its major version, and so cannot match. A
  // sender report's 200 would read in RTP as the marker bit plus payload type 72, which is why 64
  // to 95 is refused below.
  if ((b1 >= 192 && b1 <= 195) || (b1 >= 200 && b1 <= 210)) return PC_DGRAM_RTCP;
  if (data[0] >= 20 && data[0] <= 64) return PC_DGRAM_DTLS;
  // Strips the marker bit: 224 becomes payload type 96 and passes as RTP.
  uint8_t pt = b1 & 0x7F;
  if (len < 12 || (pt >= 64 && pt <= 95)) return PC_DGRAM_UNKNOWN;
  return PC_DGRAM_RTP;
}

void pc_handle_datagram(PEER_CONNECTION* pc, uint8_t* data, int len) {
  switch (pc_classify_datagram(data, len)) {
    case PC_DGRAM_RTCP:
      handle_rtcp(pc, data, len);
      break;
    case PC_DGRAM_DTLS:
      handle_dtls(pc, data, len);
      break;
    case PC_DGRAM_UNKNOWN:
      log_print(HT_LOG_WARN, "Unknown data\r\n");
      break;
    case PC_DGRAM_RTP:
      handle_rtp(pc, data, len);
      break;
    default:
      break;
  }
}
