// AAC (RFC 3640), AAC in LATM (RFC 6416), MPEG audio (RFC 2250) and G.711
// depacketizers: GStreamer payloader streams come back as the encoder's
// frames; hand-made packets cover AU header tables, fragments and malformed
// lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/rtp_depack.h"
#include "tests/unit/media/test_rtp_depack_util.h"

using namespace depack_test;

namespace {

// Checks the AAC, LATM, MPEG audio and PCM depacketizers in two ways. The stream tests let one
// GStreamer pipeline write the encoder's output both to reference files and, through a payloader,
// to an RTP file, then feed the packets in order and compare the deliveries with the reference.
// The hand-made tests build payloads with small helpers and check return values and deliveries for
// fragments, losses and bad lengths. Depack keeps the context and collects deliveries in out, so
// sequence numbers passed to one object matter: a skipped number stands for a lost packet.
std::string four(int i) {
  std::string s = std::to_string(i);
  // Pads to the width of %04d in the pipelines, so 7 becomes 0007. The text must not exceed four
  // characters, as the subtraction is unsigned.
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
  // The number of frames is not known beforehand; the first missing number ends the list.
  for (int i = 0;; i++) {
    std::string f = dir.path() + "/au" + four(i) + ".aac";
    if (access(f.c_str(), R_OK) != 0) break;
    ref.push_back(file_bytes(f));
  }
  // Without this, a pipeline that encoded nothing would leave two empty lists that compare equal.
  ASSERT_GT(ref.size(), 10u);
  Depack d(RTP_DEPACK_AAC, RTP_AUDIO_DEPACK_BUF_SIZE);
  // A packet that holds just a fragment must also return 1, although it delivers nothing yet.
  for (Bytes& pkt : read_rtp_stream(dir.path() + "/rtp.bin")) EXPECT_EQ(1, d.feed(pkt));
  std::vector<Bytes> got;
  for (const Delivery& del : d.out) got.push_back(del.data);
  EXPECT_EQ(ref, got);
}

// AU headers of 16 bits (sizeLength 13, indexLength 3) before the data.
Bytes aac_packet(std::initializer_list<Bytes> aus) {
  Bytes hdr;
  for (const Bytes& au : aus) {
    // The size takes the upper 13 bits and the index, 0 here, the lower 3. An AU of 30 bytes gives
    // 240, sent as 00 F0. Sizes must stay below 8192 to fit.
    int v = int(au.size()) << 3;
    hdr.push_back(uint8_t(v >> 8));
    hdr.push_back(uint8_t(v));
  }
  // The leading 16-bit field counts header bits, not bytes: two AUs give 32, sent as 00 20.
  int bits = int(hdr.size()) * 8;
  Bytes p = {uint8_t(bits >> 8), uint8_t(bits)};
  // The headers stand together in front, followed by the AU data in the same order.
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
  // Takes 10 of the 50 bytes of b while its header still says 50. The packet returns 0, yet a has
  // already been delivered, so a result of 0 does not mean that nothing came out.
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
    // A new object per case, since each case reuses sequence number 1.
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
    // The header repeats the size of the whole AU, 900, and not the 300 bytes present. That
    // difference tells a fragment from a complete AU.
    int v = int(au.size()) << 3;
    Bytes p = {0x00, 0x10, uint8_t(v >> 8), uint8_t(v)};
    // std::min keeps the last slice inside the AU when its size is no multiple of 300.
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
  // Number 5 is missing, so the 300 bytes collected from f[0] are given up and this tail is
  // refused.
  EXPECT_EQ(0, d.feed(rtp(6, 2024, true, f[2], 97)));
  Bytes small = filled(20, 9);
  // A whole AU after the loss must come out untouched by the abandoned fragments.
  EXPECT_EQ(1, d.feed(rtp(7, 3048, true, aac_packet({small}), 97)));
  ASSERT_EQ(2u, d.out.size());
  EXPECT_EQ(small, d.out[1].data);
  // First fragment lost: the tail alone does not add up and is dropped.
  d.feed(rtp(9, 4072, false, f[1], 97));
  // With f[1] and f[2] there are 600 of the announced 900 bytes when the marker arrives.
  EXPECT_EQ(0, d.feed(rtp(10, 4072, true, f[2], 97)));
  EXPECT_EQ(2u, d.out.size());
}

TEST(RtpDepackAac, OversizedAuIsRefused) {
  Depack d(RTP_DEPACK_AAC, 256);
  auto f = aac_fragments(filled(900, 5));
  // Refused at the first fragment: the announced 900 bytes can never fit in 256, and the 300 bytes
  // present do not fit either.
  EXPECT_EQ(0, d.feed(rtp(1, 1000, false, f[0], 97)));
  Bytes big = filled(300, 1);
  // The same limit holds for an unfragmented AU, here 300 bytes.
  EXPECT_EQ(0, d.feed(rtp(2, 2000, true, aac_packet({big}), 97)));
  EXPECT_TRUE(d.out.empty());
}

TEST(RtpDepackAac, FmtpLengthsAreUsed) {
  // sizeLength 6, indexLength 2: one 8-bit header per AU.
  Depack d(RTP_DEPACK_AAC, RTP_AUDIO_DEPACK_BUF_SIZE);
  d.ctx.aac.size_length = 6;
  d.ctx.aac.index_length = 2;
  // The first AU header uses the index length and later ones the delta length, so both are set to
  // 2 to make the two headers 8 bits wide.
  d.ctx.aac.index_delta_length = 2;
  Bytes a = filled(10, 1), b = filled(20, 2);
  // 0x0010 is 16 header bits, two headers of one byte. Size 10 shifted past the 2 index bits is
  // 40, size 20 is 80.
  Bytes p = {0x00, 0x10, uint8_t(10 << 2), uint8_t(20 << 2)};
  p.insert(p.end(), a.begin(), a.end());
  p.insert(p.end(), b.begin(), b.end());
  EXPECT_EQ(1, d.feed(rtp(1, 1000, true, p, 97)));
  ASSERT_EQ(2u, d.out.size());
  EXPECT_EQ(a, d.out[0].data);
  EXPECT_EQ(b, d.out[1].data);
  // With no size bits the AU lengths cannot be read, so the packet that worked before must now be
  // refused.
  d.ctx.aac.size_length = 0;
  EXPECT_EQ(0, d.feed(rtp(2, 2000, true, p, 97)));
}

// Frames an encoder wrote one per file (multifilesink), in order.
std::vector<Bytes> numbered_files(const std::string& dir, const char* ext) {
  std::vector<Bytes> out;
  for (int i = 0;; i++) {
    // The f prefix and four digits must match the multifilesink pattern in the pipelines that use
    // this helper.
    std::string f = dir + "/f" + four(i) + ext;
    if (access(f.c_str(), R_OK) != 0) break;
    out.push_back(file_bytes(f));
  }
  return out;
}

// rtpmp4apay (cpresent=0), with frames larger than a packet among them.
TEST(RtpDepackLatm, PayloaderStreamComesBackAsTheEncodersFrames) {
  ScopedTempDir dir;
  // White noise at a high bitrate makes large frames, so that some exceed the 400-byte packet
  // limit.
  std::string p = "audiotestsrc num-buffers=20 wave=white-noise ! audio/x-raw,rate=44100,channels=2 ! "
                  "voaacenc bitrate=256000 ! audio/mpeg,stream-format=raw ! tee name=t t. ! queue ! "
                  "multifilesink location=" + dir.path() + "/f%04d.aac t. ! queue ! rtpmp4apay mtu=400 ! "
                  "rtpstreampay ! filesink location=" + dir.path() + "/rtp.bin";
  ASSERT_TRUE(run_gst(p)) << p;
  std::vector<Bytes> ref = numbered_files(dir.path(), ".aac");
  ASSERT_GT(ref.size(), 10u);
  size_t largest = 0;
  for (const Bytes& f : ref) largest = std::max(largest, f.size());
  // Makes sure the stream really exercises the joining of fragments.
  EXPECT_GT(largest, 400u) << "some frames are fragmented";
  Depack d(RTP_DEPACK_LATM, RTP_AUDIO_DEPACK_BUF_SIZE);
  for (Bytes& pkt : read_rtp_stream(dir.path() + "/rtp.bin")) EXPECT_EQ(1, d.feed(pkt));
  std::vector<Bytes> got;
  for (const Delivery& del : d.out) got.push_back(del.data);
  EXPECT_EQ(ref, got);
}

// An audioMuxElement: the length as bytes of 255 and a last byte below it.
Bytes latm_element(const Bytes& frame) {
  Bytes e;
  size_t n = frame.size();
  // A length of 600 becomes 255, 255, 90. The loop also runs at exactly 255, so such a length
  // becomes 255, 0; the closing byte below 255 is what ends the length field.
  for (; n >= 255; n -= 255) e.push_back(255);
  e.push_back(uint8_t(n));
  e.insert(e.end(), frame.begin(), frame.end());
  return e;
}

TEST(RtpDepackLatm, ElementsAndFragments) {
  const Bytes a = filled(30, 1), b = filled(600, 2);
  Bytes two = latm_element(a);
  Bytes eb = latm_element(b);
  two.insert(two.end(), eb.begin(), eb.end());
  Bytes cut = latm_element(b);
  // The length bytes still announce 600 while 599 follow, so even one missing byte must cost the
  // element.
  cut.resize(cut.size() - 1);
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;  // the last one carries the marker
    int last_result;
    std::vector<Bytes> want;
  };
  const std::vector<Case> cases = {
      {"one element", {latm_element(a)}, 1, {a}},
      {"two elements in one packet, the second over 255 bytes", {two}, 1, {a, b}},
      {"an element in two fragments", {Bytes(eb.begin(), eb.begin() + 300), Bytes(eb.begin() + 300, eb.end())}, 1, {b}},
      {"an element cut short", {cut}, 0, {}},
      {"length bytes only", {{255, 255}}, 0, {}},
  };
  for (const Case& c : cases) {
    Depack d(RTP_DEPACK_LATM, RTP_AUDIO_DEPACK_BUF_SIZE);
    // Neither valid result, so a case without payloads could not pass by accident.
    int last = -1;
    for (size_t i = 0; i < c.payloads.size(); i++)
      last = d.feed(rtp(uint16_t(1 + i), 1024, i + 1 == c.payloads.size(), c.payloads[i], 96));
    EXPECT_EQ(c.last_result, last) << c.name;
    std::vector<Bytes> got;
    for (const Delivery& del : d.out) got.push_back(del.data);
    EXPECT_EQ(c.want, got) << c.name;
  }
  // A lost fragment costs its element; the next element comes whole.
  Depack d(RTP_DEPACK_LATM, RTP_AUDIO_DEPACK_BUF_SIZE);
  EXPECT_EQ(1, d.feed(rtp(1, 1024, false, Bytes(eb.begin(), eb.begin() + 300), 96)));
  // Number 2 is missing, and with it bytes 300 to 499 of the element, so the marked tail must not
  // be joined to the first part.
  EXPECT_EQ(0, d.feed(rtp(3, 1024, true, Bytes(eb.begin() + 500, eb.end()), 96)));
  EXPECT_EQ(1, d.feed(rtp(4, 2048, true, latm_element(a), 96)));
  ASSERT_EQ(1u, d.out.size());
  EXPECT_EQ(a, d.out[0].data);
  // More than the buffer holds.
  Depack small(RTP_DEPACK_LATM, 256);
  // The element holds 600 bytes and the buffer 256.
  EXPECT_EQ(0, small.feed(rtp(1, 1024, true, latm_element(b), 96)));
  EXPECT_TRUE(small.out.empty());
}

