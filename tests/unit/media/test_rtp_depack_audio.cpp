// AAC (RFC 3640) and G.711 depacketizers: GStreamer payloader streams come
// back as the encoder's frames; hand-made packets cover AU header tables,
// fragments and malformed lengths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/rtp_depack.h"
#include "tests/unit/media/test_rtp_depack_util.h"

using namespace depack_test;

namespace {

std::string four(int i) {
  std::string s = std::to_string(i);
  return std::string(4 - s.size(), '0') + s;
}

TEST(RtpDepackAac, PayloaderStreamComesBackAsTheEncodersFrames) {
  ScopedTempDir dir;
  std::string p = "audiotestsrc num-buffers=20 ! audio/x-raw,rate=44100,channels=2 ! voaacenc ! "
                  "audio/mpeg,stream-format=raw ! tee name=t t. ! queue ! multifilesink location=" + dir.path() +
                  "/au%04d.aac t. ! queue ! rtpmp4gpay mtu=300 ! rtpstreampay ! filesink location=" + dir.path() +
                  "/rtp.bin";
  ASSERT_TRUE(run_gst(p)) << p;
  std::vector<Bytes> ref;
  for (int i = 0;; i++) {
    std::string f = dir.path() + "/au" + four(i) + ".aac";
    if (access(f.c_str(), R_OK) != 0) break;
    ref.push_back(file_bytes(f));
  }
  ASSERT_GT(ref.size(), 10u);
  Depack d(RTP_DEPACK_AAC, RTP_AUDIO_DEPACK_BUF_SIZE);
  for (Bytes& pkt : read_rtp_stream(dir.path() + "/rtp.bin")) EXPECT_EQ(1, d.feed(pkt));
  std::vector<Bytes> got;
  for (const Delivery& del : d.out) got.push_back(del.data);
  EXPECT_EQ(ref, got);
}

// AU headers of 16 bits (sizeLength 13, indexLength 3) before the data.
Bytes aac_packet(std::initializer_list<Bytes> aus) {
  Bytes hdr;
  for (const Bytes& au : aus) {
    int v = int(au.size()) << 3;
    hdr.push_back(uint8_t(v >> 8));
    hdr.push_back(uint8_t(v));
  }
  int bits = int(hdr.size()) * 8;
  Bytes p = {uint8_t(bits >> 8), uint8_t(bits)};
  p.insert(p.end(), hdr.begin(), hdr.end());
  for (const Bytes& au : aus) p.insert(p.end(), au.begin(), au.end());
  return p;
}

TEST(RtpDepackAac, AuHeaderTables) {
  const Bytes a = filled(30, 1), b = filled(50, 2);
  struct Case {
    const char* name;
    Bytes payload;
    int result;
    std::vector<Bytes> want;
  };
  Bytes two_au = aac_packet({a, b});
  Bytes past = {0x00, 0x40, 0x01};      // 64 bits of headers in a 3-byte packet
  Bytes cut_second = two_au;
  cut_second.resize(cut_second.size() - 10);
  std::vector<Case> cases = {
      {"16 bits: one AU", aac_packet({a}), 1, {a}},
      {"32 bits: two AUs", two_au, 1, {a, b}},
      {"header length past the packet", past, 0, {}},
      {"second AU cut short: the first still comes", cut_second, 0, {a}},
      {"fewer header bits than one header", {0x00, 0x08, 0xFF, 1, 2}, 0, {}},
      {"single byte", {0x00}, 0, {}},
  };
  for (const Case& c : cases) {
    Depack d(RTP_DEPACK_AAC, RTP_AUDIO_DEPACK_BUF_SIZE);
    EXPECT_EQ(c.result, d.feed(rtp(1, 1024, true, c.payload, 97))) << c.name;
    std::vector<Bytes> got;
    for (const Delivery& del : d.out) got.push_back(del.data);
    EXPECT_EQ(c.want, got) << c.name;
  }
}

// One AU of 900 bytes in three fragments (each carrying the full size).
std::vector<Bytes> aac_fragments(const Bytes& au) {
  std::vector<Bytes> out;
  for (size_t off = 0; off < au.size(); off += 300) {
    int v = int(au.size()) << 3;
    Bytes p = {0x00, 0x10, uint8_t(v >> 8), uint8_t(v)};
    p.insert(p.end(), au.begin() + long(off), au.begin() + long(std::min(au.size(), off + 300)));
    out.push_back(p);
  }
  return out;
}

TEST(RtpDepackAac, FragmentedAuIsJoinedAndALostFragmentCostsIt) {
  Bytes au = filled(900, 5);
  auto f = aac_fragments(au);
  Depack d(RTP_DEPACK_AAC, RTP_AUDIO_DEPACK_BUF_SIZE);
  EXPECT_EQ(1, d.feed(rtp(1, 1000, false, f[0], 97)));
  EXPECT_EQ(1, d.feed(rtp(2, 1000, false, f[1], 97)));
  EXPECT_EQ(1, d.feed(rtp(3, 1000, true, f[2], 97)));
  ASSERT_EQ(1u, d.out.size());
  EXPECT_EQ(au, d.out[0].data);
  // Middle fragment lost: nothing of that AU, the next whole AU comes.
  EXPECT_EQ(1, d.feed(rtp(4, 2024, false, f[0], 97)));
  EXPECT_EQ(0, d.feed(rtp(6, 2024, true, f[2], 97)));
  Bytes small = filled(20, 9);
  EXPECT_EQ(1, d.feed(rtp(7, 3048, true, aac_packet({small}), 97)));
  ASSERT_EQ(2u, d.out.size());
  EXPECT_EQ(small, d.out[1].data);
  // First fragment lost: the tail alone does not add up and is dropped.
  d.feed(rtp(9, 4072, false, f[1], 97));
  EXPECT_EQ(0, d.feed(rtp(10, 4072, true, f[2], 97)));
  EXPECT_EQ(2u, d.out.size());
}

TEST(RtpDepackAac, OversizedAuIsRefused) {
  Depack d(RTP_DEPACK_AAC, 256);
  auto f = aac_fragments(filled(900, 5));
  EXPECT_EQ(0, d.feed(rtp(1, 1000, false, f[0], 97)));
  Bytes big = filled(300, 1);
  EXPECT_EQ(0, d.feed(rtp(2, 2000, true, aac_packet({big}), 97)));
  EXPECT_TRUE(d.out.empty());
}

TEST(RtpDepackAac, FmtpLengthsAreUsed) {
  // sizeLength 6, indexLength 2: one 8-bit header per AU.
  Depack d(RTP_DEPACK_AAC, RTP_AUDIO_DEPACK_BUF_SIZE);
  d.ctx.aac.size_length = 6;
  d.ctx.aac.index_length = 2;
  d.ctx.aac.index_delta_length = 2;
  Bytes a = filled(10, 1), b = filled(20, 2);
  Bytes p = {0x00, 0x10, uint8_t(10 << 2), uint8_t(20 << 2)};
  p.insert(p.end(), a.begin(), a.end());
  p.insert(p.end(), b.begin(), b.end());
  EXPECT_EQ(1, d.feed(rtp(1, 1000, true, p, 97)));
  ASSERT_EQ(2u, d.out.size());
  EXPECT_EQ(a, d.out[0].data);
  EXPECT_EQ(b, d.out[1].data);
  d.ctx.aac.size_length = 0;
  EXPECT_EQ(0, d.feed(rtp(2, 2000, true, p, 97)));
}

TEST(RtpDepackPcm, PayloaderStreamComesBackWhole) {
  ScopedTempDir dir;
  std::string p = "audiotestsrc num-buffers=30 ! audio/x-raw,rate=8000,channels=1 ! alawenc ! tee name=t t. ! "
                  "queue ! filesink location=" + dir.path() + "/ref.alaw t. ! queue ! rtppcmapay ! rtpstreampay ! "
                  "filesink location=" + dir.path() + "/rtp.bin";
  ASSERT_TRUE(run_gst(p)) << p;
  Depack d(RTP_DEPACK_PCM, RTP_AUDIO_DEPACK_BUF_SIZE);
  auto pkts = read_rtp_stream(dir.path() + "/rtp.bin");
  for (Bytes& pkt : pkts) EXPECT_EQ(1, d.feed(pkt));
  // What is still collected goes out at the next loss or marker; flush it.
  Bytes last = rtp(uint16_t((pkts.back()[2] << 8 | pkts.back()[3]) + 1), 0, true, {}, 8,
                   uint32_t(pkts.back()[8] << 24 | pkts.back()[9] << 16 | pkts.back()[10] << 8 | pkts.back()[11]));
  d.feed(last);
  Bytes got;
  for (const Delivery& del : d.out) got.insert(got.end(), del.data.begin(), del.data.end());
  EXPECT_EQ(file_bytes(dir.path() + "/ref.alaw"), got);
  ASSERT_GE(d.out.size(), 2u);
  EXPECT_EQ(pkts[0].size() - 12, d.out[0].data.size());  // the marked first packet alone
}

}  // namespace
