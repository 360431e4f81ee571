// The H.264 and audio packetizer over a real SRTP path to a loopback
// receiver: packet sizes, fragment headers, markers, sequence numbers and
// their wrap, reassembly of what was sent.
#include "test_rtp_fixture.h"
#include "webrtc/rtp_h264.h"

namespace {

// Sends H.264 access units, audio frames and single payloads through an RTP_SENDER and checks the
// packets that reach the loopback receiver over SRTP. A typical test builds its input, calls a
// send function, drains the socket until it is quiet and sets the sender reports aside with
// media_only. Received video is put back together by depacketize and compared with the units
// nals_of finds in the input. Unit splitting and the CNAMEs are also tested alone, without a
// sender.
constexpr uint32_t kVideoSsrc = 0x1234;
constexpr uint32_t kAudioSsrc = 0x4321;

class RtpPacketizer : public ::testing::Test {
 protected:
  void SetUp() override {
    rtp_sender_init(&sender_, loop_.pc());
    rtp_stream_init(&sender_.media[RTP_MEDIUM_VIDEO], kVideoSsrc, RTP_PT_H264, rtp_video_cname());
    rtp_stream_init(&sender_.media[RTP_MEDIUM_AUDIO], kAudioSsrc, RTP_PT_PCMA, rtp_audio_cname(1));
    // The fake clock stands still, as no test here moves it, so the time a test takes cannot make
    // further sender reports due.
    sender_.clock = fake_clock;
  }
  RtpLoopback loop_;
  RTP_SENDER sender_;
};

// Rebuilds NAL units from single packets and FU-A fragments.
std::vector<Bytes> depacketize(const std::vector<RtpPacket>& pkts) {
  std::vector<Bytes> nals;
  Bytes cur;
  for (const RtpPacket& p : pkts) {
    // The low five bits are the NAL unit type; 28 marks an FU-A fragment, and a payload of another
    // type is taken as a whole unit.
    uint8_t type = p.payload[0] & 0x1F;
    if (type != 28) {
      nals.push_back(p.payload);
      continue;
    }
    uint8_t fu = p.payload[1];
    // The start bit (0x80) opens a new unit. Its header byte is not sent as such and is rebuilt
    // from the top three bits of the indicator and the type in the FU header: 0x7C and 0x85 give
    // 0x65.
    if (fu & 0x80) cur.assign(1, uint8_t((p.payload[0] & 0xE0) | (fu & 0x1F)));
    cur.insert(cur.end(), p.payload.begin() + 2, p.payload.end());
    // A unit is handed over only at the end bit (0x40), so a lost last fragment shows up as a
    // missing unit.
    if (fu & 0x40) nals.push_back(cur);
  }
  return nals;
}

// Uses rtp_h264_next_nal, the sender module's own splitter, with pos as the cursor between calls.
// Comparisons with it therefore need the separate size checks to rule out an error common to both
// sides.
std::vector<Bytes> nals_of(const Bytes& au) {
  std::vector<Bytes> out;
  int pos = 0, off = 0, len = 0;
  while (rtp_h264_next_nal(au.data(), int(au.size()), &pos, &off, &len))
    out.emplace_back(au.begin() + off, au.begin() + off + len);
  return out;
}

struct H264Case {
  const char* name;
  std::vector<int> nal_sizes;
  std::vector<int> payload_sizes;  // RTP payload sizes in order
  int start_code;
};

// A unit of up to 1342 bytes goes out whole. A longer one loses its header byte, and each fragment
// gains two: the first carries 1341 bytes, later ones up to 1342. For 3000 bytes, 2999 remain:
// 1341 + 1342 + 316, so payloads of 1343, 1344 and 318. At 1343 bytes, one byte is left over for a
// second fragment of 3.
const H264Case kH264Cases[] = {
    {"sps_pps_idr3000", {20, 4, 3000}, {20, 4, 1343, 1344, 318}, 4},
    {"three_byte_start_codes", {20, 4, 3000}, {20, 4, 1343, 1344, 318}, 3},
    {"largest_single", {1342}, {1342}, 4},
    {"smallest_fragmented", {1343}, {1343, 3}, 4},
    {"exact_two_fragments", {2684}, {1343, 1344}, 4},
    {"just_over_two", {2685}, {1343, 1344, 3}, 3},
    {"one_byte_unit", {1}, {1}, 3},
    {"many_small", {5, 6, 7, 8}, {5, 6, 7, 8}, 4},
};

class RtpH264Table : public RtpPacketizer, public ::testing::WithParamInterface<H264Case> {};

TEST_P(RtpH264Table, SizesMarkersSequenceAndReassembly) {
  const H264Case& c = GetParam();
  std::vector<int> types;
  // The last unit gets type 5 and the others 7. Only the last one is ever long enough to be
  // fragmented in this table, which is why the FU header is compared with types.back().
  for (size_t i = 0; i < c.nal_sizes.size(); i++) types.push_back(i + 1 == c.nal_sizes.size() ? 5 : 7);
  Bytes au = make_au(c.nal_sizes, types, c.start_code);
  const Bytes original = au;
  ASSERT_GT(rtp_send_h264(&sender_, au.data(), int(au.size()), 90000), 0);
  EXPECT_EQ(original, au) << "the access unit is left as it was";

  std::vector<RtpPacket> all = loop_.drain();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all[0].rtcp) << "the first packet of a medium follows a sender report";
  std::vector<RtpPacket> media = media_only(all);
  ASSERT_EQ(c.payload_sizes.size(), media.size());
  for (size_t i = 0; i < media.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(size_t(c.payload_sizes[i]), media[i].payload.size());
    EXPECT_EQ(i + 1 == media.size() ? 1 : 0, media[i].marker);
    // Numbers start at 0 because the fixture sets up a new stream for each case; the sender report
    // does not use one up.
    EXPECT_EQ(uint16_t(i), media[i].seq);
    EXPECT_EQ(90000u, media[i].ts);
    EXPECT_EQ(kVideoSsrc, media[i].ssrc);
    EXPECT_EQ(RTP_PT_H264, media[i].pt);
    if (media[i].payload[0] % 32 == 28) {
      // FU indicator keeps F and NRI of the unit; FU header its type.
      EXPECT_EQ(0x60 | 28, media[i].payload[0]);
      EXPECT_EQ(types.back(), media[i].payload[1] & 0x1F);
    }
  }
  EXPECT_EQ(nals_of(original), depacketize(media));
  // Ties the splitter to the sizes in the table, so that the comparison above does not rest on
  // nals_of alone.
  EXPECT_EQ(c.nal_sizes.size(), nals_of(original).size());
  for (size_t i = 0; i < c.nal_sizes.size(); i++) EXPECT_EQ(size_t(c.nal_sizes[i]), nals_of(original)[i].size());
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RtpH264Table, ::testing::ValuesIn(kH264Cases),
                         [](const ::testing::TestParamInfo<H264Case>& i) { return std::string(i.param.name); });