// rtpmpapay with MPEG-1 layer II frames of 417 or 418 bytes and packets of
// at most 300: every frame is fragmented.
TEST(RtpDepackMpa, PayloaderStreamComesBackAsWholeFrames) {
  ScopedTempDir dir;
  std::string p = "audiotestsrc num-buffers=30 ! audio/x-raw,rate=44100,channels=2 ! avenc_mp2 bitrate=128000 ! "
                  "mpegaudioparse ! tee name=t t. ! queue ! multifilesink location=" + dir.path() +
                  "/f%04d.mp2 t. ! queue ! rtpmpapay mtu=300 ! rtpstreampay ! filesink location=" + dir.path() +
                  "/rtp.bin";
  ASSERT_TRUE(run_gst(p)) << p;
  std::vector<Bytes> ref = numbered_files(dir.path(), ".mp2");
  ASSERT_GT(ref.size(), 10u);
  Depack d(RTP_DEPACK_MPA, RTP_AUDIO_DEPACK_BUF_SIZE);
  // Fragments return 1 as well; a 0 here would mean that a valid packet was refused.
  for (Bytes& pkt : read_rtp_stream(dir.path() + "/rtp.bin")) EXPECT_EQ(1, d.feed(pkt));
  std::vector<Bytes> got;
  for (const Delivery& del : d.out) got.push_back(del.data);
  EXPECT_EQ(ref, got);
}

