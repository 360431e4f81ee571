// RTCP sender reports: when they are due, their layout (report and source
// description), and their place in the packet flow.
#include <ctime>
#include <string>

#include "test_rtp_fixture.h"
#include "webrtc/rtcp_sr.h"

namespace {

constexpr uint64_t kSec = 1000000;

// octets is the stream's running total and at_report the same total when the last report went out;
// the rule works on their difference.
struct DueCase {
  const char* name;
  int report_sent;
  uint32_t octets;
  uint32_t at_report;
  uint64_t since_report_us;
  int due;
};

// The first report is due whatever the clock and the counter say. A later one needs both more than
// 5 seconds and at least 5600 octets since the last, so exactly 5 seconds is too soon and 5599
// octets are too few even after a minute. The difference is taken modulo 2^32: a counter that went
// from 0xFFFFF000 to 2000 has advanced 4096 + 2000 = 6096 octets.
TEST(RtcpReportDue, Table) {
  const uint64_t last = 3900000000ull * kSec;
  const DueCase cases[] = {
      {"first_packet", 0, 0, 0, 0, 1},
      {"first_even_later", 0, 100000, 0, 0, 1},
      {"bytes_but_too_soon", 1, 100000, 0, 5 * kSec, 0},
      {"time_and_5600_bytes", 1, 5600, 0, 5 * kSec + 1, 1},
      {"time_but_5599_bytes", 1, 5599, 0, 60 * kSec, 0},
      {"bytes_since_last_report", 1, 15600, 10000, 6 * kSec, 1},
      {"too_few_since_last_report", 1, 15599, 10000, 6 * kSec, 0},
      {"octet_counter_wrapped", 1, 2000, 0xFFFFF000u, 6 * kSec, 1},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.name);
    RTP_STREAM st;
    rtp_stream_init(&st, 1, RTP_PT_H264, "x");
    st.report_sent = c.report_sent;
    st.octet_count = c.octets;
    st.octets_at_report = c.at_report;
    st.last_report_time = last;
    EXPECT_EQ(c.due, rtcp_report_due(&st, last + c.since_report_us));
  }
}

TEST(RtcpSenderReport, LayoutOfReport) {
  RTP_STREAM st;
  rtp_stream_init(&st, 0xCAFE, RTP_PT_H264, "");
  st.packet_count = 7;
  st.octet_count = 12345;
  uint8_t out[RTCP_BUFFER];
  uint64_t t = 3900000000ull * kSec + 500000;  // half a second past
  // With an empty CNAME the result is the report alone, with no source description after it.
  ASSERT_EQ(RTCP_SR_SIZE, rtcp_build_sr(&st, 0x01020304, t, out, sizeof(out)));
  EXPECT_EQ(0x80, out[0]);
  EXPECT_EQ(200, out[1]);
  // RTCP lengths count 32-bit words minus one: (6 + 1) * 4 = 28 bytes.
  EXPECT_EQ(6, rtp_get_be16(out + 2));
  EXPECT_EQ(0xCAFEu, rtp_get_be32(out + 4));
  EXPECT_EQ(3900000000u, rtp_get_be32(out + 8));
  EXPECT_EQ(0x80000000u, rtp_get_be32(out + 12));
  EXPECT_EQ(0x01020304u, rtp_get_be32(out + 16));
  EXPECT_EQ(7u, rtp_get_be32(out + 20));
  EXPECT_EQ(12345u, rtp_get_be32(out + 24));

  // NTP fraction of other sub-second parts.
  const struct {
    uint64_t us;
    uint32_t frac;
  } fracs[] = {{0, 0}, {250000, 0x40000000u}, {1, 4294u}, {999999, 4294963001u}};
  // The fraction is microseconds * 2^32 / 1000000, rounded down: 1 gives 4294 and 250000 gives a
  // quarter of the range, 0x40000000.
  for (const auto& f : fracs) {
    rtcp_build_sr(&st, 0, 77 * kSec + f.us, out, sizeof(out));
    EXPECT_EQ(77u, rtp_get_be32(out + 8));
    EXPECT_EQ(f.frac, rtp_get_be32(out + 12)) << f.us;
  }
}

