// Received-audio reassembly: RTP header checks and the PCMA/PCMU/Opus payloads,
// as tables of packet sequences and the whole frames they must produce.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/media_types.h"
#include "media/rtp_audio_depack.h"
#include "tests/unit/common/test_util.h"

namespace {

// Turns short descriptions of RTP packets into wire bytes, runs them through the audio
// depacketizer and compares what comes out. In the table test, build makes the packet, feed hands
// it to rtp_data_rx and then to the codec's function, and collect stores the finished blocks
// through the callback's user pointer. Expected bytes are recomputed from the same description
// with payload_of. The context remembers sequence number, payload type and source between calls,
// so it is initialised once per sequence and the packets must go in table order. The remaining
// tests check header parsing, the session wrapper, a change of source and the log lines.
struct Pkt {
  uint16_t seq;
  uint32_t ts;
  uint32_t ssrc;
  int pt;
  bool marker;
  int payload_len;
};

// Payload bytes carry the packet's sequence number, so a delivery shows which
// packets it was built from and in which order.
std::vector<uint8_t> payload_of(const Pkt& p) {
  std::vector<uint8_t> v((size_t)p.payload_len);
  // The cast keeps the low 8 bits, so long payloads wrap: sequence number 1 gives 7, 8, 9 and so
  // on, number 2 starts at 14. Neighbouring packets therefore differ at the same position.
  for (int i = 0; i < p.payload_len; i++) v[(size_t)i] = uint8_t(p.seq * 7 + i);
  return v;
}

// Writes the 12-byte fixed RTP header, multi-byte fields in network order, and appends the
// payload. 0x80 is version 2 without padding, extension or CSRCs. The marker shares its byte with
// the payload type, so type 8 with the marker becomes 0x88; pt has to stay below 128 or it would
// set the marker bit itself.
std::vector<uint8_t> build(const Pkt& p) {
  std::vector<uint8_t> b = {0x80, uint8_t((p.marker ? 0x80 : 0) | p.pt), uint8_t(p.seq >> 8), uint8_t(p.seq),
                            uint8_t(p.ts >> 24), uint8_t(p.ts >> 16), uint8_t(p.ts >> 8), uint8_t(p.ts),
                            uint8_t(p.ssrc >> 24), uint8_t(p.ssrc >> 16), uint8_t(p.ssrc >> 8), uint8_t(p.ssrc)};
  std::vector<uint8_t> pl = payload_of(p);
  b.insert(b.end(), pl.begin(), pl.end());
  return b;
}

struct Delivery {
  std::vector<uint8_t> data;
  uint32_t ts;
  uint16_t seq;
};

// Copies the bytes instead of keeping the pointer, because the block can lie in the reassembly
// buffer, which later packets overwrite. The user pointer must be the std::vector<Delivery> given
// at init.
void collect(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user) {
  static_cast<std::vector<Delivery>*>(user)->push_back({std::vector<uint8_t>(data, data + len), ts, seq});
}

// A delivery expected: built from the payloads of packets `parts` (indices
// into the case's packets), stamped with packet `by`.
struct Want {
  std::vector<int> parts;
  // Index of the packet whose arrival triggered the delivery, which need not be one of the parts.
  // When a gap flushes packets 0 and 1, the block carries the timestamp and number of packet 2.
  int by;
};

struct Case {
  const char* name;
  // Selects the payload function in feed; it is not stored in the context.
  int codec;
  // Size in bytes of the reassembly buffer, and so the upper limit for a joined block or a single
  // payload.
  int capacity;
  std::vector<Pkt> pkts;
  // Return value of feed for the packet at the same index, 1 for taken and 0 for dropped; both
  // lists must have the same length. A 1 does not mean that a block was delivered.
  std::vector<int> results;
  // Deliveries in the order they must arrive. Data still pending after the last packet is not
  // listed, since nothing flushes it.
  std::vector<Want> wants;
};

// The four bytes of each value differ, so a mistake in byte order would change the number.
const uint32_t A = 0x11223344, B = 0x55667788;

// For G.711 a block ends at a marker, at a break in the sequence numbers or when the next payload
// has no room. With capacity 500, packets 2, 3 and 4 make 480 bytes; the fifth would make 640, so
// the 480 go out stamped with packet 5, whose own 160 bytes stay pending. One packet can cause two
// deliveries: after a 300-byte block fills a 300-byte buffer, a marked 10-byte packet first
// flushes that block and then delivers itself.
std::vector<Case> cases() {
  // Opus packets go out one by one whatever the marker says, so a gap delays or joins nothing.
  // Their payload must be 1 to capacity bytes long: with capacity 200, lengths 201 and 0 are
  // dropped and 200 passes.
  return {
      {"single_packet_with_marker", AUDIO_CODEC_G711A, 8160, {{1, 160, A, 8, true, 160}}, {1}, {{{0}, 0}}},
      {"marker_on_every_packet",
       AUDIO_CODEC_G711U,
       8160,
       {{1, 0, A, 0, true, 160}, {2, 160, A, 0, true, 160}, {3, 320, A, 0, true, 160}},
       {1, 1, 1},
       {{{0}, 0}, {{1}, 1}, {{2}, 2}}},
      // Browsers set the marker on the first packet of a talk spurt only:
      // later packets are joined until the buffer is about to overflow.
      {"marker_on_first_only_blocks_at_capacity",
       AUDIO_CODEC_G711A,
       500,
       {{1, 0, A, 8, true, 160},
        {2, 160, A, 8, false, 160},
        {3, 320, A, 8, false, 160},
        {4, 480, A, 8, false, 160},
        {5, 640, A, 8, false, 160}},
       {1, 1, 1, 1, 1},
       {{{0}, 0}, {{1, 2, 3}, 4}}},
      {"no_marker_until_the_end",
       AUDIO_CODEC_G711A,
       8160,
       {{10, 0, A, 8, false, 80}, {11, 80, A, 8, false, 80}, {12, 160, A, 8, true, 80}},
       {1, 1, 1},
       {{{0, 1, 2}, 2}}},
      {"sequence_gap_flushes_pending",
       AUDIO_CODEC_G711A,
       8160,
       {{1, 0, A, 8, false, 160}, {2, 160, A, 8, false, 160}, {4, 480, A, 8, false, 160}, {5, 640, A, 8, true, 160}},
       {1, 1, 1, 1},
       {{{0, 1}, 2}, {{2, 3}, 3}}},
      {"duplicate_packet_counts_as_gap",
       AUDIO_CODEC_G711U,
       8160,
       {{7, 0, A, 0, false, 40}, {7, 0, A, 0, false, 40}, {8, 40, A, 0, true, 40}},
       {1, 1, 1},
       {{{0}, 1}, {{1, 2}, 2}}},
      {"sequence_wrap_is_no_gap",
       AUDIO_CODEC_G711A,
       8160,
       {{65534, 0, A, 8, false, 50}, {65535, 50, A, 8, false, 50}, {0, 100, A, 8, false, 50}, {1, 150, A, 8, true, 50}},
       {1, 1, 1, 1},
       {{{0, 1, 2, 3}, 3}}},
      {"sequence_zero_is_a_known_number",
       AUDIO_CODEC_G711A,
       8160,
       {{0, 0, A, 8, false, 50}, {5, 50, A, 8, true, 50}},
       {1, 1},
       {{{0}, 1}, {{1}, 1}}},
      // Another source on the same port (a shared multicast group): its
      // packets stay out of the stream in use.
      {"other_ssrc_interleaved_is_dropped",
       AUDIO_CODEC_G711A,
       8160,
       {{1, 0, A, 8, false, 160}, {900, 9000, B, 8, false, 160}, {2, 160, A, 8, false, 160},
        {901, 9160, B, 8, true, 160}, {3, 320, A, 8, true, 160}},
       {1, 0, 1, 0, 1},
       {{{0, 2, 4}, 4}}},
      {"other_payload_type_dropped",
       AUDIO_CODEC_G711A,
       8160,
       {{1, 0, A, 8, false, 160}, {2, 160, A, 13, true, 1}, {3, 320, A, 8, true, 160}},
       {1, 0, 1},
       // the dropped packet leaves a gap in the numbers: the first block goes alone
       {{{0}, 2}, {{2}, 2}}},
      {"pcmu_payload_type_zero_is_checked",
       AUDIO_CODEC_G711U,
       8160,
       {{1, 0, A, 0, true, 160}, {2, 160, A, 13, true, 1}, {3, 320, A, 0, true, 160}},
       {1, 0, 1},
       {{{0}, 0}, {{2}, 2}}},
      {"oversize_payload_dropped_after_flush",
       AUDIO_CODEC_G711A,
       300,
       {{1, 0, A, 8, false, 100}, {2, 100, A, 8, false, 301}, {3, 401, A, 8, true, 100}},
       {1, 0, 1},
       {{{0}, 1}, {{2}, 2}}},
      {"payload_of_exact_capacity_fits",
       AUDIO_CODEC_G711A,
       300,
       {{1, 0, A, 8, true, 300}, {2, 300, A, 8, false, 300}, {3, 600, A, 8, true, 10}},
       {1, 1, 1},
       {{{0}, 0}, {{1}, 2}, {{2}, 2}}},
      {"empty_payload_with_marker_delivers_pending",
       AUDIO_CODEC_G711A,
       8160,
       {{1, 0, A, 8, false, 80}, {2, 80, A, 8, true, 0}},
       {1, 1},
       {{{0}, 1}}},
      {"opus_every_packet_alone",
       AUDIO_CODEC_OPUS,
       8160,
       {{1, 0, A, 111, true, 90}, {2, 960, A, 111, false, 70}, {3, 1920, A, 111, false, 3}},
       {1, 1, 1},
       {{{0}, 0}, {{1}, 1}, {{2}, 2}}},
      {"opus_gap_loses_only_the_missing_packet",
       AUDIO_CODEC_OPUS,
       8160,
       {{1, 0, A, 111, false, 90}, {3, 1920, A, 111, false, 90}, {4, 2880, A, 111, false, 90}},
       {1, 1, 1},
       {{{0}, 0}, {{1}, 1}, {{2}, 2}}},
      {"opus_oversize_and_empty_dropped",
       AUDIO_CODEC_OPUS,
       200,
       {{1, 0, A, 111, false, 201}, {2, 960, A, 111, false, 0}, {3, 1920, A, 111, false, 200}},
       {0, 0, 1},
       {{{2}, 2}}},
      {"opus_payload_type_change_dropped",
       AUDIO_CODEC_OPUS,
       8160,
       {{1, 0, A, 111, false, 50}, {2, 960, A, 96, false, 50}},
       {1, 0},
       {{{0}, 0}}},
  };
}

// Stops at the first stage that refuses the packet, so a 0 may come from the header check or from
// the payload function. The second stage works on ctx->payload and ctx->payload_len, which are
// meaningful after rtp_data_rx has returned 1. A codec other than Opus takes the PCM path.
int feed(RTP_DEPACK_CTX* ctx, int codec, std::vector<uint8_t>& pkt) {
  if (!rtp_data_rx(ctx, pkt.data(), (int)pkt.size())) return 0;
  if (codec == AUDIO_CODEC_OPUS) return opus_data_rx(ctx, ctx->payload, ctx->payload_len);
  return pcm_data_rx(ctx, ctx->payload, ctx->payload_len);
}

}  // namespace

