// A peer connection reduced to what the RTP sender uses: an agent socket
// whose selected pair points at a loopback receiver, and an outbound SRTP
// session with a known key. The receiver unprotects what arrives.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/sys_os.h"
#include "webrtc/peer_connection.h"
#include "webrtc/rtp_sender.h"
#include "webrtc/rtp_wire.h"

typedef std::vector<uint8_t> Bytes;

struct RtpPacket {
  bool rtcp = false;
  int marker = 0;
  int pt = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  Bytes payload;  // RTP payload, or the whole RTCP compound packet
};

class RtpLoopback {
 public:
  RtpLoopback() {
    pc_ = static_cast<PEER_CONNECTION*>(calloc(1, sizeof(PEER_CONNECTION)));
    pc_->mutex = sys_os_create_mutex();
    EXPECT_EQ(0, udp_socket_open(&pc_->agent.sock));
    EXPECT_EQ(0, udp_socket_bind(&pc_->agent.sock, 0));
    udp_socket_set_timeout(&pc_->agent.sock, 1, 0);
    pc_->agent.io = &pc_->agent.sock;  // a port of its own

    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t alen = sizeof(a);
    getsockname(rx_, reinterpret_cast<sockaddr*>(&a), &alen);
    int buf = 4 << 20;
    setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    transport_addr_from_sockaddr(&pc_->agent.pairs[0].remote.addr, &a);
    pc_->agent.pair_count = 1;
    pc_->agent.current_pair = &pc_->agent.pairs[0];

    uint8_t master[SRTP_MASTER_BYTES];
    for (int i = 0; i < SRTP_MASTER_BYTES; i++) master[i] = uint8_t(0x51 + 3 * i);
    EXPECT_EQ(0, srtp_session_create(&pc_->dtls.outbound_session, master, 0, 0));
    EXPECT_EQ(0, srtp_session_create(&in_, master, 0, 1));
    pc_->dtls.srtp_state = DtlsSrtpState::Ready;
    pc_->media_ready = 1;
  }

  ~RtpLoopback() {
    srtp_session_free(&pc_->dtls.outbound_session);
    srtp_session_free(&in_);
    udp_socket_close(&pc_->agent.sock);
    sys_os_destroy_mutex(pc_->mutex);
    free(pc_);
    close(rx_);
  }

  PEER_CONNECTION* pc() { return pc_; }

  // Next datagram, unprotected and parsed; false when none within wait_ms.
  bool receive(RtpPacket* out, int wait_ms = 1000) {
    pollfd p = {rx_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    uint8_t buf[2048];
    ssize_t n = recv(rx_, buf, sizeof(buf), 0);
    if (n < 12) return false;
    int len = int(n);
    out->rtcp = buf[1] >= 200 && buf[1] <= 204;
    len = out->rtcp ? srtp_session_unprotect_rtcp(in_, buf, len) : srtp_session_unprotect_rtp(in_, buf, len);
    EXPECT_GT(len, 0) << "SRTP unprotect failed";
    if (len <= 0) return false;
    if (out->rtcp) {
      out->payload.assign(buf, buf + len);
      out->ssrc = rtp_get_be32(buf + 4);
      return true;
    }
    EXPECT_EQ(0x80, buf[0]);
    out->marker = buf[1] >> 7;
    out->pt = buf[1] & 0x7F;
    out->seq = rtp_get_be16(buf + 2);
    out->ts = rtp_get_be32(buf + 4);
    out->ssrc = rtp_get_be32(buf + 8);
    out->payload.assign(buf + 12, buf + len);
    return true;
  }

  // Next datagram as it came (still protected); false when none in wait_ms.
  bool receive_raw(Bytes* out, int wait_ms = 1000) {
    pollfd p = {rx_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    uint8_t buf[2048];
    ssize_t n = recv(rx_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    out->assign(buf, buf + n);
    return true;
  }

  // Everything that arrives until the line is quiet for wait_ms.
  std::vector<RtpPacket> drain(int wait_ms = 200) {
    std::vector<RtpPacket> all;
    RtpPacket p;
    while (receive(&p, wait_ms)) all.push_back(p);
    return all;
  }

 private:
  PEER_CONNECTION* pc_ = nullptr;
  srtp_t in_ = nullptr;
  int rx_ = -1;
};

// Only the RTP packets of a capture.
inline std::vector<RtpPacket> media_only(const std::vector<RtpPacket>& all) {
  std::vector<RtpPacket> out;
  for (const RtpPacket& p : all)
    if (!p.rtcp) out.push_back(p);
  return out;
}

// Settable clock for the report rule (microseconds since 1900).
inline uint64_t& fake_clock_value() {
  static uint64_t now = 3900000000ull * 1000000ull;
  return now;
}
inline uint64_t fake_clock() { return fake_clock_value(); }

// An Annex B access unit from NAL units of the given sizes (first byte a NAL
// header of the given type, then a counting pattern without zero bytes).
inline Bytes make_au(const std::vector<int>& sizes, const std::vector<int>& types, int start_code = 4) {
  Bytes au;
  for (size_t i = 0; i < sizes.size(); i++) {
    if (start_code == 4) au.push_back(0);
    au.insert(au.end(), {0, 0, 1});
    au.push_back(uint8_t(0x60 | (types[i] & 0x1F)));
    for (int k = 1; k < sizes[i]; k++) au.push_back(uint8_t(1 + (k + int(i)) % 250));
  }
  return au;
}
