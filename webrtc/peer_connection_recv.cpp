// Receive step of a completed peer connection: one datagram from the
// browser, told apart as SRTCP, DTLS (data channel) or SRTP, then consent.
#include "runtime/sys_log.h"
#include "webrtc/peer_connection_internal.h"

namespace {

// Records that one DTLS datagram may carry; a bound against a looping peer.
constexpr int kMaxRecordsPerDatagram = 16;

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void handle_dtls(PEER_CONNECTION* pc, const uint8_t* data, int len) {
  int n = dtls_srtp_read(&pc->dtls, data, len, pc->text_buffer, PC_TEXT_BUFFER);
  for (int i = 0; n > 0 && i < kMaxRecordsPerDatagram; i++) {
    if (pc->config.data_channel && pc->sctp.write) sctp_incoming_data(&pc->sctp, pc->text_buffer, n);
    n = dtls_srtp_read(&pc->dtls, nullptr, 0, pc->text_buffer, PC_TEXT_BUFFER);
  }
}

void handle_rtp(PEER_CONNECTION* pc, uint8_t* data, int len) {
  int n = srtp_session_unprotect_rtp(pc->dtls.inbound_session, data, len);
  if (n < 12) return;
  uint32_t ssrc = read_be32(data + 8);
  if (ssrc == 0) return;  // an unset remote SSRC routes nothing
  if (ssrc == pc->remote_audio_ssrc) {
    if (pc->config.audio_recv) pc->config.audio_recv(data, n, pc->config.user_data);
  } else if (ssrc == pc->remote_video_ssrc) {
    if (pc->config.video_recv) pc->config.video_recv(data, n, pc->config.user_data);
  }
}

}  // namespace

int pc_classify_datagram(const uint8_t* data, int len) {
  if (!data || len < 8) return PC_DGRAM_DROP;
  uint8_t b1 = data[1];
  if ((b1 >= 192 && b1 <= 195) || (b1 >= 200 && b1 <= 210)) return PC_DGRAM_RTCP;
  if (data[0] >= 20 && data[0] <= 64) return PC_DGRAM_DTLS;
  uint8_t pt = b1 & 0x7F;
  if (len < 12 || (pt >= 64 && pt <= 95)) return PC_DGRAM_UNKNOWN;
  return PC_DGRAM_RTP;
}

void pc_handle_datagram(PEER_CONNECTION* pc, uint8_t* data, int len) {
  switch (pc_classify_datagram(data, len)) {
    case PC_DGRAM_RTCP:
      // Receiver reports are not used further.
      srtp_session_unprotect_rtcp(pc->dtls.inbound_session, data, len);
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

void pc_receive_step(PEER_CONNECTION* pc) {
  int n = ice_recv(&pc->agent, pc->recv_buffer, PC_RECV_BUFFER);
  pc->recv_len = n > 0 ? n : -1;
  if (n > 0) pc_handle_datagram(pc, pc->recv_buffer, n);
  if (ice_consent_expired(&pc->agent)) pc_set_state(pc, PC_STATE_DISCONNECTED);
}
