// Resends for the browser's NACKs: the sent-packet history (bounds, wrap of
// sequence numbers, age), retransmission packets (RFC 4588), the rule of one
// resend per round trip, and a NACK answered end to end on a loopback
// socket, as retransmission or as the packet itself; key picture requests
// and estimates reach the owner.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/unit/webrtc/test_rtp_fixture.h"
#include "webrtc/peer_connection_internal.h"
#include "webrtc/rtp_history.h"
#include "webrtc/rtp_rtx.h"

namespace {

Bytes packet(uint16_t seq, int payload, uint8_t fill = 0xAB) {
  Bytes p(size_t(RTP_HEADER_SIZE + payload), fill);
  rtp_write_header(p.data(), 1, 96, seq, 90000, 0x1234);
  return p;
}

struct History {
  RTP_HISTORY* h = rtp_history_create();
  ~History() { rtp_history_destroy(h); }
};

RtpHistoryTake take(RTP_HISTORY* h, uint16_t seq, uint64_t now, uint64_t gap = 0, Bytes* out = nullptr) {
  uint8_t buf[RTP_HISTORY_PACKET];
  int len = 0;
  RtpHistoryTake t = rtp_history_take(h, seq, now, gap, buf, sizeof(buf), &len);
  if (out && t == RtpHistoryTake::Resend) out->assign(buf, buf + len);
  return t;
}

TEST(RtpHistory, KeepsTheLastPacketsAndWraps) {
  History hist;
  ASSERT_TRUE(hist.h);
  // Sequence numbers from 65000 across the wrap; the ring keeps the last
  // RTP_HISTORY_SLOTS of them.
  const int total = RTP_HISTORY_SLOTS + 300;
  for (int i = 0; i < total; i++)
    rtp_history_put(hist.h, packet(uint16_t(65000 + i), 100, uint8_t(i)).data(), 112, 1000);
  uint16_t last = uint16_t(65000 + total - 1);
  Bytes got;
  EXPECT_EQ(RtpHistoryTake::Resend, take(hist.h, last, 2000, 0, &got));
  EXPECT_EQ(packet(last, 100, uint8_t(total - 1)), got);
  uint16_t oldest_kept = uint16_t(last - RTP_HISTORY_SLOTS + 1);
  EXPECT_EQ(RtpHistoryTake::Resend, take(hist.h, oldest_kept, 2000));
  EXPECT_EQ(RtpHistoryTake::Missing, take(hist.h, uint16_t(oldest_kept - 1), 2000));  // overwritten
  EXPECT_EQ(RtpHistoryTake::Missing, take(hist.h, 65000, 2000));
  EXPECT_EQ(RtpHistoryTake::Resend, take(hist.h, 0, 2000));  // after the wrap
  EXPECT_EQ(RtpHistoryTake::Missing, take(hist.h, uint16_t(last + 1), 2000));  // never sent

  // Too long, too short or no history: nothing kept, nothing breaks.
  rtp_history_put(hist.h, packet(5000, RTP_MAX_PAYLOAD + 1).data(), RTP_HISTORY_PACKET + 1, 3000);
  rtp_history_put(hist.h, packet(5001, 0).data(), 11, 3000);
  rtp_history_put(nullptr, packet(5002, 10).data(), 22, 3000);
  EXPECT_EQ(RtpHistoryTake::Missing, take(hist.h, 5000, 3000));
  EXPECT_EQ(RtpHistoryTake::Missing, take(hist.h, 5001, 3000));
  EXPECT_EQ(RtpHistoryTake::Missing, take(nullptr, 5002, 3000));
  rtp_history_reset(hist.h);
  EXPECT_EQ(RtpHistoryTake::Missing, take(hist.h, last, 3000));
}

TEST(RtpHistory, OncePerRoundTripAndAge) {
  History hist;
  const uint64_t t0 = 5000000;
  const uint64_t rtt = 80000;
  rtp_history_put(hist.h, packet(10, 50).data(), 62, t0);
  struct Step {
    uint64_t at;
    RtpHistoryTake expect;
  } steps[] = {
      {t0 + 1000, RtpHistoryTake::Resend},
      {t0 + 2000, RtpHistoryTake::TooSoon},      // the same NACK, repeated at once
      {t0 + 1000 + rtt - 1, RtpHistoryTake::TooSoon},
      {t0 + 1000 + rtt, RtpHistoryTake::Resend},  // a round trip later: the resend was lost too
      {t0 + RTP_HISTORY_MAX_AGE_US, RtpHistoryTake::Resend},
      {t0 + RTP_HISTORY_MAX_AGE_US + 1, RtpHistoryTake::Missing},  // older than the history
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at - t0);
    EXPECT_EQ(s.expect, take(hist.h, 10, s.at, rtt));
  }
  // A newer packet in the slot starts afresh.
  rtp_history_put(hist.h, packet(10, 50).data(), 62, t0 + 2000000);
  EXPECT_EQ(RtpHistoryTake::Resend, take(hist.h, 10, t0 + 2000001, rtt));
}

