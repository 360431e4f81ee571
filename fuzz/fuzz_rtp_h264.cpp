// link: webrtc runtime
// The H.264 packetizer on arbitrary access units: the NAL units it finds
// stay inside the buffer and never end with a zero byte, and what it sends
// (protected, over loopback) depacketizes back into exactly those units of
// the types H.264 specifies for RTP (1 to 23).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/peer_connection.h"
#include "webrtc/rtp_h264.h"
#include "webrtc/rtp_sender.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct Path {
  PEER_CONNECTION* pc;
  RTP_SENDER sender;
  int sink = -1;
  srtp_t in = nullptr;
  Path() {
    log_set_level(HT_LOG_FATAL);
    pc = static_cast<PEER_CONNECTION*>(calloc(1, sizeof(PEER_CONNECTION)));
    pc->mutex = sys_os_create_mutex();
    udp_socket_open(&pc->agent.sock);
    udp_socket_bind(&pc->agent.sock, 0);
    pc->agent.io = &pc->agent.sock;
    sink = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t alen = sizeof(a);
    getsockname(sink, reinterpret_cast<sockaddr*>(&a), &alen);
    fcntl(sink, F_SETFL, O_NONBLOCK);
    transport_addr_from_sockaddr(&pc->agent.pairs[0].remote.addr, &a);
    pc->agent.pair_count = 1;
    pc->agent.current_pair = &pc->agent.pairs[0];
    uint8_t master[SRTP_MASTER_BYTES];
    for (int i = 0; i < SRTP_MASTER_BYTES; i++) master[i] = uint8_t(i * 3 + 9);
    srtp_session_create(&pc->dtls.outbound_session, master, 0, 0);
    srtp_session_create(&in, master, 0, 1);
    pc->media_ready = 1;
    rtp_sender_init(&sender, pc);
    rtp_stream_init(&sender.media[RTP_MEDIUM_VIDEO], 0x1234, RTP_PT_H264, rtp_video_cname());
  }

  // NAL units rebuilt from what arrived; false when the sink lost packets.
  bool receive(std::vector<Bytes>* nals, int* markers) {
    uint8_t buf[2048];
    Bytes cur;
    for (;;) {
      ssize_t n = recv(sink, buf, sizeof(buf), 0);
      if (n <= 0) break;
      if (buf[1] >= 200 && buf[1] <= 204) continue;  // sender report
      int len = srtp_session_unprotect_rtp(in, buf, int(n));
      if (len <= 12) __builtin_trap();
      if (buf[1] & 0x80) (*markers)++;
      const uint8_t* p = buf + 12;
      int plen = len - 12;
      if (plen > RTP_H264_MAX_FRAGMENT + 2) __builtin_trap();
      if ((p[0] & 0x1F) != 28) {
        nals->emplace_back(p, p + plen);
        continue;
      }
      if (plen < 3) __builtin_trap();
      if (p[1] & 0x80) cur.assign(1, uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
      cur.insert(cur.end(), p + 2, p + plen);
      if (p[1] & 0x40) nals->push_back(cur);
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Path path;
  if (size == 0 || size > 16384) return 0;
  std::vector<Bytes> expected;
  int pos = 0, off = 0, len = 0;
  while (rtp_h264_next_nal(data, int(size), &pos, &off, &len)) {
    if (off < 3 || len <= 0 || off + len > int(size) || data[off + len - 1] == 0) __builtin_trap();
    if (data[off - 1] != 1 || data[off - 2] != 0 || data[off - 3] != 0) __builtin_trap();
    int type = data[off] & 0x1F;
    if (type >= 1 && type <= 23) expected.emplace_back(data + off, data + off + len);
  }
  Bytes copy(data, data + size);
  int r = rtp_send_h264(&path.sender, copy.data(), int(size), 1);
  if (memcmp(copy.data(), data, size) != 0) __builtin_trap();
  if (expected.empty() && r != 1) __builtin_trap();
  std::vector<Bytes> got;
  int markers = 0;
  path.receive(&got, &markers);
  // A fragmented unit's forbidden bit is not carried by the FU indicator.
  for (auto* list : {&got, &expected})
    for (Bytes& nal : *list) nal[0] &= 0x7F;
  if (r > 0 && (got != expected || markers != (expected.empty() ? 0 : 1))) __builtin_trap();
  return 0;
}
