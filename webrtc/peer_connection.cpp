// Creation, answer, destruction and state reports of a peer connection.
#include "webrtc/peer_connection.h"

#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/peer_connection_internal.h"

namespace {

// Owns the life of a connection record from allocation to release and guards what several threads
// share in it. pc_create fills the record completely before start_thread hands it to pc_thread;
// pc_set_remote_description later feeds in the answer and moves the state to checking, and
// pc_destroy stops the thread before it frees anything. State, running bits and the ready flags
// are accessed atomically, and state changes go through pc_set_state, which reports them in order.
const char* const kStateNames[] = {"closed", "new", "checking", "connected", "completed", "failed", "disconnected"};

void copy_config(PEER_CONNECTION* pc, const PC_CONFIG* config) {
  pc->config = *config;
  if (pc->config.ice_server_count < 0) pc->config.ice_server_count = 0;
  if (pc->config.ice_server_count > PC_MAX_ICE_SERVERS) pc->config.ice_server_count = PC_MAX_ICE_SERVERS;
  // Terminates the unused entries as well, so later string reads stay inside their fields whatever
  // the count.
  for (int i = 0; i < PC_MAX_ICE_SERVERS; i++) {
    ICE_SERVER* s = &pc->config.ice_servers[i];
    s->url[sizeof(s->url) - 1] = '\0';
    s->username[sizeof(s->username) - 1] = '\0';
    s->credential[sizeof(s->credential) - 1] = '\0';
  }
  if (!pc->config.running_flag) {
    pc->config.running_flag = &pc->own_running;
    pc->config.running_mask = 1;
  }
  // Reached with mask 0 only for an owner's flag, as the fallback above has set 1.
  if (pc->config.running_mask == 0) pc->config.running_mask = 0xFFFFFFFFu;
  if (!pc->config.thread_marker) pc->config.thread_marker = &pc->own_marker;
}

void set_running(PEER_CONNECTION* pc) {
  __atomic_fetch_or(pc->config.running_flag, pc->config.running_mask, __ATOMIC_ACQ_REL);
}

void clear_running(PEER_CONNECTION* pc) {
  __atomic_fetch_and(pc->config.running_flag, ~pc->config.running_mask, __ATOMIC_ACQ_REL);
}

// The thread must have ended or never started, since its sockets, keys and mutexes go away here.
void release(PEER_CONNECTION* pc) {
  ice_agent_close(&pc->agent);
  dtls_srtp_free(&pc->dtls);
  sys_os_destroy_mutex(pc->mutex);
  sys_os_destroy_mutex(pc->state_mutex);
  free(pc);
}

// Starts the thread; the marker holds a provisional id until the real one is
// known so that a thread that ends at once is never waited for in vain.
int start_thread(PEER_CONNECTION* pc) {
  volatile uint32_t* marker = pc->config.thread_marker;
  __atomic_store_n(marker, 0xFFFFFFFFu, __ATOMIC_RELEASE);
  // Set before the thread exists; otherwise it could find its bit clear and stop at once.
  set_running(pc);
  uint32_t id = sys_os_create_thread(pc_thread, pc);
  if (id == 0) {
    clear_running(pc);
    __atomic_store_n(marker, 0u, __ATOMIC_RELEASE);
    return -1;
  }
  uint32_t provisional = 0xFFFFFFFFu;
  // Stores the id only while the marker is still provisional. If the thread has already ended and
  // written 0, that 0 stays, and pc_destroy does not wait for a thread that is gone.
  __atomic_compare_exchange_n(marker, &provisional, id, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return 0;
}

}  // namespace

const char* pc_state_name(int state) {
  if (state < 0 || state >= int(sizeof(kStateNames) / sizeof(kStateNames[0]))) return "unknown";
  return kStateNames[state];
}

int pc_get_state(const PEER_CONNECTION* pc) { return pc ? __atomic_load_n(&pc->state, __ATOMIC_ACQUIRE) : 0; }

const char* pc_local_description(const PEER_CONNECTION* pc) {
  // The acquire load comes before the text is handed out, so a reader that sees the flag also sees
  // what was written before it was set.
  if (!pc || !__atomic_load_n(&pc->offer_made, __ATOMIC_ACQUIRE)) return nullptr;
  return pc->offer;
}

int pc_can_send(const PEER_CONNECTION* pc) {
  return pc && __atomic_load_n(&pc->media_ready, __ATOMIC_ACQUIRE) != 0;
}

void pc_set_state(PEER_CONNECTION* pc, int state) {
  SysLock lock(pc->state_mutex);
  if (__atomic_load_n(&pc->state, __ATOMIC_ACQUIRE) == state) return;
  __atomic_store_n(&pc->state, state, __ATOMIC_RELEASE);
  // Called with state_mutex held, which keeps reports from overtaking each other. The callback
  // must not wait for another thread that may itself be changing the state.
  if (pc->on_state) pc->on_state(state, pc->config.user_data);
}

int pc_is_running(const PEER_CONNECTION* pc) {
  return (__atomic_load_n(pc->config.running_flag, __ATOMIC_ACQUIRE) & pc->config.running_mask) != 0;
}

PEER_CONNECTION* pc_create(const PC_CONFIG* config, pc_local_description_fn on_local_description,
                           pc_state_fn on_state) {
  if (!config) return nullptr;
  auto* pc = static_cast<PEER_CONNECTION*>(calloc(1, sizeof(PEER_CONNECTION)));
  if (!pc) {
    log_print(HT_LOG_ERR, "%s, malloc PEER_CONNECTION fail\r\n", "pc_create");
    return nullptr;
  }
  pc->created_us = sys_os_get_us();
  copy_config(pc, config);
  // calloc left 0 here, which is a valid descriptor; -1 keeps release from closing a foreign one.
  pc->agent.sock.fd = -1;
  pc->recv_len = -1;
  if (dtls_srtp_init(&pc->dtls, pc) != 0) {
    free(pc);  // dtls_srtp_init freed its own parts
    return nullptr;
  }
  pc->mutex = sys_os_create_mutex();
  pc->state_mutex = sys_os_create_mutex();
  if (!pc->mutex || !pc->state_mutex) {
    log_print(HT_LOG_ERR, "%s, create mutex fail\r\n", "pc_create");
    release(pc);
    return nullptr;
  }
  dtls_srtp_set_io(&pc->dtls, pc_dtls_send, pc_dtls_recv, pc);
  pc->sctp.on_message = config->sctp_message;
  pc->sctp.on_open = config->sctp_open;
  pc->on_local_description = on_local_description;
  pc->on_state = on_state;
  pc->offer_made = 0;
  // Reported on the caller's thread before pc_create returns, so the callback cannot rely on the
  // returned pointer yet. It has been reported even if the thread then fails to start.
  pc_set_state(pc, PC_STATE_NEW);
  if (start_thread(pc) != 0) {
    log_print(HT_LOG_ERR, "%s, create thread fail\r\n", "pc_create");
    release(pc);
    return nullptr;
  }
  return pc;
}

int pc_set_remote_description(PEER_CONNECTION* pc, const char* answer) {
  if (!pc || !answer) return -1;
  // The agent belongs to the thread once checking starts: one answer only.
  if (!__atomic_load_n(&pc->offer_made, __ATOMIC_ACQUIRE) || pc_get_state(pc) != PC_STATE_NEW ||
      __atomic_exchange_n(&pc->answer_set, 1, __ATOMIC_ACQ_REL)) {
    // answer_set is exchanged last in the condition, so an answer that came too early does not use
    // up the one chance.
    log_print(HT_LOG_WARN, "%s, answer ignored in state %s\r\n", "pc_set_remote_description",
              pc_state_name(pc_get_state(pc)));
    return -1;
  }
  SDP_ANSWER_INFO info;
  sdp_read_answer(answer, int(strlen(answer)), &info);
  pc->remote_video_ssrc = info.remote_video_ssrc;
  pc->remote_audio_ssrc = info.remote_audio_ssrc;
  dtls_srtp_set_remote_fingerprint(&pc->dtls, info.remote_fingerprint);
  ice_set_remote_description(&pc->agent, answer);
  // Comes last: from checking on the thread works with the agent, so SSRCs, fingerprint and
  // candidates have to be in place.
  pc_set_state(pc, PC_STATE_CHECKING);
  return 0;
}

void pc_destroy(PEER_CONNECTION* pc) {
  if (!pc) return;
  clear_running(pc);
  // Must not run on the connection's own thread, which would wait for its own end. Media threads
  // have to be done with pc as well, because release destroys the mutex they send under.
  sys_os_wait_thread_exit(pc->config.thread_marker);
  release(pc);
}
