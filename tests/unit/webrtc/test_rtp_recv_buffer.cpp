// The receive side of a publisher's stream: order restored, gaps asked for
// and given up, retransmissions unwrapped, and the receiver's RTCP read back
// by velocast's own RTCP reader.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "webrtc/rtcp_feedback.h"
#include "webrtc/rtcp_receive.h"
#include "webrtc/rtcp_recv_write.h"
#include "webrtc/rtp_recv_buffer.h"
#include "webrtc/rtp_wire.h"

namespace {

constexpr uint32_t kSsrc = 0x11223344;

// Twenty bytes give a 12-byte RTP header and 8 payload bytes. The fill value is written first, and
// the header then overwrites the front.
std::vector<uint8_t> packet(uint16_t seq, uint32_t ts = 0, uint32_t ssrc = kSsrc, uint8_t payload = 0xAB) {
  std::vector<uint8_t> p(20, payload);
  rtp_write_header(p.data(), 0, 96, seq, ts, ssrc);
  return p;
}

// Drives one buffer with a hand-moved clock. `now` is in microseconds and changes only when a test
// adds to it, so waits are exact. `take` gets `this` back through `user` and records sequence
// numbers in the order they are handed out.
struct Receiver {
  std::unique_ptr<RTP_RECV_BUFFER> b{new RTP_RECV_BUFFER};
  std::vector<uint16_t> out;
  uint64_t now = 1000000;
  Receiver() { rtp_recv_init(b.get(), 90000); }
  static void take(uint8_t* p, int len, void* user) {
    static_cast<Receiver*>(user)->out.push_back(rtp_get_be16(p + 2));
  }
  int put(uint16_t seq, uint32_t ssrc = kSsrc) {
    auto p = packet(seq, seq * 3000u, ssrc);
    return rtp_recv_put(b.get(), p.data(), int(p.size()), now, take, this);
  }
  // Not a plain read: the buffer remembers each request, so a second call at the same `now`
  // returns nothing for the same gap.
  std::vector<uint16_t> nacks() {
    uint16_t seqs[RTP_RECV_MAX_NACK];
    int n = rtp_recv_nacks(b.get(), now, seqs, RTP_RECV_MAX_NACK);
    return std::vector<uint16_t>(seqs, seqs + n);
  }
};

using Seqs = std::vector<uint16_t>;

TEST(RtpRecvBuffer, InOrderAndReordered) {
  Receiver r;
  // 13 arrives before 12 and still returns 1: the result says the packet was accepted, not that it
  // was handed out at once.
  for (uint16_t s : {10, 11, 13, 12, 14}) EXPECT_EQ(1, r.put(s));
  EXPECT_EQ((Seqs{10, 11, 12, 13, 14}), r.out);
  EXPECT_EQ(0, r.put(12));  // handed out already
  EXPECT_EQ(0u, r.b->lost_given_up);
}

TEST(RtpRecvBuffer, GapIsAskedForThenRecovered) {
  Receiver r;
  for (uint16_t s : {1, 2, 5, 6}) r.put(s);
  EXPECT_EQ((Seqs{1, 2}), r.out);
  EXPECT_EQ((Seqs{3, 4}), r.nacks());
  EXPECT_EQ(Seqs{}, r.nacks());  // not again at once
  // Moving the clock by exactly the gap is enough; the limit is inclusive.
  r.now += RTP_RECV_NACK_GAP_US;
  EXPECT_EQ((Seqs{3, 4}), r.nacks());
  // 4 alone frees nothing, because 3 is still missing. Once 3 arrives, 3 to 6 come out in order.
  r.put(4);
  EXPECT_EQ(1, r.put(3));
  EXPECT_EQ((Seqs{1, 2, 3, 4, 5, 6}), r.out);
  EXPECT_EQ(2u, r.b->recovered);
  // Counts requests, not packets: two numbers asked for in two rounds make 4, while `recovered` is
  // 2.
  EXPECT_EQ(4u, r.b->nacked);
}

TEST(RtpRecvBuffer, GapGivenUpAfterTheWait) {
  Receiver r;
  for (uint16_t s : {1, 3}) r.put(s);
  // Runs past the permitted tries, with the clock moved each time, so the empty list below is not
  // caused by the gap between requests.
  for (int i = 0; i < RTP_RECV_NACK_TRIES + 2; i++) {
    r.nacks();
    r.now += RTP_RECV_NACK_GAP_US;
  }
  EXPECT_EQ(Seqs{}, r.nacks());  // tries are bounded
  EXPECT_EQ((Seqs{1}), r.out);
  r.now += RTP_RECV_WAIT_US;
  // No new packet is needed to release 3; the flush gives up on 2 by time alone.
  rtp_recv_flush(r.b.get(), r.now, Receiver::take, &r);
  EXPECT_EQ((Seqs{1, 3}), r.out);
  EXPECT_EQ(1u, r.b->lost_given_up);
  EXPECT_EQ(0, r.put(2));  // too late
}

TEST(RtpRecvBuffer, WrapJumpAndNewSource) {
  Receiver r;
  for (uint16_t s : {65534, 65535, 0, 1}) r.put(s);
  EXPECT_EQ((Seqs{65534, 65535, 0, 1}), r.out);
  RTP_RECV_REPORT rep;
  rtp_recv_report(r.b.get(), &rep);
  // The upper half counts wraps: one wrap and sequence number 1 make 65537.
  EXPECT_EQ((1u << 16) | 1u, rep.highest_ext);
  EXPECT_EQ(0, rep.cumulative_lost);
  // A jump beyond the ring: the stream goes on from there.
  r.put(5000);
  EXPECT_EQ(5000, r.out.back());
  // Another SSRC: a new stream.
  r.out.clear();
  // 77 lies behind 5000, yet it comes out because the SSRC differs.
  r.put(77, 0x55);
  EXPECT_EQ((Seqs{77}), r.out);
}

TEST(RtpRecvBuffer, ReportCountsLoss) {
  Receiver r;
  // Leaves out 5, 15, up to 95. 99 does arrive, so 100 packets are expected and 10 are missing.
  for (uint16_t s = 0; s < 100; s++)
    if (s % 10 != 5) r.put(s);
  r.now += RTP_RECV_WAIT_US;
  rtp_recv_flush(r.b.get(), r.now, Receiver::take, &r);
  RTP_RECV_REPORT rep;
  rtp_recv_report(r.b.get(), &rep);
  EXPECT_EQ(10, rep.cumulative_lost);
  // 10 * 256 / 100 is 25.6, cut to 25.
  EXPECT_EQ(25, rep.fraction_lost);  // 10 of 100, of 256
  rtp_recv_report(r.b.get(), &rep);
  EXPECT_EQ(0, rep.fraction_lost);  // a new interval
}

TEST(RtpRecvBuffer, RetransmissionUnwrapped) {
  std::vector<uint8_t> p(20, 0);
  rtp_write_header(p.data(), 1, 97, 900, 1234, 0x99);
  rtp_put_be16(p.data() + 12, 4242);  // original sequence number
  p[14] = 0x65;
  // Works in place: 12 header bytes, 2 for the original number and 6 of payload shrink from 20 to
  // 18. The media SSRC and payload type are passed in because the packet carries those of the
  // retransmission stream.
  int n = rtp_recv_unwrap_rtx(p.data(), int(p.size()), kSsrc, 96);
  ASSERT_EQ(18, n);
  EXPECT_EQ(4242, rtp_get_be16(p.data() + 2));
  EXPECT_EQ(kSsrc, rtp_get_be32(p.data() + 8));
  EXPECT_EQ(0x80 | 96, p[1]);
  EXPECT_EQ(0x65, p[12]);
  // One byte short of a header plus the two-byte original number.
  uint8_t tiny[13] = {0x80};
  EXPECT_EQ(-1, rtp_recv_unwrap_rtx(tiny, 13, kSsrc, 96));
}

TEST(RtcpRecvWrite, ReadBackAsRtcp) {
  uint8_t buf[256];
  RTCP_RR_INPUT rr = {};
  rr.sender_ssrc = 7;
  rr.media_ssrc = kSsrc;
  rr.report.fraction_lost = 25;
  rr.report.cumulative_lost = 10;
  rr.report.highest_ext = 70000;
  rr.report.jitter = 33;
  rr.lsr = 0xAABBCCDD;
  rr.dlsr = 65536;
  rr.cname = "velocast";
  int n = rtcp_build_rr(&rr, buf, sizeof(buf));
  // A receiver report with one block takes 8 + 24 = 32 bytes, so more than that means the CNAME
  // part follows it.
  ASSERT_GT(n, 32);
  EXPECT_EQ(0, n % 4);
  // A NACK entry holds one number and a bitmap of the next 16. 116 is the last that fits with 100;
  // 117 needs a new entry, and so does 300.
  uint16_t seqs[] = {100, 101, 103, 116, 117, 300};
  int m = rtcp_build_nack(7, kSsrc, seqs, 6, buf + n, int(sizeof(buf)) - n);
  ASSERT_GT(m, 0);
  int k = rtcp_build_pli(7, kSsrc, buf + n + m, int(sizeof(buf)) - n - m);
  ASSERT_EQ(12, k);
  auto got = std::make_unique<RTCP_RECEIVED>();
  memset(got.get(), 0, sizeof(*got));
  // Receiver report, source description, NACK and PLI, written back to back.
  EXPECT_EQ(4, rtcp_read_compound(buf, n + m + k, got.get()));
  ASSERT_EQ(1, got->block_count);
  EXPECT_EQ(kSsrc, got->blocks[0].ssrc);
  EXPECT_EQ(25, got->blocks[0].fraction_lost);
  EXPECT_EQ(10, got->blocks[0].cumulative_lost);
  EXPECT_EQ(70000u, got->blocks[0].highest_seq);
  EXPECT_EQ(0xAABBCCDDu, got->blocks[0].lsr);
  std::vector<uint16_t> lost;
  for (int i = 0; i < got->feedback.nack_count; i++) {
    uint16_t s[17];
    int c = rtcp_nack_lost(&got->feedback.nacks[i], s);
    lost.insert(lost.end(), s, s + c);
  }
  EXPECT_EQ((Seqs{100, 101, 103, 116, 117, 300}), lost);
  ASSERT_EQ(1, got->feedback.key_count);
  // -1 marks a PLI, which has no sequence number, unlike a FIR.
  EXPECT_EQ(-1, got->feedback.keys[0].seq);
  EXPECT_EQ(-1, rtcp_build_pli(7, kSsrc, buf, 11));
}

TEST(RtcpRecvWrite, SenderReportTime) {
  // The length field counts 32-bit words less one: (6 + 1) * 4 = 28 bytes.
  uint8_t sr[28] = {0x80, 200, 0, 6};
  rtp_put_be32(sr + 4, kSsrc);
  rtp_put_be32(sr + 8, 0x01020304);
  rtp_put_be32(sr + 12, 0x05060708);
  uint32_t middle = 0;
  EXPECT_EQ(1, rtcp_find_sr(sr, sizeof(sr), kSsrc, &middle));
  // Low 16 bits of the NTP seconds, 0x0304, then the high 16 bits of the fraction, 0x0506. This is
  // the form a receiver report returns as LSR.
  EXPECT_EQ(0x03040506u, middle);
  EXPECT_EQ(0, rtcp_find_sr(sr, sizeof(sr), 5, &middle));
  // Cut to 20 bytes while the length field still claims 28, so no report is found.
  EXPECT_EQ(0, rtcp_find_sr(sr, 20, kSsrc, &middle));
}

}  // namespace
