// Creation, answer, destruction and state reports of a peer connection.
#include "webrtc/peer_connection.h"

#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/peer_connection_internal.h"

namespace {

constexpr uint32_t kDestroyPollMs = 10;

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

int start_thread(PEER_CONNECTION* pc) {
  uint32_t id = sys_os_create_thread(pc_thread, pc);
  if (id == 0) return -1;
  pc->thread_id = id;
  return 0;
}

bool thread_ended(const PEER_CONNECTION* pc) {
  return (__atomic_load_n(&pc->lifecycle, __ATOMIC_ACQUIRE) & PC_LIFE_THREAD_ENDED) != 0;
}

bool wait_thread_end(const PEER_CONNECTION* pc, int wait_ms) {
  uint64_t deadline = sys_os_get_us() + uint64_t(wait_ms) * 1000;
  while (!thread_ended(pc)) {
    if (sys_os_get_us() >= deadline) return false;
    sys_os_sleep_ms(kDestroyPollMs);
  }
  return true;
}

pc_candidate_fn g_trickle_sink = nullptr;

// What of the offered feedback the browser kept; read by the thread once
// checking (reported after this) has begun.
void apply_feedback(PEER_CONNECTION* pc, const SDP_ANSWER_INFO* info) {
  if (!pc->config.rtcp_feedback || pc->config.video_codec == SDP_VIDEO_NONE) return;
  if (info->video_payload_type != pc->config.video_payload_type) return;
  pc->video_feedback = info->video_feedback;
  pc->rtx_payload_type = (info->video_feedback & SDP_FB_RTX) ? info->video_rtx_payload_type : 0;
  log_print(HT_LOG_DBG, "%s, feedback kept: nack %d pli %d fir %d remb %d rtx %d\r\n", __func__,
            (pc->video_feedback & SDP_FB_NACK) != 0, (pc->video_feedback & SDP_FB_PLI) != 0,
            (pc->video_feedback & SDP_FB_FIR) != 0, (pc->video_feedback & SDP_FB_REMB) != 0, pc->rtx_payload_type);
}

}  // namespace

void pc_set_trickle_sink(pc_candidate_fn fn) { __atomic_store_n(&g_trickle_sink, fn, __ATOMIC_RELEASE); }

void pc_trickle_local(const char* candidate, void* user) {
  auto* pc = static_cast<PEER_CONNECTION*>(user);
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
  stats->send_errors = offered ? __atomic_load_n(&pc->agent.sock.send_errors, __ATOMIC_RELAXED) : 0;
}

void pc_get_remote_ssrcs(const PEER_CONNECTION* pc, uint32_t* audio, uint32_t* video) {
  if (audio) *audio = pc ? __atomic_load_n(&pc->remote_audio_ssrc, __ATOMIC_ACQUIRE) : 0;
  if (video) *video = pc ? __atomic_load_n(&pc->remote_video_ssrc, __ATOMIC_ACQUIRE) : 0;
}

const char* pc_local_description(const PEER_CONNECTION* pc) {
  if (!pc || !__atomic_load_n(&pc->offer_made, __ATOMIC_ACQUIRE)) return nullptr;
  return pc->offer;
}

int pc_can_send(const PEER_CONNECTION* pc) {
  return pc && __atomic_load_n(&pc->media_ready, __ATOMIC_ACQUIRE) != 0;
}

void pc_set_state(PEER_CONNECTION* pc, PcState state) {
  SysLock lock(pc->state_mutex);
  if (pc_get_state(pc) == state) return;
  __atomic_store_n(&pc->state, int(state), __ATOMIC_RELEASE);
  if (pc->on_state && pc_is_running(pc)) pc->on_state(state, pc->config.user_data);
}

int pc_is_running(const PEER_CONNECTION* pc) { return __atomic_load_n(&pc->running, __ATOMIC_ACQUIRE) != 0; }

void pc_release(PEER_CONNECTION* pc) {
  ice_agent_close(&pc->agent);
  dtls_srtp_free(&pc->dtls);
  sys_os_destroy_mutex(pc->mutex);
  sys_os_destroy_mutex(pc->state_mutex);
  sys_os_destroy_mutex(pc->trickle_mutex);
  sys_os_destroy_mutex(pc->gather_mutex);
  free(pc);
}