TEST(RtcpSenderReport, SourceDescriptionSizes) {
  // The description has 10 bytes before the name and is padded with one to four zeros to a
  // multiple of four. A name of 6 bytes ends at 16, already a multiple, yet still gets four zeros,
  // because at least one must end the item list; that makes 20 bytes and a length field of 20 / 4
  // - 1 = 4.
  const struct {
    int cname_len;
    int sdes_size;
    int length_field;
  } cases[] = {{1, 12, 2}, {2, 16, 3}, {3, 16, 3}, {6, 20, 4}, {11, 24, 5}, {12, 24, 5}, {14, 28, 6}, {31, 44, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cname_len);
    RTP_STREAM st;
    std::string cname(size_t(c.cname_len), 'w');
    rtp_stream_init(&st, 0xBEEF, RTP_PT_OPUS, cname.c_str());
    uint8_t out[RTCP_BUFFER];
    // The filler is not zero, so the padding check below only passes if the builder writes the
    // zeros itself.
    memset(out, 0xEE, sizeof(out));
    int len = rtcp_build_sr(&st, 0, 0, out, sizeof(out));
    ASSERT_EQ(RTCP_SR_SIZE + c.sdes_size, len);
    const uint8_t* d = out + RTCP_SR_SIZE;
    EXPECT_EQ(0x81, d[0]);
    EXPECT_EQ(202, d[1]);
    EXPECT_EQ(c.length_field, rtp_get_be16(d + 2));
    EXPECT_EQ((c.length_field + 1) * 4, c.sdes_size);
    EXPECT_EQ(0xBEEFu, rtp_get_be32(d + 4));
    EXPECT_EQ(1, d[8]);
    EXPECT_EQ(c.cname_len, d[9]);
    EXPECT_EQ(cname, std::string(reinterpret_cast<const char*>(d + 10), size_t(c.cname_len)));
    int pad = c.sdes_size - 10 - c.cname_len;
    EXPECT_GE(pad, 1);
    EXPECT_LE(pad, 4);
    for (int i = 0; i < pad; i++) EXPECT_EQ(0, d[10 + c.cname_len + i]);
  }
  RTP_STREAM st;
  rtp_stream_init(&st, 1, 96, "webrtc-h264");
  uint8_t small[40];
  // "webrtc-h264" needs 28 + 24 = 52 bytes, so a 40-byte buffer is refused as a whole.
  EXPECT_EQ(-1, rtcp_build_sr(&st, 0, 0, small, sizeof(small)));
  EXPECT_EQ(24, rtcp_sdes_size(11));
  EXPECT_EQ(5, rtcp_sdes_length_field(11));
}

TEST(RtcpSenderReport, WallClockSince1900InWholeMilliseconds) {
  uint64_t now = rtp_ntp_now_us();
  EXPECT_EQ(0u, now % 1000);
  uint64_t unix_sec = uint64_t(time(nullptr));
  // The two clocks are read one after the other and compared in whole seconds, hence the
  // tolerance.
  EXPECT_NEAR(double(unix_sec + NTP_UNIX_OFFSET_SEC), double(now / kSec), 2.0);
}

// The timing rule through the sender: each row advances the clock, sends a
// packet and says whether a report must precede it.
TEST(RtcpSenderReport, ReportsInThePacketFlow) {
  RtpLoopback loop;
  RTP_SENDER s;
  rtp_sender_init(&s, loop.pc());
  rtp_stream_init(&s.media[RTP_MEDIUM_VIDEO], 0x77, RTP_PT_H264, rtp_video_cname());
  s.clock = fake_clock;
  // The rule is applied before a packet is counted, so each row's own payload matters only for
  // later rows. In the sixth row 1000 + 4 * 1300 = 6200 octets have been sent since the first
  // report, and 5.5 seconds have passed. That report restarts both conditions, and the 1300 bytes
  // of its own packet are the first to count towards the next.
  const struct {
    uint64_t advance_us;
    int payload;
    bool report;
  } steps[] = {
      {0, 1000, true},            // the first packet
      {1 * kSec, 1300, false},    // 1000 bytes since
      {1 * kSec, 1300, false},
      {1 * kSec, 1300, false},
      {2 * kSec, 1300, false},    // 4900 bytes, and exactly 5 s: not more than 5 s
      {kSec / 2, 1300, true},     // 6200 bytes, 5.5 s
      {6 * kSec, 1300, false},    // 6 s later but 1300 bytes since
      {0, 1400, false},
      {0, 1400, false},
      {0, 199, false},            // 5400 bytes since
      {0, 10, false},             // 5599
      {0, 10, true},              // 5609
      {0, 10, false},             // just reported
  };
  uint8_t payload[1400];
  memset(payload, 0x11, sizeof(payload));
  uint32_t ts = 1000;
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
    SCOPED_TRACE(i);
    // The clock is shared by the whole program and never set back, so the steps only move it
    // forward and do not rely on its starting value.
    fake_clock_value() += steps[i].advance_us;
    // Read before sending, because the report goes out ahead of the packet and must not include it
    // in its counts.
    uint32_t packets_before = s.media[0].packet_count;
    uint32_t octets_before = s.media[0].octet_count;
    ASSERT_GT(rtp_send_packet(&s, RTP_MEDIUM_VIDEO, payload, steps[i].payload, ts, 1), 0);
    std::vector<RtpPacket> got = loop.drain(50);
    ASSERT_EQ(steps[i].report ? 2u : 1u, got.size());
    if (steps[i].report) {
      ASSERT_TRUE(got[0].rtcp);
      const Bytes& r = got[0].payload;
      EXPECT_EQ(0x77u, rtp_get_be32(r.data() + 4));
      EXPECT_EQ(uint32_t(fake_clock_value() / kSec), rtp_get_be32(r.data() + 8));
      EXPECT_EQ(ts, rtp_get_be32(r.data() + 16)) << "the report carries this packet's timestamp";
      EXPECT_EQ(packets_before, rtp_get_be32(r.data() + 20));
      EXPECT_EQ(octets_before, rtp_get_be32(r.data() + 24));
      EXPECT_EQ(size_t(RTCP_SR_SIZE + 24), r.size()) << "report and 24-byte description of webrtc-h264";
    }
    EXPECT_FALSE(got.back().rtcp);
    // A new timestamp for each packet, so a report that carried the previous packet's value would
    // be noticed.
    ts += 3000;
  }
}

}  // namespace
