// What the media send through a peer connection: SRTP-protected RTP and
// RTCP to the pair in use.
#include "runtime/sys_os.h"
#include "webrtc/peer_connection_internal.h"

// Packets are protected in place, so each buffer needs room beyond its length for what SRTP adds,
// and go out with the new length. The mutex guards the outbound session and is released before the
// ICE send. Bad arguments, pc_can_send saying no or failed protection return -1.
int pc_send_rtp(PEER_CONNECTION* pc, uint8_t* packet, int len, int room) {
  if (!pc || !packet || !pc_can_send(pc)) return -1;
  int n;
  {
    SysLock lock(pc->mutex);
    n = srtp_session_protect_rtp(pc->dtls.outbound_session, packet, len, room);
  }
  if (n < 0) return -1;
  return ice_send(&pc->agent, packet, n);
}

int pc_send_rtcp(PEER_CONNECTION* pc, uint8_t* packet, int len, int room) {
  if (!pc || !packet || !pc_can_send(pc)) return -1;
  int n;
  {
    SysLock lock(pc->mutex);
    n = srtp_session_protect_rtcp(pc->dtls.outbound_session, packet, len, room);
  }
  if (n < 0) return -1;
  return ice_send(&pc->agent, packet, n);
}

int pc_send_rtp_many(PEER_CONNECTION* pc, uint8_t* const* packets, int* lens, int count, int room) {
  if (!pc || !packets || !lens || count <= 0 || !pc_can_send(pc)) return -1;
  {
    SysLock lock(pc->mutex);
    for (int i = 0; i < count; i++) {
      int n = srtp_session_protect_rtp(pc->dtls.outbound_session, packets[i], lens[i], room);
      // One failure stops the batch before anything is sent, with earlier packets already
      // protected.
      if (n < 0) return -1;
      lens[i] = n;
    }
  }
  return ice_send_many(&pc->agent, packets, lens, count);
}