TEST(RtpRtx, Packets) {
  Bytes orig = packet(4711, 5, 0x11);
  uint8_t out[64];
  ASSERT_EQ(12 + 2 + 5, rtp_build_rtx(orig.data(), int(orig.size()), 97, 3, 0xCAFE, out, sizeof(out)));
  EXPECT_EQ(0x80, out[0]);
  EXPECT_EQ(0x80 | 97, out[1]);  // marker kept
  EXPECT_EQ(3, rtp_get_be16(out + 2));
  EXPECT_EQ(90000u, rtp_get_be32(out + 4));  // timestamp kept
  EXPECT_EQ(0xCAFEu, rtp_get_be32(out + 8));
  EXPECT_EQ(4711, rtp_get_be16(out + 12));   // original sequence number first
  EXPECT_EQ(Bytes(5, 0x11), Bytes(out + 14, out + 19));

  struct Case {
    const char* name;
    Bytes in;
    int size;
    int expect;
  } cases[] = {
      {"CSRC and extension carried over", [] {
         Bytes p = {0x91, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0, 0, 0, 5, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0xEE};
         return p;
       }(), 64, 12 + 4 + 8 + 2 + 1},
      {"padding left out", [] {
         Bytes p = packet(1, 6);
         p[0] |= 0x20;
         p.back() = 2;
         return p;
       }(), 64, 12 + 2 + 4},
      {"padding longer than the payload", [] {
         Bytes p = packet(1, 2);
         p[0] |= 0x20;
         p.back() = 9;
         return p;
       }(), 64, -1},
      {"extension past the end", Bytes{0x90, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0xBE, 0xDE, 0, 9}, 64, -1},
      {"not version 2", Bytes(20, 0x40), 64, -1},
      {"too short", Bytes(11, 0x80), 64, -1},
      {"no room", packet(1, 30), 40, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expect, rtp_build_rtx(c.in.data(), int(c.in.size()), 97, 1, 2, out, c.size));
  }
}

struct Asked {
  int keys = 0;
  uint64_t estimate = 0;
};

void on_feedback(PcFeedback what, uint64_t value, void* user) {
  Asked* a = static_cast<Asked*>(user);
  if (what == PcFeedback::KeyFrame) a->keys++;
  if (what == PcFeedback::Estimate) a->estimate = value;
}

