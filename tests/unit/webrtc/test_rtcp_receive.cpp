// Reading the browser's RTCP: report blocks of receiver and sender reports,
// BYE, malformed compounds, and the round-trip time from LSR and DLSR.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "webrtc/rtcp_receive.h"
#include "webrtc/rtcp_sr.h"
#include "webrtc/rtp_sender.h"

namespace {

// Feeds hand-built reports to rtcp_read_compound and checks the packet count it returns, the
// blocks it collects and the BYE flag, then checks the round-trip arithmetic. header and block
// write the raw fields, rr and bye make whole packets from them, and cat chains those into
// compounds. The round-trip test takes its LSR from a report written by rtcp_build_sr, so writer
// and reader must agree on the NTP format.
void put32(std::vector<uint8_t>* v, uint32_t x) {
  for (int i = 0; i < 4; i++) v->push_back(uint8_t(x >> (24 - 8 * i)));
}

// One report block about ssrc.
void block(std::vector<uint8_t>* v, uint32_t ssrc, int32_t lost, uint32_t lsr, uint32_t dlsr) {
  put32(v, ssrc);
  // The loss count is a signed 24-bit field: -2 goes out as 0xFFFFFE, and the reader has to extend
  // the sign to get -2 back.
  uint32_t l = uint32_t(lost) & 0xFFFFFF;
  v->push_back(25);  // fraction lost
  v->push_back(uint8_t(l >> 16));
  v->push_back(uint8_t(l >> 8));
  v->push_back(uint8_t(l));
  put32(v, 4711);  // highest sequence
  put32(v, 3);     // jitter
  put32(v, lsr);
  put32(v, dlsr);
}

void header(std::vector<uint8_t>* v, int count, int pt, int words) {
  v->push_back(uint8_t(0x80 | count));
  v->push_back(uint8_t(pt));
  v->push_back(uint8_t(words >> 8));
  v->push_back(uint8_t(words));
}

std::vector<uint8_t> rr(const std::vector<uint32_t>& about, int32_t lost = 0) {
  std::vector<uint8_t> v;
  // Words after the first: one for the sender's SSRC and six for each 24-byte block, so two blocks
  // give 13.
  header(&v, int(about.size()), RTCP_PT_RR, 1 + 6 * int(about.size()));
  put32(&v, 0xB0B);
  for (uint32_t s : about) block(&v, s, lost, 0x11112222, 0x8000);
  return v;
}

std::vector<uint8_t> bye(uint32_t ssrc) {
  std::vector<uint8_t> v;
  header(&v, 1, RTCP_PT_BYE, 1);
  put32(&v, ssrc);
  return v;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RtcpReceive, ReceiverReportBlocks) {
  RTCP_RECEIVED rx;
  std::vector<uint8_t> p = rr({0x1234, 0x2345}, -2);
  ASSERT_EQ(1, rtcp_read_compound(p.data(), int(p.size()), &rx));
  EXPECT_EQ(0, rx.bye);
  ASSERT_EQ(2, rx.block_count);
  EXPECT_EQ(0x1234u, rx.blocks[0].ssrc);
  EXPECT_EQ(0x2345u, rx.blocks[1].ssrc);
  EXPECT_EQ(25, rx.blocks[0].fraction_lost);
  EXPECT_EQ(-2, rx.blocks[0].cumulative_lost);
  EXPECT_EQ(4711u, rx.blocks[0].highest_seq);
  EXPECT_EQ(3u, rx.blocks[0].jitter);
  EXPECT_EQ(0x11112222u, rx.blocks[0].lsr);
  EXPECT_EQ(0x8000u, rx.blocks[0].dlsr);
}

TEST(RtcpReceive, Compounds) {
  // A sender report (the browser sends its microphone) with one block.
  std::vector<uint8_t> sr;
  // 12 words follow the header: one SSRC, five of sender info and six of the block.
  header(&sr, 1, RTCP_PT_SR, 12);
  put32(&sr, 0xB0B);
  for (int i = 0; i < 5; i++) put32(&sr, 0);  // sender info
  // 70000 is 0x011170, so all three bytes of the loss field matter.
  block(&sr, 0x1234, 70000, 1, 2);
  std::vector<uint8_t> sdes = {0x81, 202, 0, 2, 0, 0, 0x0B, 0x0B, 1, 1, 'x', 0};

  // packets is the expected return value, the packets walked before the data ends or turns bad. A
  // report that claims five blocks in a length that holds one still counts, and yields that one
  // block.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    int packets, blocks, bye;
  } cases[] = {
      {"sender report", sr, 1, 1, 0},
      {"report, description, bye", cat(cat(rr({0x1234}), sdes), bye(0xB0B)), 3, 1, 1},
      {"empty receiver report then bye", cat(rr({}), bye(0xB0B)), 2, 0, 1},
      {"truncated second packet ends the walk", cat(rr({0x1234}), {0x81, 203, 0, 9, 0, 0}), 1, 1, 0},
      {"wrong version ends the walk", cat(rr({0x1234}), {0x41, 203, 0, 1, 0, 0, 0, 1}), 1, 1, 0},
      {"count beyond the length", {0x85, 201, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       1, 1, 0},
      {"too short for a header", {0x80, 201, 0}, 0, 0, 0},
      {"empty", {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RTCP_RECEIVED rx;
    // The pattern shows whether the counters are reset even when there is nothing to read.
    memset(&rx, 0x5A, sizeof(rx));
    EXPECT_EQ(c.packets, rtcp_read_compound(c.bytes.data(), int(c.bytes.size()), &rx));
    EXPECT_EQ(c.blocks, rx.block_count);
    EXPECT_EQ(c.bye, rx.bye);
  }
  RTCP_RECEIVED rx;
  rtcp_read_compound(sr.data(), int(sr.size()), &rx);
  EXPECT_EQ(70000, rx.blocks[0].cumulative_lost);
  EXPECT_EQ(0, rtcp_read_compound(nullptr, 10, &rx));
}

TEST(RtcpReceive, BlocksBeyondTheLimitAreIgnored) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 3; i++) {
    // 31 is the most the 5-bit count field can say, so three reports offer 93 blocks. Packets are
    // counted whether or not their blocks still fit.
    std::vector<uint32_t> about(31, uint32_t(i));
    all = cat(all, rr(about));
  }
  RTCP_RECEIVED rx;
  EXPECT_EQ(3, rtcp_read_compound(all.data(), int(all.size()), &rx));
  EXPECT_EQ(RTCP_MAX_REPORT_BLOCKS, rx.block_count);
}

// The round trip against our own sender report: the LSR a browser echoes
// is the middle of the NTP time that rtcp_build_sr wrote.
TEST(RtcpReceive, RoundTripTime) {
  const uint64_t sent_us = 3900000000ull * 1000000 + 250000;  // .25 s
  RTP_STREAM st;
  rtp_stream_init(&st, 0x1234, RTP_PT_H264, "webrtc-h264");
  uint8_t sr[RTCP_BUFFER];
  ASSERT_GT(rtcp_build_sr(&st, 0, sent_us, sr, sizeof(sr)), 0);
  // The NTP time starts at byte 8, after header and SSRC. Its middle is the low half of the
  // seconds and the high half of the fraction: 0x4700 and, for .25 s, 0x4000, so 0x47004000.
  uint32_t lsr = (uint32_t(sr[10]) << 24) | (uint32_t(sr[11]) << 16) | (uint32_t(sr[12]) << 8) | sr[13];
  EXPECT_EQ(rtcp_ntp_middle(sent_us), lsr);

  // The result is the time passed less dlsr. About 5 ms held against 2 ms passed gives -3 ms,
  // reported as 0, whereas -900 ms is rejected with -1.
  const struct {
    const char* name;
    uint64_t received_after_us;
    uint32_t dlsr;  // 1/65536 s
    int rtt_ms;
  } cases[] = {
      {"held 1 s, 40 ms on the way", 1040000, 65536, 40},
      {"no delay held", 15000, 0, 15},
      {"dlsr longer than the time passed", 100000, 65536, -1},
      {"dlsr a little longer: millisecond clocks on loopback", 2000, 65536 * 5 / 1000, 0},
      {"above a minute", 61000000, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t now = rtcp_ntp_middle(sent_us + c.received_after_us);
    int rtt = rtcp_rtt_ms(now, lsr, c.dlsr);
    // -1 is compared exactly, since the tolerance of 1 ms below would also accept 0.
    if (c.rtt_ms < 0) {
      EXPECT_EQ(-1, rtt);
    } else {
      EXPECT_NEAR(c.rtt_ms, rtt, 1);
    }
  }
  EXPECT_EQ(-1, rtcp_rtt_ms(rtcp_ntp_middle(sent_us), 0, 0)) << "LSR 0: no report of ours received";
  // The 32-bit fields wrap every 18 hours; the difference still works.
  EXPECT_NEAR(20, rtcp_rtt_ms(0x00000500u, 0xFFFFFFF0u, 0), 1);
}

}  // namespace
