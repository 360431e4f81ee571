// link: webrtc runtime
// A publisher's packets on arbitrary bytes: the receive buffer (order, gaps,
// NACK lists, reports), retransmission unwrapping and the sender report
// search. Input: records of a 2-byte length, a 2-byte clock step and a packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "webrtc/rtcp_recv_write.h"
#include "webrtc/rtp_recv_buffer.h"

namespace {

void sink(uint8_t* p, int len, void* user) {
  if (len < 12 || len > RTP_RECV_PACKET) __builtin_trap();
  *static_cast<size_t*>(user) += size_t(p[len - 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<RTP_RECV_BUFFER> b(new RTP_RECV_BUFFER);
  rtp_recv_init(b.get(), 90000);
  uint64_t now = 1;
  size_t sum = 0;
  uint8_t pkt[RTP_RECV_PACKET + 16];
  for (size_t pos = 0; pos + 4 <= size;) {
    size_t len = size_t(data[pos] << 8 | data[pos + 1]) % (RTP_RECV_PACKET + 8);
    now += uint64_t(data[pos + 2] << 8 | data[pos + 3]) * 100;
    pos += 4;
    if (len > size - pos) len = size - pos;
    memcpy(pkt, data + pos, len);
    pos += len;
    uint32_t middle;
    rtcp_find_sr(pkt, int(len), 1, &middle);
    if (len && (pkt[len - 1] & 1)) {
      int n = rtp_recv_unwrap_rtx(pkt, int(len), 1, 96);
      if (n > int(len)) __builtin_trap();
      if (n > 0) len = size_t(n);
    }
    rtp_recv_put(b.get(), pkt, int(len), now, sink, &sum);
    uint16_t seqs[RTP_RECV_MAX_NACK];
    int k = rtp_recv_nacks(b.get(), now, seqs, RTP_RECV_MAX_NACK);
    uint8_t out[512];
    if (k > 0 && rtcp_build_nack(1, 2, seqs, k, out, sizeof(out)) > int(sizeof(out))) __builtin_trap();
  }
  rtp_recv_flush(b.get(), now + RTP_RECV_WAIT_US, sink, &sum);
  RTP_RECV_REPORT rep;
  rtp_recv_report(b.get(), &rep);
  return 0;
}