class RtpRetransmit : public ::testing::Test {
 protected:
  void SetUp() override {
    pc_ = lo_.pc();
    history_ = rtp_history_create();
    rtp_sender_init(&s_, pc_);
    rtp_stream_init(&s_.media[RTP_MEDIUM_VIDEO], 0x1234, 96, "webrtc-h264");
    s_.media[RTP_MEDIUM_VIDEO].history = history_;
    s_.media[RTP_MEDIUM_VIDEO].report_sent = 1;  // no sender report in the way
    pc_->config.rtcp_feedback = 1;
    pc_->config.video_codec = SDP_VIDEO_H264;
    pc_->config.video_ssrc = 0x1234;
    pc_->config.video_rtx_ssrc = 0x5678;
    pc_->config.video_history = history_;
    pc_->config.on_feedback = on_feedback;
    pc_->config.user_data = &asked_;
    pc_->video_feedback = SDP_FB_NACK | SDP_FB_PLI | SDP_FB_FIR | SDP_FB_REMB | SDP_FB_RTX;
    pc_->rtx_payload_type = 97;
    pc_->rtt_ms = 40;
    pc_->last_fir_seq = -1;
    pc_->fb.remb_bps = -1;
    pc_->running = 1;
  }
  void TearDown() override { rtp_history_destroy(history_); }

  // Sends five single-unit packets (seq 0..4) and takes them off the line.
  std::vector<Bytes> send_five() {
    std::vector<Bytes> sent;
    for (int i = 0; i < 5; i++) {
      Bytes nal(200, uint8_t(0x41 + i));
      EXPECT_GT(rtp_send_packet(&s_, RTP_MEDIUM_VIDEO, nal.data(), int(nal.size()), 9000, 1), 0);
      Bytes raw;
      EXPECT_TRUE(lo_.receive_raw(&raw));
      sent.push_back(raw);
    }
    return sent;
  }

  RTCP_FEEDBACK nack(uint16_t pid, uint16_t blp, uint32_t ssrc = 0x1234) {
    RTCP_FEEDBACK f;
    memset(&f, 0, sizeof(f));
    f.nack_messages = 1;
    f.nack_count = 1;
    f.nacks[0] = {ssrc, pid, blp};
    return f;
  }

  PC_STATS stats() {
    PC_STATS st;
    pc_get_stats(pc_, &st);
    return st;
  }

  RtpLoopback lo_;
  PEER_CONNECTION* pc_ = nullptr;
  RTP_HISTORY* history_ = nullptr;
  RTP_SENDER s_;
  Asked asked_;
};

TEST_F(RtpRetransmit, NackAnsweredWithRetransmissions) {
  send_five();
  uint64_t now = sys_os_get_us();
  RTCP_FEEDBACK f = nack(1, 0x0005);  // 1, 2 and 4
  pc_handle_feedback(pc_, &f, now);
  std::vector<uint16_t> osn;
  RtpPacket p;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(lo_.receive(&p));
    EXPECT_EQ(97, p.pt);
    EXPECT_EQ(0x5678u, p.ssrc);
    EXPECT_EQ(uint16_t(i), p.seq);  // the retransmission stream's own numbers
    EXPECT_EQ(9000u, p.ts);
    ASSERT_EQ(2u + 200u, p.payload.size());
    uint16_t orig = rtp_get_be16(p.payload.data());
    osn.push_back(orig);
    EXPECT_EQ(uint8_t(0x41 + orig), p.payload[2]);
  }
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 4}), osn);
  // The same NACK again within the round trip: nothing; one for a packet
  // never sent: a miss; one about another stream: ignored.
  pc_handle_feedback(pc_, &f, now + 1000);
  RTCP_FEEDBACK never = nack(300, 0);
  pc_handle_feedback(pc_, &never, now + 2000);
  RTCP_FEEDBACK other = nack(1, 0, 0x9999);
  pc_handle_feedback(pc_, &other, now + 3000);
  EXPECT_FALSE(lo_.receive(&p, 100));
  // A round trip later the lost retransmission is sent again.
  RTCP_FEEDBACK again = nack(2, 0);
  pc_handle_feedback(pc_, &again, now + 41000);
  ASSERT_TRUE(lo_.receive(&p));
  EXPECT_EQ(2, rtp_get_be16(p.payload.data()));
  EXPECT_EQ(3, p.seq);
  PC_STATS st = stats();
  EXPECT_EQ(5u, st.nacks_received);
  EXPECT_EQ(4u, st.packets_retransmitted);
  EXPECT_EQ(1u, st.retransmit_misses);
}