TEST_F(RtpPacketizer, AccessUnitsLargerThanABatchArriveWholeAndInOrder) {
  // A key picture of 150 kB is some 112 packets: more than two batches.
  for (int size : {150000, RTP_BATCH_MAX * RTP_H264_MAX_FRAGMENT}) {
    SCOPED_TRACE(size);
    Bytes au = make_au({20, 4, size}, {7, 8, 5});
    RTP_SENT_STATS before;
    // The counters and sequence numbers run on through both rounds, so each round compares
    // differences and neighbouring packets.
    rtp_sender_get_sent(&sender_, RTP_MEDIUM_VIDEO, &before);
    ASSERT_GT(rtp_send_h264(&sender_, au.data(), int(au.size()), 1234), 0);
    std::vector<RtpPacket> media = media_only(loop_.drain());
    ASSERT_GT(media.size(), size_t(size / RTP_H264_MAX_FRAGMENT));
    // The cast matters at the wrap: seq + 1 is computed as int, and 65536 would not equal 0.
    for (size_t i = 1; i < media.size(); i++) EXPECT_EQ(uint16_t(media[i - 1].seq + 1), media[i].seq);
    for (size_t i = 0; i < media.size(); i++) EXPECT_EQ(i + 1 == media.size() ? 1 : 0, media[i].marker) << i;
    EXPECT_EQ(nals_of(au), depacketize(media));
    RTP_SENT_STATS after;
    rtp_sender_get_sent(&sender_, RTP_MEDIUM_VIDEO, &after);
    uint64_t bytes = 0;
    // The byte counter covers RTP payload, FU bytes included, but neither RTP headers nor what
    // SRTP adds.
    for (const RtpPacket& p : media) bytes += p.payload.size();
    EXPECT_EQ(media.size(), after.packets - before.packets);
    EXPECT_EQ(bytes, after.bytes - before.bytes);
  }
  EXPECT_EQ(0, sender_.batch.active) << "audio and reports are sent at once again";
}