PEER_CONNECTION* pc_create(const PC_CONFIG* config, pc_local_description_fn on_local_description,
                           pc_state_fn on_state) {
  if (!config) return nullptr;
  auto* pc = static_cast<PEER_CONNECTION*>(calloc(1, sizeof(PEER_CONNECTION)));
  if (!pc) {
    log_print(HT_LOG_ERR, "%s, malloc PEER_CONNECTION fail\r\n", __func__);
    return nullptr;
  }
  pc->created_us = sys_os_get_us();
  copy_config(pc, config);
  pc->agent.sock.fd = -1;
  pc->recv_len = -1;
  pc->rtt_ms = -1;
  pc->last_fir_seq = -1;
  pc->fb.remb_bps = -1;
  if (dtls_srtp_init(&pc->dtls, pc) != 0) {
    free(pc);  // dtls_srtp_init freed its own parts
    return nullptr;
  }
  pc->mutex = sys_os_create_mutex();
  pc->state_mutex = sys_os_create_mutex();
  pc->trickle_mutex = sys_os_create_mutex();
  pc->gather_mutex = sys_os_create_mutex();
  if (!pc->mutex || !pc->state_mutex || !pc->trickle_mutex || !pc->gather_mutex) {
    log_print(HT_LOG_ERR, "%s, create mutex fail\r\n", __func__);
    pc_release(pc);
    return nullptr;
  }
  dtls_srtp_set_io(&pc->dtls, pc_dtls_send, pc_dtls_recv, pc);
  pc->sctp.on_message = config->sctp_message;
  pc->sctp.on_open = config->sctp_open;
  pc->on_local_description = on_local_description;
  pc->on_state = on_state;
  pc->offer_made = 0;
  __atomic_store_n(&pc->running, 1, __ATOMIC_RELEASE);
  pc_set_state(pc, PcState::New);
  if (start_thread(pc) != 0) {
    log_print(HT_LOG_ERR, "%s, create thread fail\r\n", __func__);
    pc_release(pc);
    return nullptr;
  }
  return pc;
}

int pc_set_remote_description(PEER_CONNECTION* pc, const char* answer) {
  if (!pc || !answer) return -1;
  // The agent belongs to the thread once checking starts: one answer only.
  if (!__atomic_load_n(&pc->offer_made, __ATOMIC_ACQUIRE) || pc_get_state(pc) != PcState::New ||
      __atomic_exchange_n(&pc->answer_set, 1, __ATOMIC_ACQ_REL)) {
    log_print(HT_LOG_WARN, "%s, answer ignored in state %s\r\n", __func__, pc_state_name(pc_get_state(pc)));
    return -1;
  }
  // The thread may still be adding server candidates to the agent.
  SysLock gathering(pc->gather_mutex);
  SDP_ANSWER_INFO info;
  sdp_read_answer(answer, int(strlen(answer)), &info);
  __atomic_store_n(&pc->remote_video_ssrc, info.remote_video_ssrc, __ATOMIC_RELEASE);
  __atomic_store_n(&pc->remote_audio_ssrc, info.remote_audio_ssrc, __ATOMIC_RELEASE);
  dtls_srtp_set_remote_fingerprint(&pc->dtls, info.remote_fingerprint);
  apply_feedback(pc, &info);
  ice_set_remote_description(&pc->agent, answer);
  pc_set_state(pc, PcState::Checking);
  return 0;
}

int pc_add_remote_candidate(PEER_CONNECTION* pc, const char* candidate) {
  if (!pc || !candidate || !candidate[0]) return -1;
  size_t len = strnlen(candidate, PC_CANDIDATE_TEXT);
  if (len >= PC_CANDIDATE_TEXT) return -1;
  SysLock lock(pc->trickle_mutex);
  if (pc->trickle_taken >= PC_TRICKLE_SLOTS) return -1;
  memcpy(pc->trickle[pc->trickle_queued], candidate, len + 1);
  pc->trickle_queued++;
  pc->trickle_taken++;
  return 0;
}

void pc_apply_trickled(PEER_CONNECTION* pc) {
  char lines[PC_TRICKLE_SLOTS][PC_CANDIDATE_TEXT];
  int count;
  {
    SysLock lock(pc->trickle_mutex);
    count = pc->trickle_queued;
    if (count == 0) return;
    memcpy(lines, pc->trickle, sizeof(lines[0]) * (size_t)count);
    pc->trickle_queued = 0;
  }
  // Outside the lock: a name may take a while to look up.
  for (int i = 0; i < count && pc_is_running(pc); i++) {
    if (ice_add_remote_candidate(&pc->agent, lines[i]) < 0)
      log_print(HT_LOG_DBG, "%s, trickled candidate not taken: %s\r\n", __func__, lines[i]);
  }
}

void pc_destroy(PEER_CONNECTION* pc) {
  if (!pc) return;
  __atomic_store_n(&pc->running, 0, __ATOMIC_RELEASE);
  if (!wait_thread_end(pc, PC_DESTROY_WAIT_MS)) {
    int before = __atomic_fetch_or(&pc->lifecycle, PC_LIFE_ORPHANED, __ATOMIC_ACQ_REL);
    if (!(before & PC_LIFE_THREAD_ENDED)) {
      log_print(HT_LOG_WARN, "%s, thread %u still busy after %d ms; it frees the peer connection when it ends\r\n",
                __func__, pc->thread_id, PC_DESTROY_WAIT_MS);
      return;
    }
    // It ended just now: ours to free after all.
  }
  pc_release(pc);
}
