// Datagram I/O of a peer connection over its ICE agent's socket: the DTLS
// handshake's callbacks and the media threads' SRTP sends.
#include "runtime/sys_os.h"
#include "webrtc/peer_connection_internal.h"

namespace {

// ice_recv calls per DTLS read; each waits at most a second.
constexpr int kMaxRecvCalls = 200;
constexpr uint32_t kMaxWaitMs = 1000;

// A datagram the socket refused is lost like one on the network: the
// media goes on.
int sent_or_dropped(int n) { return n == UDP_SEND_DROPPED ? 0 : n; }

}  // namespace

int pc_dtls_send(void* user, const uint8_t* data, int len) {
  auto* pc = static_cast<PEER_CONNECTION*>(user);
  return ice_send(&pc->agent, data, len);
}

int pc_dtls_recv(void* user, uint8_t* buf, int size, uint32_t timeout_ms) {
  auto* pc = static_cast<PEER_CONNECTION*>(user);
  uint64_t deadline = sys_os_get_us() / 1000 + timeout_ms;
  for (int i = 0; i < kMaxRecvCalls; i++) {
    if (!pc_is_running(pc)) return -1;  // being destroyed: end the handshake
    uint64_t now = sys_os_get_us() / 1000;
    if (now >= deadline) return 0;
    uint64_t wait = deadline - now;
    if (wait > kMaxWaitMs) wait = kMaxWaitMs;
    udp_socket_set_timeout(&pc->agent.sock, int(wait / 1000), int((wait % 1000) * 1000));
    int n = ice_recv(&pc->agent, buf, size);
    // The browser's hello may come on another pair it checked, and its next
    // one on ours: the cookie stays bound to the address it was first bound
    // to (ICE has checked every pair), so one verification serves them all.
    // A second verification request would end the browser's handshake.
    pc->agent.pair_switched = false;
    if (n > 0) return n;
  }
  return 0;
}

int pc_send_rtp(PEER_CONNECTION* pc, uint8_t* packet, int len, int room) {
  if (!pc || !packet || !pc_can_send(pc)) return -1;
  int n;
  {
    SysLock lock(pc->mutex);
    n = srtp_session_protect_rtp(pc->dtls.outbound_session, packet, len, room);
  }
  if (n < 0) return -1;
  return sent_or_dropped(ice_send(&pc->agent, packet, n));
}

int pc_send_rtcp(PEER_CONNECTION* pc, uint8_t* packet, int len, int room) {
  if (!pc || !packet || !pc_can_send(pc)) return -1;
  int n;
  {
    SysLock lock(pc->mutex);
    n = srtp_session_protect_rtcp(pc->dtls.outbound_session, packet, len, room);
  }
  if (n < 0) return -1;
  return sent_or_dropped(ice_send(&pc->agent, packet, n));
}

int pc_send_rtp_many(PEER_CONNECTION* pc, uint8_t* const* packets, int* lens, int count, int room) {
  if (!pc || !packets || !lens || count <= 0 || !pc_can_send(pc)) return -1;
  {
    SysLock lock(pc->mutex);
    for (int i = 0; i < count; i++) {
      int n = srtp_session_protect_rtp(pc->dtls.outbound_session, packets[i], lens[i], room);
      if (n < 0) return -1;
      lens[i] = n;
    }
  }
  return ice_send_many(&pc->agent, packets, lens, count);
}