// An MPEG-1 layer II frame: 128 kbit/s at 48 kHz is 384 bytes.
Bytes mpa_frame(uint8_t fill) {
  Bytes f = {0xFF, 0xFD, 0x84, 0x00};
  // Keeps the 4 header bytes and adds 380 of fill. The total must agree with the header: 144 *
  // 128000 / 48000 = 384. Different fill values tell the frames apart.
  f.resize(384, fill);
  return f;
}

Bytes mpa_payload(int offset, const Bytes& data) {
  // Two zero bytes, then the 16-bit position of the data within its frame: offset 200 is sent as
  // 00 C8, and 0 marks the start of a frame.
  Bytes p = {0, 0, uint8_t(offset >> 8), uint8_t(offset)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

TEST(RtpDepackMpa, FramesFragmentsAndLoss) {
  const Bytes f1 = mpa_frame(1), f2 = mpa_frame(2);
  Bytes both = f1;
  both.insert(both.end(), f2.begin(), f2.end());
  Depack d(RTP_DEPACK_MPA, RTP_AUDIO_DEPACK_BUF_SIZE);
  EXPECT_EQ(1, d.feed(rtp(1, 0, true, mpa_payload(0, both), 14)));
  EXPECT_EQ(1, d.feed(rtp(2, 6480, false, mpa_payload(0, Bytes(f1.begin(), f1.begin() + 200)), 14)));
  // Neither fragment has the marker. The frame goes out once 200 + 184 bytes reach the 384 its
  // header announces.
  EXPECT_EQ(1, d.feed(rtp(3, 6480, false, mpa_payload(200, Bytes(f1.begin() + 200, f1.end())), 14)));
  ASSERT_EQ(2u, d.out.size());
  // Two complete frames in one packet stay together as one delivery of 768 bytes.
  EXPECT_EQ(both, d.out[0].data) << "whole frames go out as they came";
  EXPECT_EQ(f1, d.out[1].data);
  // A lost first fragment: the rest of that frame does not come out.
  EXPECT_EQ(0, d.feed(rtp(5, 9720, false, mpa_payload(200, Bytes(f2.begin() + 200, f2.end())), 14)));
  // A fragment at the wrong offset.
  EXPECT_EQ(1, d.feed(rtp(6, 12960, false, mpa_payload(0, Bytes(f2.begin(), f2.begin() + 100)), 14)));
  // 100 bytes are collected, so the next offset must be 100. The sequence numbers are consecutive
  // here, which leaves the offset as the sign of the mismatch.
  EXPECT_EQ(0, d.feed(rtp(7, 12960, false, mpa_payload(150, Bytes(f2.begin() + 150, f2.end())), 14)));
  // Not a frame header, a header alone, and a frame larger than the buffer.
  EXPECT_EQ(0, d.feed(rtp(8, 16200, false, mpa_payload(0, filled(100, 7)), 14)));
  // Four bytes are just the offset header, with no audio behind it.
  EXPECT_EQ(0, d.feed(rtp(9, 19440, false, {0, 0, 0, 0}, 14)));
  // After the refused packets a whole frame must still come through, and the count of 3 shows that
  // none of them delivered anything.
  EXPECT_EQ(1, d.feed(rtp(10, 22680, true, mpa_payload(0, f2), 14)));
  ASSERT_EQ(3u, d.out.size());
  EXPECT_EQ(f2, d.out[2].data);
  Depack small(RTP_DEPACK_MPA, 256);
  EXPECT_EQ(0, small.feed(rtp(1, 0, true, mpa_payload(0, f1), 14)));
  EXPECT_TRUE(small.out.empty());
}

TEST(RtpDepackPcm, PayloaderStreamComesBackWhole) {
  ScopedTempDir dir;
  // A-law samples have no frame boundaries, so the reference is one file and the deliveries are
  // compared as one joined byte string.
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
  // The extra packet carries the marker, the next sequence number, and the SSRC read from bytes 8
  // to 11 of the last packet. Another source would be dropped. Its payload is empty, so it pushes
  // out the pending bytes without adding any.
  d.feed(last);
  Bytes got;
  for (const Delivery& del : d.out) got.insert(got.end(), del.data.begin(), del.data.end());
  EXPECT_EQ(file_bytes(dir.path() + "/ref.alaw"), got);
  // Protects the access to d.out[0] and shows that the stream did not come out as a single block.
  ASSERT_GE(d.out.size(), 2u);
  // 12 is the length of the fixed RTP header, so the rest of the packet is its payload.
  EXPECT_EQ(pkts[0].size() - 12, d.out[0].data.size());  // the marked first packet alone
}

}  // namespace
