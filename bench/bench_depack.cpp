// link: media runtime
// RTP depacketizing throughput: a 720p-sized H.264 access unit of 60 KB in
// 1400-byte FU-A packets, and AAC packets of one AU each (bytes per second
// of payload).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "media/rtp_depack.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the fixed 12-byte RTP header by hand: version 2, no padding, extension or CSRC list, and
// a constant SSRC. The marker bit shares its byte with the payload type, so pt must stay below
// 128.
Bytes rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload, int pt) {
  Bytes b(12 + payload.size());
  const uint8_t hdr[12] = {0x80, uint8_t((marker ? 0x80 : 0) | pt), uint8_t(seq >> 8), uint8_t(seq),
                           uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 1, 2, 3, 4};
  std::copy(hdr, hdr + 12, b.begin());
  std::copy(payload.begin(), payload.end(), b.begin() + 12);
  return b;
}

void sink(uint8_t* data, int len, uint32_t, uint16_t, void* user) { *static_cast<int64_t*>(user) += len; }

void BM_H264FuA(benchmark::State& state) {
  const size_t kAu = 60000, kChunk = 1400;
  std::vector<Bytes> pkts;
  uint16_t seq = 0;
  for (int au = 0; au < 16; au++) {
    // One unit makes 43 packets: 42 chunks of 1400 bytes cover 58800, and the last carries the
    // remaining 1200 with the marker set.
    for (size_t off = 0; off < kAu; off += kChunk) {
      size_t n = std::min(kChunk, kAu - off);
      bool first = off == 0, last = off + n == kAu;
      // FU indicator (type 28), then the FU header: start bit on the first fragment, end bit on
      // the last, and NAL type 5.
      Bytes p = {0x7C, uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | 5)};
      p.resize(2 + n, uint8_t(off));
      pkts.push_back(rtp(seq++, uint32_t(au * 3000), last, p, 96));
    }
  }
  std::vector<uint8_t> buf(RTP_VIDEO_DEPACK_BUF_SIZE);
  int64_t out = 0;
  RTP_CODEC_DEPACK ctx;
  // The depacketizer is handed the buffer past the reserve, so the size shrinks by the same
  // amount.
  rtp_codec_depack_init(&ctx, RTP_DEPACK_H264, buf.data() + RTP_DEPACK_RESERVE,
                        RTP_VIDEO_DEPACK_BUF_SIZE - RTP_DEPACK_RESERVE, sink, &out);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (Bytes& p : pkts) {
      rtp_codec_depack_rx(&ctx, p.data(), int(p.size()));
      // Leaves out the RTP header but counts the two FU bytes.
      bytes += int64_t(p.size() - 12);
      // Sequence numbers restart each round; the gap drops nothing whole.
    }
  }
  state.SetBytesProcessed(bytes);
  state.counters["delivered_per_fed"] = double(out) / double(bytes ? bytes : 1);
}
BENCHMARK(BM_H264FuA);

void BM_AacOneAuPerPacket(benchmark::State& state) {
  std::vector<Bytes> pkts;
  for (int i = 0; i < 256; i++) {
    // A 16-bit AU-headers length, then one AU header with the size in its upper 13 bits: 300 gives
    // 0x09 0x60, and 0x0960 >> 3 is 300 again.
    Bytes p = {0x00, 0x10, uint8_t(300 >> 5), uint8_t((300 << 3) & 0xFF)};
    p.resize(4 + 300, uint8_t(i));
    pkts.push_back(rtp(uint16_t(i), uint32_t(i * 1024), true, p, 97));
  }
  std::vector<uint8_t> buf(RTP_AUDIO_DEPACK_BUF_SIZE);
  int64_t out = 0;
  RTP_CODEC_DEPACK ctx;
  rtp_codec_depack_init(&ctx, RTP_DEPACK_AAC, buf.data() + RTP_DEPACK_RESERVE,
                        RTP_AUDIO_DEPACK_BUF_SIZE - RTP_DEPACK_RESERVE, sink, &out);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (Bytes& p : pkts) {
      rtp_codec_depack_rx(&ctx, p.data(), int(p.size()));
      // Counts the AU alone, without the four AU header bytes.
      bytes += 300;
    }
  }
  state.SetBytesProcessed(bytes);
  state.counters["delivered_per_fed"] = double(out) / double(bytes ? bytes : 1);
}
BENCHMARK(BM_AacOneAuPerPacket);

}  // namespace
