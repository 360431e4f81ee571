// The browser's feedback messages: generic NACK, PLI, FIR and REMB in
// compounds, good, truncated and hostile.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "webrtc/rtcp_feedback.h"
#include "webrtc/rtcp_receive.h"

namespace {

// Builds RTCP feedback packets byte by byte and checks what rtcp_read_compound makes of them. The
// message builders end in fb, which writes the common header; cat joins packets into a compound,
// and read runs the parser and hands back only the feedback part. The tests then compare counters,
// decoded fields and list limits. Several malformed inputs are good packets with a few bytes
// patched.
typedef std::vector<uint8_t> Bytes;

void put32(Bytes* v, uint32_t x) {
  for (int i = 0; i < 4; i++) v->push_back(uint8_t(x >> (24 - 8 * i)));
}
void put16(Bytes* v, uint16_t x) {
  v->push_back(uint8_t(x >> 8));
  v->push_back(uint8_t(x));
}

// A feedback packet: header, sender SSRC, media SSRC, then fci.
Bytes fb(int pt, int fmt, uint32_t media, const Bytes& fci) {
  Bytes v;
  v.push_back(uint8_t(0x80 | fmt));
  v.push_back(uint8_t(pt));
  // The length field counts 32-bit words less one: a NACK with one entry has 16 bytes and gets 3.
  // An fci whose size is not a multiple of four would be rounded down.
  put16(&v, uint16_t((12 + fci.size()) / 4 - 1));
  put32(&v, 0xB0B);
  put32(&v, media);
  v.insert(v.end(), fci.begin(), fci.end());
  return v;
}

Bytes nack(uint32_t media, std::vector<std::pair<uint16_t, uint16_t>> items) {
  Bytes fci;
  for (auto& it : items) {
    put16(&fci, it.first);
    put16(&fci, it.second);
  }
  return fb(RTCP_PT_RTPFB, RTCP_FMT_NACK, media, fci);
}

Bytes pli(uint32_t media) { return fb(RTCP_PT_PSFB, RTCP_FMT_PLI, media, {}); }

// The media SSRC in the header stays 0 because each 8-byte entry names its own target: SSRC,
// sequence number, three reserved bytes.
Bytes fir(std::vector<std::pair<uint32_t, uint8_t>> entries) {
  Bytes fci;
  for (auto& e : entries) {
    put32(&fci, e.first);
    fci.push_back(e.second);
    fci.push_back(0);
    fci.push_back(0);
    fci.push_back(0);
  }
  return fb(RTCP_PT_PSFB, RTCP_FMT_FIR, 0, fci);
}

// claimed overrides the SSRC count byte so that it can disagree with the list; a negative value
// writes the true count.
Bytes remb(int exp, uint32_t mantissa, std::vector<uint32_t> ssrcs, int claimed = -1) {
  Bytes fci = {'R', 'E', 'M', 'B'};
  fci.push_back(uint8_t(claimed < 0 ? ssrcs.size() : size_t(claimed)));
  // The top two bits of the 18-bit mantissa share a byte with the exponent. For exponent 3 and
  // 187500 (0x2DC6C) the byte is 3 << 2 | 2 = 14, then 0xDC6C follows; the rate is 187500 << 3 =
  // 1500000.
  fci.push_back(uint8_t((exp << 2) | ((mantissa >> 16) & 3)));
  put16(&fci, uint16_t(mantissa));
  for (uint32_t s : ssrcs) put32(&fci, s);
  return fb(RTCP_PT_PSFB, RTCP_FMT_AFB, 0, fci);
}

Bytes rr() {
  Bytes v = {0x80, 201, 0, 1};
  put32(&v, 0xB0B);
  return v;
}

Bytes cat(std::vector<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

RTCP_FEEDBACK read(const Bytes& b) {
  RTCP_RECEIVED rx;
  // A pattern instead of zeros exposes a field the parser leaves unset; even the empty case
  // expects zeros.
  memset(&rx, 0x5A, sizeof(rx));
  rtcp_read_compound(b.data(), int(b.size()), &rx);
  return rx.feedback;
}

TEST(RtcpFeedback, Compounds) {
  // nack_messages counts packets, nacks their entries. dropped rises for a packet that fits the
  // buffer but has bad contents; a length past the end or a wrong version ends the walk without
  // counting.
  struct Case {
    const char* name;
    Bytes data;
    int nack_messages, nacks, keys, remb_valid;
    uint64_t remb_bps;
    int dropped;
  } cases[] = {
      {"receiver report then a NACK", cat({rr(), nack(7, {{100, 0x8001}})}), 1, 1, 0, 0, 0, 0},
      {"NACK with two entries", nack(7, {{1, 0}, {65535, 3}}), 1, 2, 0, 0, 0, 0},
      {"PLI", cat({rr(), pli(7)}), 0, 0, 1, 0, 0, 0},
      {"FIR with two entries", fir({{7, 1}, {8, 2}}), 0, 0, 2, 0, 0, 0},
      {"REMB 1.5 Mbit/s", remb(3, 187500, {7}), 0, 0, 0, 1, 1500000, 0},
      {"REMB without SSRCs", remb(0, 1000, {}), 0, 0, 0, 1, 1000, 0},
      {"REMB saturates", remb(63, 0x3FFFF, {7}), 0, 0, 0, 1, 1ull << 53, 0},
      {"REMB claims more SSRCs than it holds", remb(1, 10, {7}, 5), 0, 0, 0, 0, 0, 1},
      {"other application message", [] {
         Bytes fci = {'X', 'Y', 'Z', 'W', 0, 0, 0, 0};
         return fb(RTCP_PT_PSFB, RTCP_FMT_AFB, 0, fci);
       }(), 0, 0, 0, 0, 0, 0},
      {"all kinds in one compound", cat({rr(), nack(7, {{5, 0}}), pli(7), remb(0, 64000, {7})}), 1, 1, 1, 1, 64000, 0},
      {"feedback header too short", Bytes{0x81, 205, 0, 1, 0, 0, 0, 1}, 0, 0, 0, 0, 0, 1},
      {"length past the end stops the walk", [] {
         Bytes b = nack(7, {{1, 0}});
         b[3] = 20;
         return b;
       }(), 0, 0, 0, 0, 0, 0},
      {"truncated after a good one", [] {
         Bytes b = cat({pli(7), nack(7, {{1, 0}})});
         b.resize(b.size() - 2);
         return b;
       }(), 0, 0, 1, 0, 0, 0},
      {"other transport feedback (transport-cc)", fb(RTCP_PT_RTPFB, 15, 7, Bytes(8, 0)), 0, 0, 0, 0, 0, 0},
      {"padding is not read as entries", [] {
         // The padding, whose last byte holds its size, makes the packet 20 bytes long and the
         // length field 4. Read as an entry it would give two nacks instead of one.
         Bytes b = nack(7, {{1, 0}});
         b[0] |= 0x20;
         Bytes pad = {0, 0, 0, 4};
         b.insert(b.end(), pad.begin(), pad.end());
         b[3] = uint8_t(b.size() / 4 - 1);
         return b;
       }(), 1, 1, 0, 0, 0, 0},
      {"bad padding count", [] {
         Bytes b = nack(7, {{1, 0}});
         b[0] |= 0x20;
         // The last byte now claims 200 bytes of padding in a 16-byte packet.
         b.back() = 200;
         return b;
       }(), 0, 0, 0, 0, 0, 1},
      {"wrong version", [] {
         Bytes b = pli(7);
         b[0] = 0x41;
         return b;
       }(), 0, 0, 0, 0, 0, 0},
      {"empty", Bytes{}, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTCP_FEEDBACK f = read(c.data);
    EXPECT_EQ(c.nack_messages, f.nack_messages);
    EXPECT_EQ(c.nacks, f.nack_count);
    EXPECT_EQ(c.keys, f.key_count);
    EXPECT_EQ(c.remb_valid, f.remb_valid);
    if (c.remb_valid) {
      EXPECT_EQ(c.remb_bps, f.remb_bps);
    }
    EXPECT_EQ(c.dropped, f.dropped);
  }
}

TEST(RtcpFeedback, Fields) {
  RTCP_FEEDBACK f = read(cat({nack(7, {{100, 0x8001}}), pli(9), fir({{11, 42}}), remb(2, 1000, {7, 8})}));
  ASSERT_EQ(1, f.nack_count);
  EXPECT_EQ(7u, f.nacks[0].media_ssrc);
  uint16_t seqs[17];
  ASSERT_EQ(3, rtcp_nack_lost(&f.nacks[0], seqs));
  EXPECT_EQ(100, seqs[0]);
  EXPECT_EQ(101, seqs[1]);
  EXPECT_EQ(116, seqs[2]);
  // PLI and FIR share one list in order of arrival. A PLI carries no sequence number, hence the
  // -1.
  ASSERT_EQ(2, f.key_count);
  EXPECT_EQ(9u, f.keys[0].media_ssrc);
  EXPECT_EQ(-1, f.keys[0].seq);
  EXPECT_EQ(11u, f.keys[1].media_ssrc);
  EXPECT_EQ(42, f.keys[1].seq);
  EXPECT_EQ(4000u, f.remb_bps);
  ASSERT_EQ(2, f.remb_ssrc_count);
  EXPECT_EQ(8u, f.remb_ssrcs[1]);

  // Sequence numbers wrap; all 16 bits give 17 packets.
  RTCP_NACK_ITEM all = {7, 65530, 0xFFFF};
  ASSERT_EQ(17, rtcp_nack_lost(&all, seqs));
  // 65530 + 5 is 65535, the next is 0, and 65530 + 16 ends at 10.
  EXPECT_EQ(65535, seqs[5]);
  EXPECT_EQ(0, seqs[6]);
  EXPECT_EQ(10, seqs[16]);
}

TEST(RtcpFeedback, BoundedLists) {
  std::vector<std::pair<uint16_t, uint16_t>> many;
  for (int i = 0; i < RTCP_MAX_NACK_ITEMS + 10; i++) many.push_back({uint16_t(i * 20), 0});
  Bytes plis;
  // Repeated PLIs for one SSRC are not merged; each takes a slot.
  for (int i = 0; i < RTCP_MAX_KEY_REQUESTS + 3; i++) {
    Bytes p = pli(7);
    plis.insert(plis.end(), p.begin(), p.end());
  }
  std::vector<uint32_t> ssrcs(RTCP_MAX_REMB_SSRCS + 2, 7);
  RTCP_FEEDBACK f = read(cat({nack(7, many), plis, remb(0, 1, ssrcs)}));
  EXPECT_EQ(RTCP_MAX_NACK_ITEMS, f.nack_count);
  EXPECT_EQ(RTCP_MAX_KEY_REQUESTS, f.key_count);
  EXPECT_EQ(RTCP_MAX_REMB_SSRCS, f.remb_ssrc_count);
  // Surplus NACK entries and key requests count one by one, but the two surplus REMB SSRCs count
  // as a single drop.
  EXPECT_EQ(10 + 3 + 1, f.dropped);
}

}  // namespace
