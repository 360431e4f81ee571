// The peer connection's thread: offer, ICE checks, DTLS handshake, then the
// receive step, by state.
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/peer_connection_internal.h"

namespace {

void make_offer(PEER_CONNECTION* pc) {
  ice_agent_reset(&pc->agent);
  pc->agent.run_flag = &pc->running;
  if (pc->dtls.srtp_state == DtlsSrtpState::Ready) dtls_srtp_reset(&pc->dtls);
  pc->sctp.open = 0;
  char* ice_text = reinterpret_cast<char*>(pc->text_buffer);
  // The offer carries the host candidate and goes at once; what the ICE
  // servers give is trickled after it, and an answer waits for that.
  SysLock gathering(pc->gather_mutex);
  ice_gather_host(&pc->agent, ice_text, PC_TEXT_BUFFER);
  if (!pc_is_running(pc)) return;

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
  if (pc->offer_len < 0) {
    log_print(HT_LOG_ERR, "%s, offer too large\r\n", __func__);
    pc_set_state(pc, PcState::Failed);
    return;
  }
  __atomic_store_n(&pc->offer_made, 1, __ATOMIC_RELEASE);
  if (pc->on_local_description && pc_is_running(pc)) pc->on_local_description(pc->offer, pc->config.user_data);
  ice_gather_servers(&pc->agent, pc->config.ice_servers, pc->config.ice_server_count, pc_trickle_local, pc);
  if (pc_is_running(pc)) ice_open_host_socket(&pc->agent);
}

void check_step(PEER_CONNECTION* pc) {
  pc_apply_trickled(pc);
  IceCheckResult r = ice_check_step(&pc->agent);
  if (r == IceCheckResult::Connected) {
    pc_set_state(pc, PcState::Connected);
  } else if (r == IceCheckResult::Failed) {
    pc_set_state(pc, PcState::Failed);
  }
}

void handshake_step(PEER_CONNECTION* pc) {
  if (!pc->handshake_ready) {
    const TRANSPORT_ADDR* remote = ice_remote_addr(&pc->agent);
    if (!remote) {
      pc_set_state(pc, PcState::Failed);
      return;
    }
    // The cookie binds to the browser's transport address.
    dtls_srtp_set_peer_address(&pc->dtls, transport_addr_key32(remote), remote->port);
    pc->handshake_ready = 1;
  }
  uint64_t start = sys_os_get_us();
  pc->agent.follow_peer = true;
  int ret = dtls_srtp_handshake(&pc->dtls);
  pc->agent.follow_peer = false;
  // The receive step waits this long for a datagram; short, so that a
  // destroy (the session's release) is not kept waiting.
  udp_socket_set_timeout(&pc->agent.sock, 0, 200000);
  if (ret != 0) {
    if (!pc_is_running(pc)) return;
    __atomic_add_fetch(&pc->dtls_failures, 1, __ATOMIC_RELAXED);
    log_print(HT_LOG_ERR, "dtls srtp handshake failed\r\n");
    return;
  }
  // Media goes where the browser's data comes from, on any pair it checked.
  pc->agent.follow_peer = true;
  uint64_t now = sys_os_get_us();
  __atomic_store_n(&pc->handshake_us, now - start, __ATOMIC_RELAXED);
  log_print(HT_LOG_DBG, "DTLS-SRTP handshake done\r\n");
  if (pc->config.data_channel) {
    log_print(HT_LOG_INFO, "SCTP create socket\r\n");
    sctp_setup(&pc->sctp, &pc->dtls, pc->config.user_data);
  }
  __atomic_store_n(&pc->media_ready, 1, __ATOMIC_RELEASE);
  pc->completed_us = now;
  pc_set_state(pc, PcState::Completed);
}

// Last act of the thread: after marking the end it touches the record only
// when pc_destroy has handed it over.
void end_thread(PEER_CONNECTION* pc) {
  int before = __atomic_fetch_or(&pc->lifecycle, PC_LIFE_THREAD_ENDED, __ATOMIC_ACQ_REL);
  if (before & PC_LIFE_ORPHANED) pc_release(pc);
}

}  // namespace

void* pc_thread(void* arg) {
  auto* pc = static_cast<PEER_CONNECTION*>(arg);
  while (pc_is_running(pc)) {
    pc->recv_len = -1;
    switch (pc_get_state(pc)) {
      case PcState::New:
        if (pc->offer_made) break;
        if (pc->config.remote_offer) pc_make_answer(pc);
        else make_offer(pc);
        break;
      case PcState::Checking:
        check_step(pc);
        break;
      case PcState::Connected:
        handshake_step(pc);
        break;
      case PcState::Completed:
        pc_receive_step(pc);
        break;
      default:
        break;
    }
    sys_os_sleep_ms(1);
  }
  end_thread(pc);
  return nullptr;
}