TEST_F(RtpRetransmit, WithoutRetransmissionStreamThePacketItself) {
  pc_->rtx_payload_type = 0;
  std::vector<Bytes> sent = send_five();
  RTCP_FEEDBACK f = nack(3, 0);
  pc_handle_feedback(pc_, &f, sys_os_get_us());
  Bytes raw;
  ASSERT_TRUE(lo_.receive_raw(&raw));
  EXPECT_EQ(sent[3], raw);  // the same SRTP packet, byte for byte
  EXPECT_EQ(1u, stats().packets_retransmitted);
}

TEST_F(RtpRetransmit, NothingUnlessKeptAndOn) {
  send_five();
  RtpPacket p;
  for (int off : {0, 1}) {
    pc_->video_feedback = off ? SDP_FB_NACK : SDP_FB_PLI;  // NACK dropped by the answer
    pc_->config.rtcp_feedback = off ? 0 : 1;                // feedback off
    RTCP_FEEDBACK f = nack(1, 0);
    pc_handle_feedback(pc_, &f, sys_os_get_us());
    EXPECT_FALSE(lo_.receive(&p, 100));
  }
  EXPECT_EQ(2u, stats().nacks_received);  // counted all the same
  EXPECT_EQ(0u, stats().packets_retransmitted);
}

TEST_F(RtpRetransmit, KeyRequestsAndEstimates) {
  RTCP_FEEDBACK f;
  memset(&f, 0, sizeof(f));
  f.key_count = 4;
  f.keys[0] = {0x1234, -1};  // PLI
  f.keys[1] = {0x1234, 7};   // FIR 7
  f.keys[2] = {0x1234, 7};   // FIR 7 repeated
  f.keys[3] = {0x9999, -1};  // about another stream
  f.remb_valid = 1;
  f.remb_bps = 750000;
  f.remb_ssrc_count = 1;
  f.remb_ssrcs[0] = 0x1234;
  pc_handle_feedback(pc_, &f, sys_os_get_us());
  EXPECT_EQ(1, asked_.keys);  // one request per compound
  EXPECT_EQ(750000u, asked_.estimate);
  // A repeated FIR alone asks nothing; a new number does.
  RTCP_FEEDBACK fir;
  memset(&fir, 0, sizeof(fir));
  fir.key_count = 1;
  fir.keys[0] = {0x1234, 7};
  pc_handle_feedback(pc_, &fir, sys_os_get_us());
  EXPECT_EQ(1, asked_.keys);
  fir.keys[0].seq = 8;
  pc_handle_feedback(pc_, &fir, sys_os_get_us());
  EXPECT_EQ(2, asked_.keys);
  // An estimate about other streams only is not ours.
  RTCP_FEEDBACK remb;
  memset(&remb, 0, sizeof(remb));
  remb.remb_valid = 1;
  remb.remb_bps = 1;
  remb.remb_ssrc_count = 1;
  remb.remb_ssrcs[0] = 0x9999;
  pc_handle_feedback(pc_, &remb, sys_os_get_us());
  PC_STATS st = stats();
  EXPECT_EQ(1u, st.plis_received);
  EXPECT_EQ(4u, st.firs_received);
  EXPECT_EQ(750000, st.remb_bps);
  // Feedback off: counted, not asked.
  pc_->config.rtcp_feedback = 0;
  pc_handle_feedback(pc_, &f, sys_os_get_us());
  EXPECT_EQ(2, asked_.keys);
  EXPECT_EQ(2u, stats().plis_received);
}

TEST_F(RtpRetransmit, ResendGapIsTheRoundTrip) {
  struct Case {
    int rtt;
    uint32_t gap;
  } cases[] = {{-1, PC_RESEND_GAP_DEFAULT_MS}, {0, PC_RESEND_GAP_MIN_MS}, {3, PC_RESEND_GAP_MIN_MS}, {120, 120}};
  for (const Case& c : cases) {
    pc_->rtt_ms = c.rtt;
    EXPECT_EQ(c.gap, pc_resend_gap_ms(pc_)) << c.rtt;
  }
}

}  // namespace