TEST(RtpAudioDepack, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Buffer, delivery list and context are new for every case, so no pending bytes or remembered
    // source pass from one case to the next.
    std::vector<uint8_t> buf((size_t)c.capacity);
    std::vector<Delivery> got;
    RTP_DEPACK_CTX ctx;
    rtp_depack_init(&ctx, buf.data(), c.capacity, collect, &got);
    // Guards the c.results[i] access below against a table row with too few results.
    ASSERT_EQ(c.pkts.size(), c.results.size());
    for (size_t i = 0; i < c.pkts.size(); i++) {
      std::vector<uint8_t> p = build(c.pkts[i]);
      EXPECT_EQ(c.results[i], feed(&ctx, c.codec, p)) << "packet " << i;
    }
    // Has to be fatal: the loop below indexes c.wants by the number of deliveries received.
    ASSERT_EQ(c.wants.size(), got.size());
    for (size_t k = 0; k < got.size(); k++) {
      std::vector<uint8_t> want;
      for (int idx : c.wants[k].parts) {
        std::vector<uint8_t> pl = payload_of(c.pkts[(size_t)idx]);
        want.insert(want.end(), pl.begin(), pl.end());
      }
      // The stamp is checked against this packet, not against the first one in the block.
      const Pkt& by = c.pkts[(size_t)c.wants[k].by];
      EXPECT_EQ(want, got[k].data) << "delivery " << k;
      EXPECT_EQ(by.ts, got[k].ts) << "delivery " << k;
      EXPECT_EQ(by.seq, got[k].seq) << "delivery " << k;
    }
  }
}

