// link: webrtc runtime
// The receive step's handling of one datagram from the browser:
// classification, SRTCP and SRTP unprotect, routing by SSRC. With the first
// byte odd the rest is protected first with the browser's key, so that the
// routing behind the authentication is reached too. The RTCP reader also
// sees the raw bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/peer_connection.h"
#include "webrtc/peer_connection_internal.h"
#include "webrtc/rtcp_receive.h"

namespace {

size_t g_seen = 0;

void on_rtp(uint8_t* packet, int len, void*) {
  if (len < 12 || len > PC_RECV_BUFFER) __builtin_trap();
  g_seen += packet[len - 1];
}

struct Peer {
  PEER_CONNECTION* pc;
  srtp_t browser_out = nullptr;
  Peer() {
    log_set_level(HT_LOG_FATAL);
    pc = static_cast<PEER_CONNECTION*>(calloc(1, sizeof(PEER_CONNECTION)));
    pc->config.audio_recv = on_rtp;
    pc->config.video_recv = on_rtp;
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
  return 0;
}