TEST_F(RtpPacketizer, FuAStartAndEndBits) {
  Bytes au = make_au({4000}, {5});
  ASSERT_GT(rtp_send_h264(&sender_, au.data(), int(au.size()), 1), 0);
  std::vector<RtpPacket> media = media_only(loop_.drain());
  // 3999 bytes after the unit header split into 1341 + 1342 + 1316. The FU headers are type 5 with
  // the start bit, with neither bit, and with the end bit.
  ASSERT_EQ(3u, media.size());
  EXPECT_EQ(0x85, media[0].payload[1]);
  EXPECT_EQ(0x05, media[1].payload[1]);
  EXPECT_EQ(0x45, media[2].payload[1]);
}

struct SplitCase {
  const char* name;
  Bytes au;
  std::vector<int> nal_sizes;
};

// Zeros before a start code or at the end belong to no unit, and two start codes in a row give
// none. The sequence 0 0 3 inside a unit is neither a boundary nor removed, so that case keeps all
// five bytes.
TEST(RtpH264Split, StartCodesZerosAndEmptyUnits) {
  const SplitCase cases[] = {
      {"no_start_code", {0x65, 1, 2, 3}, {}},
      {"empty", {}, {}},
      {"only_start_code", {0, 0, 0, 1}, {}},
      {"leading_garbage", {9, 9, 0, 0, 1, 0x67, 5}, {2}},
      {"empty_unit_between", {0, 0, 1, 0x67, 1, 0, 0, 1, 0, 0, 1, 0x68, 2}, {2, 2}},
      {"four_byte_next", {0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68}, {3, 1}},
      {"trailing_zeros", {0, 0, 0, 1, 0x65, 7, 0, 0}, {2}},
      {"emulation_kept", {0, 0, 1, 0x65, 0, 0, 3, 1}, {5}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> sizes;
    for (const Bytes& n : nals_of(c.au)) sizes.push_back(int(n.size()));
    EXPECT_EQ(c.nal_sizes, sizes);
  }
}

// An access unit without usable units is no error: the result is 1, and not even a sender report
// goes out. A positive result alone thus does not prove that something was sent.
TEST_F(RtpPacketizer, NothingToSendGivesOne) {
  Bytes au = {0x65, 1, 2, 3};
  EXPECT_EQ(1, rtp_send_h264(&sender_, au.data(), int(au.size()), 1));
  Bytes empty_units = {0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(1, rtp_send_h264(&sender_, empty_units.data(), int(empty_units.size()), 1));
  EXPECT_TRUE(loop_.drain(100).empty());
}

TEST_F(RtpPacketizer, UnitsOfRtpReservedTypesAreLeftOut) {
  // Types 0 and 24-31 would be read as aggregates or fragments.
  Bytes au = make_au({10, 6, 5, 20, 7}, {7, 28, 0, 5, 24});
  ASSERT_GT(rtp_send_h264(&sender_, au.data(), int(au.size()), 1), 0);
  std::vector<RtpPacket> media = media_only(loop_.drain());
  // Of the five units only types 7 and 5 remain, with 10 and 20 bytes.
  ASSERT_EQ(2u, media.size());
  EXPECT_EQ(10u, media[0].payload.size());
  EXPECT_EQ(0, media[0].marker);
  EXPECT_EQ(20u, media[1].payload.size());
  EXPECT_EQ(1, media[1].marker) << "the marker moves to the last unit sent";
  Bytes only_reserved = make_au({5}, {30});
  EXPECT_EQ(1, rtp_send_h264(&sender_, only_reserved.data(), int(only_reserved.size()), 1));
}

TEST_F(RtpPacketizer, MarkerOnLastRealUnitBeforeTrailingEmptyOne) {
  Bytes au = make_au({10, 20}, {7, 5});
  // A start code with nothing behind it must not count as a following unit, or no packet would
  // carry the marker.
  au.insert(au.end(), {0, 0, 0, 1});
  ASSERT_GT(rtp_send_h264(&sender_, au.data(), int(au.size()), 1), 0);
  std::vector<RtpPacket> media = media_only(loop_.drain());
  ASSERT_EQ(2u, media.size());
  EXPECT_EQ(0, media[0].marker);
  EXPECT_EQ(1, media[1].marker);
}

TEST_F(RtpPacketizer, SequenceWrapsAcrossMedia) {
  // Each medium has its own 16-bit counter. Starting them one apart makes them wrap at different
  // packets, so a shared counter would be noticed.
  sender_.media[RTP_MEDIUM_VIDEO].seq = 65534;
  sender_.media[RTP_MEDIUM_AUDIO].seq = 65535;
  uint8_t payload[160];
  memset(payload, 0xD5, sizeof(payload));
  for (int i = 0; i < 3; i++) {
    ASSERT_GT(rtp_send_packet(&sender_, RTP_MEDIUM_VIDEO, payload, 100, 3000u * i, 1), 0);
    ASSERT_GT(rtp_send_packet(&sender_, RTP_MEDIUM_AUDIO, payload, 160, 160u * i, 0), 0);
  }
  std::vector<uint16_t> video, audio;
  for (const RtpPacket& p : media_only(loop_.drain())) (p.ssrc == kVideoSsrc ? video : audio).push_back(p.seq);
  EXPECT_EQ((std::vector<uint16_t>{65534, 65535, 0}), video);
  EXPECT_EQ((std::vector<uint16_t>{65535, 0, 1}), audio);
  EXPECT_EQ(3u, sender_.media[RTP_MEDIUM_VIDEO].packet_count);
  // Three payloads of 160 bytes; headers are not counted.
  EXPECT_EQ(480u, sender_.media[RTP_MEDIUM_AUDIO].octet_count);
}

// Audio has no fragment header, so a chunk can fill all 1344 bytes: 3000 becomes 1344 + 1344 +
// 312. The chunks of a frame share its timestamp, and the last one has the marker.
TEST_F(RtpPacketizer, AudioFramesInChunks) {
  struct {
    int frame;
    std::vector<int> chunks;
  } cases[] = {{160, {160}}, {1344, {1344}}, {1345, {1344, 1}}, {3000, {1344, 1344, 312}}};
  uint32_t ts = 8000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    Bytes frame(size_t(c.frame), 0x2A);
    ASSERT_GT(rtp_send_audio(&sender_, frame.data(), c.frame, ts), 0);
    std::vector<RtpPacket> media = media_only(loop_.drain());
    ASSERT_EQ(c.chunks.size(), media.size());
    for (size_t i = 0; i < media.size(); i++) {
      EXPECT_EQ(size_t(c.chunks[i]), media[i].payload.size());
      EXPECT_EQ(ts, media[i].ts);
      EXPECT_EQ(RTP_PT_PCMA, media[i].pt);
      EXPECT_EQ(i + 1 == media.size() ? 1 : 0, media[i].marker);
    }
    // The step only gives each frame a timestamp of its own; it does not follow the frame length.
    ts += 160;
  }
}

TEST_F(RtpPacketizer, RefusedWithoutKeysOrPeer) {
  uint8_t payload[10] = {};
  loop_.pc()->media_ready = 0;
  EXPECT_EQ(-1, rtp_send_packet(&sender_, RTP_MEDIUM_AUDIO, payload, 10, 0, 1));
  Bytes au = make_au({30}, {5});
  EXPECT_EQ(-1, rtp_send_h264(&sender_, au.data(), int(au.size()), 0));
  // A refused packet must not use up a sequence number, or the receiver would see a gap.
  EXPECT_EQ(0, sender_.media[RTP_MEDIUM_AUDIO].seq);
  // Keys are marked ready again so that the refusals below come from the bad medium, the size and
  // the absent peer.
  loop_.pc()->media_ready = 1;
  EXPECT_EQ(-1, rtp_send_packet(&sender_, 2, payload, 10, 0, 1));
  Bytes big(RTP_MAX_PAYLOAD + 1, 1);
  EXPECT_EQ(-1, rtp_send_packet(&sender_, RTP_MEDIUM_AUDIO, big.data(), int(big.size()), 0, 1));
  RTP_SENDER none;
  rtp_sender_init(&none, nullptr);
  EXPECT_EQ(-1, rtp_send_packet(&none, RTP_MEDIUM_AUDIO, payload, 10, 0, 1));
  EXPECT_TRUE(loop_.drain(100).empty());
}

// SetUp relies on 1 standing for PCMA, as it pairs RTP_PT_PCMA with rtp_audio_cname(1).
TEST(RtpCname, ByCodec) {
  EXPECT_STREQ("webrtc-h264", rtp_video_cname());
  EXPECT_STREQ("webrtc-pcma", rtp_audio_cname(1));
  EXPECT_STREQ("webrtc-pcmu", rtp_audio_cname(2));
  EXPECT_STREQ("webrtc-opus", rtp_audio_cname(6));
  EXPECT_STREQ("", rtp_audio_cname(4));
}

}  // namespace