// Header layouts: CSRCs, extension and padding are skipped; anything that
// runs past the packet is dropped and leaves the context usable.
TEST(RtpAudioDepack, HeaderLayouts) {
  struct HCase {
    const char* name;
    std::vector<uint8_t> pkt;
    int result;
    std::vector<uint8_t> payload;
  };
  // Payload type 8 without marker, sequence number 1, timestamp 0, SSRC 1. The checks on ctx.flags
  // at the end rely on the 8 and the 1.
  const std::vector<uint8_t> base = {0x80, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  // Replaces the first byte and appends the rest. In that byte the top two bits are the version,
  // 0x20 announces padding, 0x10 an extension, and the low four bits count the CSRCs.
  auto with = [&](uint8_t b0, std::vector<uint8_t> rest) {
    std::vector<uint8_t> v = base;
    v[0] = b0;
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  // 0xB1 means version 2, padding, extension and one CSRC: four CSRC bytes go, then an extension
  // header with length 0, then two bytes of padding, which leaves the 6. The padding count
  // includes its own byte, so 3 removes 0, 0, 3, and a count of 0 is invalid. Extension length is
  // in 32-bit words, so 2 needs eight bytes and four are too few.
  std::vector<HCase> cases = {
      {"plain", with(0x80, {1, 2, 3}), 1, {1, 2, 3}},
      {"two_csrcs", with(0x82, {9, 9, 9, 9, 8, 8, 8, 8, 1, 2}), 1, {1, 2}},
      {"extension", with(0x90, {0xBE, 0xDE, 0, 1, 5, 5, 5, 5, 7}), 1, {7}},
      {"padding", with(0xA0, {1, 2, 0, 0, 3}), 1, {1, 2}},
      {"everything", with(0xB1, {4, 4, 4, 4, 0xBE, 0xDE, 0, 0, 6, 0, 2}), 1, {6}},
      {"header_only", with(0x80, {}), 1, {}},
      {"eleven_bytes", std::vector<uint8_t>(base.begin(), base.begin() + 11), 0, {}},
      {"version_one", with(0x40, {1, 2}), 0, {}},
      {"version_zero", with(0x00, {1, 2}), 0, {}},
      {"csrcs_past_end", with(0x83, {1, 2, 3, 4, 5, 6, 7, 8}), 0, {}},
      {"extension_header_past_end", with(0x90, {0xBE, 0xDE}), 0, {}},
      {"extension_body_past_end", with(0x90, {0xBE, 0xDE, 0, 2, 1, 2, 3, 4}), 0, {}},
      {"padding_past_payload", with(0xA0, {1, 5}), 0, {}},
      {"padding_count_zero", with(0xA0, {1, 0}), 0, {}},
  };
  for (HCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buf[64];
    RTP_DEPACK_CTX ctx;
    rtp_depack_init(&ctx, buf, sizeof(buf), nullptr, nullptr);
    ASSERT_EQ(c.result, rtp_data_rx(&ctx, c.pkt.data(), (int)c.pkt.size()));
    if (!c.result) {
      // A refused first packet must not leave a sequence number or payload type behind, or the
      // next packet would be compared with it.
      EXPECT_EQ(0u, ctx.flags);
      continue;
    }
    EXPECT_EQ(c.payload, std::vector<uint8_t>(ctx.payload, ctx.payload + ctx.payload_len));
    // The bits from RTP_DEPACK_F_SEQ_SHIFT upwards hold the last sequence number; the payload type
    // sits lower down, starting at bit 2.
    EXPECT_EQ(1u, ctx.flags >> RTP_DEPACK_F_SEQ_SHIFT);
    EXPECT_EQ(8u, (ctx.flags & RTP_DEPACK_F_PT_MASK) >> 2);
  }
}

// The session's reassembly: 8192 bytes with 32 reserved in front, so the
// frame handed out sits behind the reserve; codecs outside PCMA, PCMU and
// Opus are refused.
TEST(RtpAudioDepack, SessionReassembly) {
  static RTP_AUDIO_REASM r;
  std::vector<Delivery> got;
  uint8_t* seen = nullptr;
  struct Ctx {
    std::vector<Delivery>* got;
    uint8_t** seen;
  } u{&got, &seen};
  rtp_audio_reasm_init(
      &r,
      [](uint8_t* d, int l, uint32_t ts, uint16_t seq, void* user) {
        auto* c = static_cast<Ctx*>(user);
        *c->seen = d;
        collect(d, l, ts, seq, c->got);
      },
      &u);
  EXPECT_EQ(RTP_AUDIO_DEPACK_BUF_SIZE - RTP_DEPACK_RESERVE, rtp_audio_reasm_free_len(&r));

  std::vector<uint8_t> p = build({1, 0, A, 111, false, 120});
  // Three refusals come first: a codec that is not handled, no reassembly object, and no data. The
  // single delivery asserted afterwards proves that none of them handed anything out.
  EXPECT_EQ(0, rtp_audio_reasm_rx(&r, AUDIO_CODEC_AAC, p.data(), (int)p.size()));
  EXPECT_EQ(0, rtp_audio_reasm_rx(nullptr, AUDIO_CODEC_OPUS, p.data(), (int)p.size()));
  EXPECT_EQ(0, rtp_audio_reasm_rx(&r, AUDIO_CODEC_OPUS, nullptr, 40));
  EXPECT_EQ(1, rtp_audio_reasm_rx(&r, AUDIO_CODEC_OPUS, p.data(), (int)p.size()));
  ASSERT_EQ(1u, got.size());
  // The Opus frame is handed out from the session's own buffer, not from the packet it arrived in.
  EXPECT_EQ(r.buf + RTP_DEPACK_RESERVE, seen);
  EXPECT_EQ(payload_of({1, 0, A, 111, false, 120}), got[0].data);

  // A G.711 stream fills the whole free length before it is handed on.
  rtp_audio_reasm_init(&r, collect, &got);
  got.clear();
  int pkts = (RTP_AUDIO_DEPACK_BUF_SIZE - RTP_DEPACK_RESERVE) / 160;  // 51
  // Runs from 0 to 51 inclusive, so 52 packets are sent, none with a marker; lack of room is what
  // forces the delivery.
  for (int i = 0; i <= pkts; i++) {
    std::vector<uint8_t> q = build({uint16_t(100 + i), uint32_t(160 * i), A, 8, false, 160});
    EXPECT_EQ(1, rtp_audio_reasm_rx(&r, AUDIO_CODEC_G711A, q.data(), (int)q.size()));
  }
  ASSERT_EQ(1u, got.size());
  // The block is expected to hold 50 packets, 8000 bytes, one packet less than the 8160 free
  // bytes. The last two packets remain pending.
  EXPECT_EQ((pkts - 1) * 160, (int)got[0].data.size());
}

// A source that went silent while another one sends (a restarted server
// with a new SSRC) is given up after RTP_DEPACK_SSRC_SWITCH packets, and the
// new run starts with a loss; one packet of the first source in between
// keeps it.
TEST(RtpAudioDepack, NewSourceTakesOverOnceTheFirstIsSilent) {
  uint8_t buf[4096];
  RTP_DEPACK_CTX ctx;
  rtp_depack_init(&ctx, buf, sizeof(buf), nullptr, nullptr);
  std::vector<uint8_t> a = build({1, 0, A, 8, false, 10});
  ASSERT_EQ(1, rtp_data_rx(&ctx, a.data(), (int)a.size()));
  // Sends consecutive packets of source B and returns how many were accepted; from shifts the
  // sequence numbers, so 100 starts at 600.
  auto feed_b = [&](int from, int count) {
    int accepted = 0;
    for (int i = 0; i < count; i++) {
      std::vector<uint8_t> b = build({uint16_t(500 + from + i), 0, B, 8, false, 10});
      accepted += rtp_data_rx(&ctx, b.data(), (int)b.size());
    }
    return accepted;
  };
  EXPECT_EQ(0, feed_b(0, RTP_DEPACK_SSRC_SWITCH - 1));
  std::vector<uint8_t> a2 = build({2, 10, A, 8, false, 10});
  ASSERT_EQ(1, rtp_data_rx(&ctx, a2.data(), (int)a2.size()));
  EXPECT_EQ(A, ctx.ssrc);
  // Exactly one acceptance shows that the packet of A restarted the count. Had the earlier packets
  // of B still counted, the first of this run would have switched the source and the others would
  // have been accepted too.
  EXPECT_EQ(1, feed_b(100, RTP_DEPACK_SSRC_SWITCH));
  EXPECT_EQ(B, ctx.ssrc);
  EXPECT_TRUE(ctx.flags & RTP_DEPACK_F_LOSS);
}

TEST(RtpAudioDepack, WarningsAreLogged) {
  // Created before the first packet so that the messages of the calls below are captured.
  LogCapture log;
  uint8_t buf[256];
  RTP_DEPACK_CTX ctx;
  rtp_depack_init(&ctx, buf, sizeof(buf), nullptr, nullptr);
  std::vector<uint8_t> p1 = build({10, 0, A, 8, false, 10});
  std::vector<uint8_t> p2 = build({12, 0, A, 8, false, 10});
  ASSERT_EQ(1, rtp_data_rx(&ctx, p1.data(), (int)p1.size()));
  ASSERT_EQ(1, rtp_data_rx(&ctx, p2.data(), (int)p2.size()));
  for (int i = 0; i < RTP_DEPACK_SSRC_SWITCH - 1; i++) {
    std::vector<uint8_t> b = build({uint16_t(13 + i), 0, B, 8, false, 10});
    ASSERT_EQ(0, rtp_data_rx(&ctx, b.data(), (int)b.size()));
  }
  // This packet completes the run that makes B the source. Its 300 bytes exceed the 256-byte
  // buffer, yet rtp_data_rx returns 1; the size is checked in pcm_data_rx.
  std::vector<uint8_t> p4 = build({uint16_t(13 + RTP_DEPACK_SSRC_SWITCH - 1), 0, B, 8, false, 300});
  ASSERT_EQ(1, rtp_data_rx(&ctx, p4.data(), (int)p4.size()));
  EXPECT_EQ(0, pcm_data_rx(&ctx, ctx.payload, ctx.payload_len));
  // Comes from the jump from 10 to 12.
  EXPECT_TRUE(log.contains("rtp_data_rx, prev seq[10], cur seq[12]!!!"));
  char ssrc_line[96];
  snprintf(ssrc_line, sizeof(ssrc_line), "rtp_data_rx, prev ssrc[%u], cur ssrc[%u]!!!", A, B);
  EXPECT_TRUE(log.contains(ssrc_line));
  // The offset is 0 because the earlier packets went through rtp_data_rx alone and were never
  // collected.
  EXPECT_TRUE(log.contains("pcm_data_rx, buffer overflow! offset=0, len=300, buf_len=256"));
  EXPECT_FALSE(log.contains("prev ssrc[0]"));  // the first packet is no change
}
