// H.264 and H.265 depacketizers: streams made by GStreamer's payloaders at
// test time must come back as the encoder's access units, and hand-made
// packets cover fragments, aggregates, DONL and the loss rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/rtp_depack.h"
#include "tests/unit/media/test_rtp_depack_util.h"

using namespace depack_test;

namespace {

// The type is in the low five bits: 0x65 gives 5, 0x67 gives 7. An empty unit yields -1, which no
// type check accepts.
int h264_type(const Bytes& nal) { return nal.empty() ? -1 : nal[0] & 0x1F; }
// H.265 keeps the type in bits 1 to 6 of the first header byte: 0x42 gives 33 and 0x26 gives 19.
int h265_type(const Bytes& nal) { return nal.empty() ? -1 : (nal[0] >> 1) & 0x3F; }
// Types 1 to 5 carry coded slice data; parameter sets and SEI lie above.
bool h264_vcl(const Bytes& nal) { return h264_type(nal) >= 1 && h264_type(nal) <= 5; }
// The lower bound looks idle but rejects the -1 of an empty unit.
bool h265_vcl(const Bytes& nal) { return h265_type(nal) >= 0 && h265_type(nal) <= 31; }

// Everything that differs between the two codecs, so one test body serves both. The function
// pointers choose how a unit's type is read and which units count as picture data.
struct GstCase {
  const char* name;
  int kind;
  const char* encoder;
  const char* payloader;
  bool (*vcl)(const Bytes&);
  int (*type)(const Bytes&);
  int sps_type;
};

// The settings provoke the cases under test: mtu=400 forces fragments, config-interval=-1 repeats
// the parameter sets at key frames, and zero-latency aggregation packs small units together.
const GstCase kGstCases[] = {
    {"h264", RTP_DEPACK_H264, "x264enc key-int-max=10 tune=zerolatency ! video/x-h264,stream-format=byte-stream,alignment=au",
     "rtph264pay mtu=400 config-interval=-1 aggregate-mode=zero-latency", h264_vcl, h264_type, 7},
    {"h265", RTP_DEPACK_H265, "x265enc key-int-max=10 tune=zerolatency ! video/x-h265,stream-format=byte-stream,alignment=au",
     "rtph265pay mtu=400 config-interval=-1 aggregate-mode=zero-latency", h265_vcl, h265_type, 33},
};
// With a key frame at least every 10 frames, 24 frames contain three or more, so the parameter
// sets arrive repeatedly.
constexpr int kFrames = 24;

// Keeps picture data only, in order. The payloader may insert or repeat parameter sets, so full
// unit lists need not agree with the encoder's file.
std::vector<Bytes> vcl_units(const std::vector<Bytes>& units, bool (*vcl)(const Bytes&)) {
  std::vector<Bytes> out;
  for (const Bytes& u : units)
    if (vcl(u)) out.push_back(u);
  return out;
}

// The sets are stored per codec, so ctx.kind selects the member. The reference points into d and
// is valid only as long as d.
const RTP_PARAM_SET& captured_sps(const Depack& d) {
  return d.ctx.kind == RTP_DEPACK_H264 ? d.ctx.h264.sps : d.ctx.h265.sps;
}

class GstNal : public ::testing::TestWithParam<GstCase> {
 protected:
  void SetUp() override {
    const GstCase& c = GetParam();
    // The tee writes the encoder's byte stream to ref.es as the reference, while the other branch
    // is payloaded and stored with a length before each packet.
    std::string p = "videotestsrc num-buffers=" + std::to_string(kFrames) +
                    " ! video/x-raw,width=320,height=240 ! " + c.encoder +
                    " ! tee name=t t. ! queue ! filesink location=" + dir_.path() + "/ref.es t. ! queue ! " +
                    c.payloader + " ! rtpstreampay ! filesink location=" + dir_.path() + "/rtp.bin";
    ASSERT_TRUE(run_gst(p)) << p;
    packets_ = read_rtp_stream(dir_.path() + "/rtp.bin");
    ref_ = annexb_units(file_bytes(dir_.path() + "/ref.es"));
    // More packets than frames means that at least one picture is spread over several packets.
    ASSERT_GT(packets_.size(), size_t(kFrames));
  }
  ScopedTempDir dir_;
  std::vector<Bytes> packets_;
  std::vector<Bytes> ref_;
};

TEST_P(GstNal, PayloaderStreamComesBackAsTheEncodersAccessUnits) {
  const GstCase& c = GetParam();
  Depack d(c.kind);
  for (Bytes& p : packets_) d.feed(p);

  std::vector<Bytes> got;
  int frames = 0;
  for (const Delivery& del : d.out) {
    // A 4-byte start code and at least one byte of data; this also keeps the slice below inside
    // the buffer.
    ASSERT_GE(del.data.size(), 5u);
    EXPECT_EQ(Bytes({0, 0, 0, 1}), Bytes(del.data.begin(), del.data.begin() + 4));
    std::vector<Bytes> units = annexb_units(del.data);
    std::vector<Bytes> vcl = vcl_units(units, c.vcl);
    // A delivery holding only non-picture units is legal and does not count as a frame.
    if (!vcl.empty()) frames++;
    got.insert(got.end(), vcl.begin(), vcl.end());
  }
  EXPECT_EQ(kFrames, frames);
  EXPECT_EQ(vcl_units(ref_, c.vcl), got);

  Bytes ref_sps;
  // Keeps the last SPS of the reference. The captured one must equal it, which relies on the
  // encoder repeating the same set.
  for (const Bytes& u : ref_)
    if (c.type(u) == c.sps_type) ref_sps = u;
  const RTP_PARAM_SET& sps = captured_sps(d);
  ASSERT_GT(sps.len, 4);
  // Captured sets are stored with a 4-byte start code in front, and len includes it.
  EXPECT_EQ(ref_sps, Bytes(sps.data + 4, sps.data + sps.len));
}

// One packet in the middle of a fragmented picture is lost: that picture is
// not delivered at all, every other one is, whole.
TEST_P(GstNal, LostFragmentCostsOnlyItsPicture) {
  const GstCase& c = GetParam();
  // 0 means not found; the search starts at the middle, so a real victim is never packet 0.
  size_t victim = 0;
  // Starting halfway leaves pictures on both sides of the loss, which shows that neither earlier
  // nor later ones suffer.
  for (size_t i = packets_.size() / 2; i + 1 < packets_.size(); i++) {
    const Bytes& p = packets_[i];
    bool marker = p[1] & 0x80;
    // Bytes 4 to 7 of the RTP header are the timestamp, which all packets of one picture share.
    bool same_ts_next = Bytes(p.begin() + 4, p.begin() + 8) == Bytes(packets_[i + 1].begin() + 4, packets_[i + 1].begin() + 8);
    // Without a marker and with the same timestamp on both sides, the packet is neither the first
    // nor the last of its picture.
    if (!marker && same_ts_next && i > 0 &&
        Bytes(p.begin() + 4, p.begin() + 8) == Bytes(packets_[i - 1].begin() + 4, packets_[i - 1].begin() + 8)) {
      victim = i;
      break;
    }
  }
  ASSERT_NE(0u, victim);
  Bytes victim_ts(packets_[victim].begin() + 4, packets_[victim].begin() + 8);

  Depack d(c.kind);
  for (size_t i = 0; i < packets_.size(); i++)
    if (i != victim) d.feed(packets_[i]);

  std::vector<Bytes> ref_vcl = vcl_units(ref_, c.vcl);
  int frames = 0;
  std::vector<Bytes> got;
  for (const Delivery& del : d.out) {
    // Puts the delivered timestamp back into network byte order to compare it with the raw header
    // bytes.
    Bytes ts = {uint8_t(del.ts >> 24), uint8_t(del.ts >> 16), uint8_t(del.ts >> 8), uint8_t(del.ts)};
    std::vector<Bytes> vcl = vcl_units(annexb_units(del.data), c.vcl);
    if (vcl.empty()) continue;
    EXPECT_NE(victim_ts, ts) << "the damaged picture was delivered";
    frames++;
    got.insert(got.end(), vcl.begin(), vcl.end());
  }
  EXPECT_EQ(kFrames - 1, frames);
  // Each unit must equal a complete encoder unit, so a shortened one or one joined across the gap
  // would not be found.
  for (const Bytes& u : got) EXPECT_NE(ref_vcl.end(), std::find(ref_vcl.begin(), ref_vcl.end(), u));
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Payloaders, GstNal, ::testing::ValuesIn(kGstCases),
                         [](const ::testing::TestParamInfo<GstCase>& i) { return std::string(i.param.name); });

// Hand-made H.264 packet runs.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
// filled() steps by 13 modulo 256, so the values repeat only after 256 bytes. Swapped, missing or
// doubled fragments therefore change the result.
const Bytes kIdrBody = filled(300, 0x20);  // slice data after the NAL header 0x65

// Builds an aggregate: the type 24 header, then each unit behind a 16-bit big-endian size. The
// 6-byte kSps gets 00 06; an empty unit leaves just 00 00.
Bytes stap_a(std::initializer_list<Bytes> units) {
  Bytes p = {0x18};
  for (const Bytes& u : units) {
    p.push_back(uint8_t(u.size() >> 8));
    p.push_back(uint8_t(u.size()));
    p.insert(p.end(), u.begin(), u.end());
  }
  return p;
}

// FU-A fragments of the NAL unit (header byte + body).
std::vector<Bytes> fu_a(uint8_t nal_hdr, const Bytes& body, size_t parts) {
  std::vector<Bytes> out;
  // Rounds up so that parts fragments cover the whole body; the last may be shorter. 300 bytes in
  // 3 parts give 100 each, 43 bytes in 2 give 22 and 21.
  size_t step = (body.size() + parts - 1) / parts;
  for (size_t i = 0; i < parts; i++) {
    size_t from = i * step, to = std::min(body.size(), from + step);
    // The start bit goes on the first fragment and the end bit on the last. For header 0x65 and
    // three parts the FU headers are 0x85, 0x05 and 0x45.
    uint8_t fu_hdr = uint8_t((i == 0 ? 0x80 : 0) | (i + 1 == parts ? 0x40 : 0) | (nal_hdr & 0x1F));
    // The indicator keeps the top three bits of the original header and replaces the type by 28,
    // so 0x65 becomes 0x7C. The receiver has to rebuild 0x65 from both bytes.
    Bytes p = {uint8_t((nal_hdr & 0xE0) | 28), fu_hdr};
    p.insert(p.end(), body.begin() + long(from), body.begin() + long(to));
    out.push_back(p);
  }
  return out;
}

// The expected form of a delivery: a 4-byte start code before every unit, not just the first.
Bytes annexb(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The whole unit that the fragments made by fu_a(0x65, kIdrBody, n) must add up to.
Bytes idr() { return cat({{0x65}, kIdrBody}); }

// The parameter sets of a STAP-A stay in the access unit of the slice that
// follows; the unit goes out once, at the marker.
TEST(RtpDepackH264, StapThenFragmentsMakeOneAccessUnit) {
  Depack d(RTP_DEPACK_H264);
  // All four packets share timestamp 9000 and only the last has the marker, so nothing may go out
  // before it.
  auto frags = fu_a(0x65, kIdrBody, 3);
  EXPECT_EQ(1, d.feed(rtp(1, 9000, false, stap_a({kSps, kPps}))));
  EXPECT_EQ(1, d.feed(rtp(2, 9000, false, frags[0])));
  EXPECT_EQ(1, d.feed(rtp(3, 9000, false, frags[1])));
  EXPECT_EQ(1, d.feed(rtp(4, 9000, true, frags[2])));
  ASSERT_EQ(1u, d.out.size());
  EXPECT_EQ(annexb({kSps, kPps, idr()}), d.out[0].data);
  // The delivery carries the sequence number of the packet that completed it.
  EXPECT_EQ(4, d.out[0].seq);
  EXPECT_EQ(9000u, d.out[0].ts);
  EXPECT_EQ(Bytes(kSps), Bytes(d.ctx.h264.sps.data + 4, d.ctx.h264.sps.data + d.ctx.h264.sps.len));
  EXPECT_EQ(Bytes(kPps), Bytes(d.ctx.h264.pps.data + 4, d.ctx.h264.pps.data + d.ctx.h264.pps.len));
}

// One packet sequence for a fresh context, with the return value wanted for each packet and the
// complete list of deliveries in order.
struct RunCase {
  const char* name;
  std::vector<std::pair<Bytes, int>> packets;  // packet and expected result
  std::vector<Bytes> deliveries;
};

std::vector<RunCase> h264_runs() {
  auto f = fu_a(0x65, kIdrBody, 3);
  // These two fragments carry the same unit as p_slice below, so a run can send it in pieces and
  // expect it whole.
  auto g = fu_a(0x41, filled(200, 0x50), 2);
  Bytes p_slice = cat({{0x41}, filled(200, 0x50)});
  Bytes small = {0x41, 1, 2, 3};
  // In each row the arguments of rtp() are sequence number, timestamp and marker. A jump in the
  // first is a loss, a new timestamp is a new picture. A loss hurts only an unfinished picture: 1
  // then 3 inside timestamp 100 drops it, while 1 then 5 after a marker costs nothing. The bad
  // STAP-A announces 0x40 = 64 bytes where one is left, and 0x1D is type 29, FU-B.
  return {
      {"lost middle fragment drops the picture, the next one comes",
       {{rtp(1, 100, false, f[0]), 1}, {rtp(3, 100, true, f[2]), 0}, {rtp(4, 200, true, small), 1}},
       {annexb({small})}},
      {"lost first fragment: the rest of the picture is skipped",
       {{rtp(10, 100, true, small), 1}, {rtp(12, 200, false, f[1]), 0}, {rtp(13, 200, true, f[2]), 0},
        {rtp(14, 300, false, g[0]), 1}, {rtp(15, 300, true, g[1]), 1}},
       {annexb({small}), annexb({p_slice})}},
      {"fragment start without end, then a new start: the picture is dropped",
       {{rtp(1, 100, false, f[0]), 1}, {rtp(2, 100, false, f[0]), 0}, {rtp(3, 100, true, f[2]), 0},
        {rtp(4, 200, true, small), 1}},
       {annexb({small})}},
      {"continuation without a start is dropped",
       {{rtp(1, 100, false, f[1]), 0}, {rtp(2, 100, true, f[2]), 0}, {rtp(3, 200, true, small), 1}},
       {annexb({small})}},
      {"marker inside a fragment drops the picture",
       {{rtp(1, 100, false, f[0]), 1}, {rtp(2, 100, true, f[1]), 0}, {rtp(3, 200, true, small), 1}},
       {annexb({small})}},
      {"zero-length unit inside STAP-A is skipped",
       {{rtp(1, 100, true, stap_a({kSps, {}, kPps})), 1}},
       {annexb({kSps, kPps})}},
      {"STAP-A unit size past the packet drops it",
       {{rtp(1, 100, false, cat({stap_a({kSps}), {0x00, 0x40, 0x68}})), 0}, {rtp(2, 200, true, small), 1}},
       {annexb({small})}},
      {"FU-B is refused and costs its picture",
       {{rtp(1, 100, false, {0x1D, 0x85, 0x00, 0x01, 9, 9}), 0}, {rtp(2, 100, true, small), 0},
        {rtp(3, 200, true, small), 1}},
       {annexb({small})}},
      {"another payload type is dropped",
       {{rtp(1, 100, true, small), 1}, {rtp(2, 200, true, small, 97), 0}, {rtp(3, 300, true, small), 1}},
       {annexb({small}), annexb({small})}},
      {"two slices of one picture are one access unit",
       {{rtp(1, 100, false, small), 1}, {rtp(2, 100, true, p_slice), 1}},
       {annexb({small, p_slice})}},
      {"a picture without marker goes out when the next one starts",
       {{rtp(1, 100, false, small), 1}, {rtp(2, 200, true, p_slice), 1}},
       {annexb({small}), annexb({p_slice})}},
      {"a gap between pictures loses nothing",
       {{rtp(1, 100, true, small), 1}, {rtp(5, 200, true, p_slice), 1}},
       {annexb({small}), annexb({p_slice})}},
  };
}

TEST(RtpDepackH264, PacketRuns) {
  for (const RunCase& c : h264_runs()) {
    // A new context for every run, so that no sequence number or half-built picture carries over.
    Depack d(RTP_DEPACK_H264);
    int i = 0;
    for (auto& [pkt, want] : c.packets) EXPECT_EQ(want, d.feed(pkt)) << c.name << " packet " << i++;
    std::vector<Bytes> got;
    for (const Delivery& del : d.out) got.push_back(del.data);
    // Compares the whole list, so an extra delivery fails as surely as a missing one.
    EXPECT_EQ(c.deliveries, got) << c.name;
  }
}

TEST(RtpDepackH264, ParameterSetsComeOnlyFromWholeUnits) {
  Depack d(RTP_DEPACK_H264);
  // A continuation whose first data byte looks like an SPS header.
  Bytes body = cat({{0x00}, {0x67, 0x42}, filled(40, 1)});
  auto f = fu_a(0x65, body, 2);
  // Bytes 0 and 1 are the FU indicator and header, so index 2 is the first data byte. Only a real
  // unit header may trigger the capture, not data that happens to look like one.
  f[1][2] = 0x67;
  d.feed(rtp(1, 100, false, f[0]));
  d.feed(rtp(2, 100, true, f[1]));
  EXPECT_EQ(0, d.ctx.h264.sps.len);
  // A fragmented SPS is captured whole, once.
  Bytes long_sps = cat({{0x67}, filled(120, 3)});
  // fu_a takes the body without its header byte, because the header travels in the indicator and
  // FU header.
  auto s = fu_a(0x67, Bytes(long_sps.begin() + 1, long_sps.end()), 3);
  d.feed(rtp(3, 200, false, s[0]));
  d.feed(rtp(4, 200, false, s[1]));
  d.feed(rtp(5, 200, true, s[2]));
  // 121 bytes of SPS plus the 4-byte start code make 125.
  ASSERT_EQ(int(long_sps.size()) + 4, d.ctx.h264.sps.len);
  EXPECT_EQ(long_sps, Bytes(d.ctx.h264.sps.data + 4, d.ctx.h264.sps.data + d.ctx.h264.sps.len));
  // A different SPS arriving later does not replace the one already held.
  d.feed(rtp(6, 300, true, kSps));
  EXPECT_EQ(long_sps, Bytes(d.ctx.h264.sps.data + 4, d.ctx.h264.sps.data + d.ctx.h264.sps.len));
  // Longer than 252 bytes: not kept.
  Depack e(RTP_DEPACK_H264);
  // A 261-byte PPS; the stored length must stay 0 rather than hold a shortened set.
  e.feed(rtp(1, 100, true, cat({{0x68}, filled(260, 1)})));
  EXPECT_EQ(0, e.ctx.h264.pps.len);
}

TEST(RtpDepackH264, UnitThatDoesNotFitIsDroppedAndTheNextComes) {
  Depack d(RTP_DEPACK_H264, 600);
  // Three fragments of 300 bytes. Two of them with the unit header and start code need 605 bytes,
  // more than the whole 600-byte buffer, so the second must be refused.
  auto f = fu_a(0x65, filled(900, 1), 3);
  d.feed(rtp(1, 100, false, f[0]));
  EXPECT_EQ(0, d.feed(rtp(2, 100, false, f[1])));
  // Once the unit has overflowed, its remaining fragment is refused too, even though it carries
  // the end bit and marker.
  EXPECT_EQ(0, d.feed(rtp(3, 100, true, f[2])));
  // The next timestamp starts from an empty buffer again.
  EXPECT_EQ(1, d.feed(rtp(4, 200, true, {0x41, 7})));
  ASSERT_EQ(1u, d.out.size());
  EXPECT_EQ(annexb({{0x41, 7}}), d.out[0].data);
}

// H.265 with DON fields (sprop-max-don-diff > 0): aggregation packet with
// DONL and DOND, a fragment with DONL and a single unit with DONL.
TEST(RtpDepackH265, DonlFieldsAreSkipped) {
  const Bytes vps = {0x40, 0x01, 0x0C, 0x01, 0xFF};
  const Bytes sps = {0x42, 0x01, 0x01, 0x01, 0x60};
  const Bytes pps = {0x44, 0x01, 0xC1, 0x72};
  Bytes ap = {0x60, 0x01, 0x00, 0x05};  // type 48, DONL
  for (size_t i = 0; i < 3; i++) {
    const Bytes& u = i == 0 ? vps : (i == 1 ? sps : pps);
    // The first unit is covered by the 2-byte DONL; each later one has a single DOND byte before
    // its size.
    if (i > 0) ap.push_back(0x00);  // DOND
    // High byte of the 16-bit size, 0 because these units are 4 or 5 bytes long.
    ap.push_back(0);
    ap.push_back(uint8_t(u.size()));
    ap.insert(ap.end(), u.begin(), u.end());
  }
  Bytes body = filled(100, 9);
  // 0x62 is type 49, a fragment. The FU header has the start bit and the real type 19, followed by
  // the two DON bytes and half of the body.
  Bytes fu1 = cat({{0x62, 0x01, 0x80 | 19, 0x00, 0x06}, Bytes(body.begin(), body.begin() + 50)});
  Bytes fu2 = cat({{0x62, 0x01, 0x40 | 19, 0x00, 0x06}, Bytes(body.begin() + 50, body.end())});
  Bytes single = {0x02, 0x01, 0x00, 0x07, 0xAA, 0xBB};

  Depack d(RTP_DEPACK_H265);
  // Nothing in a packet tells whether DON fields are present, so the flag must be set before the
  // first packet is fed.
  d.ctx.h265.donl = 1;
  EXPECT_EQ(1, d.feed(rtp(1, 50, true, ap)));
  EXPECT_EQ(1, d.feed(rtp(2, 100, false, fu1)));
  EXPECT_EQ(1, d.feed(rtp(3, 100, true, fu2)));
  EXPECT_EQ(1, d.feed(rtp(4, 200, true, single)));
  ASSERT_EQ(3u, d.out.size());
  EXPECT_EQ(annexb({vps, sps, pps}), d.out[0].data);
  // The rebuilt header takes its type from the FU header: 19 shifted left by one is 0x26, and the
  // second byte 0x01 is kept.
  EXPECT_EQ(annexb({cat({{0x26, 0x01}, body})}), d.out[1].data);
  // 02 01 is the unit header and 00 07 the DONL, which must vanish from between header and data.
  EXPECT_EQ(annexb({{0x02, 0x01, 0xAA, 0xBB}}), d.out[2].data);
  EXPECT_EQ(vps, Bytes(d.ctx.h265.vps.data + 4, d.ctx.h265.vps.data + d.ctx.h265.vps.len));
  EXPECT_EQ(pps, Bytes(d.ctx.h265.pps.data + 4, d.ctx.h265.pps.data + d.ctx.h265.pps.len));
}

// Every refused packet has the marker set, yet must not cause a delivery. The valid packet at the
// end, with a new timestamp, has to be the only one that goes out.
TEST(RtpDepackH265, ShortAndOversizedPacketsAreRefused) {
  Depack d(RTP_DEPACK_H265);
  EXPECT_EQ(0, d.feed(rtp(1, 100, true, {0x62})));
  EXPECT_EQ(0, d.feed(rtp(2, 100, true, {0x62, 0x01})));                            // FU without header
  EXPECT_EQ(0, d.feed(rtp(3, 200, true, {0x60, 0x01, 0x00, 0x09, 0x40, 0x01})));  // AP size past end
  EXPECT_EQ(0, d.feed(rtp(4, 300, true, {0x64, 0x01, 0x00})));                      // PACI
  EXPECT_EQ(1, d.feed(rtp(5, 400, true, {0x02, 0x01, 0x55})));
  ASSERT_EQ(1u, d.out.size());
}

}  // namespace
