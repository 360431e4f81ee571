// link: sources media runtime
// Source client paths per byte of media: a 4 Mbit/s-like transport stream
// (H.264 PES of 20 KB and AAC) through the TS reader and the SRT client's
// access-unit handling, and FLV NAL units turned into Annex B in place.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/sys_log.h"
#include "sources/flv_tag.h"
#include "sources/srt_client.h"
#include "sources/ts_parser.h"
#include "tests/unit/sources/srt_test_ts.h"

namespace {

Bytes picture(std::mt19937* rng, size_t size) {
  Bytes es = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65};
  while (es.size() < size) {
    uint8_t b = uint8_t((*rng)());
    es.push_back(b == 0 ? 1 : b);  // no start codes inside
  }
  return es;
}

void on_pes(uint8_t* p, int len, int type, int64_t pts, void* user) {
  static_cast<CSrtClient*>(user)->on_pes(p, len, type, pts);
}

void on_data(uint8_t* d, int n, uint32_t, void*) { benchmark::DoNotOptimize(d[n - 1]); }

void BM_TsToAccessUnits(benchmark::State& state) {
  log_set_level(HT_LOG_FATAL);
  std::mt19937 rng(1);
  TsWriter w;
  w.pat({{1, 0x1000}});
  w.pmt(0x1000, 1, {{0x1B, 0x100}, {0x0F, 0x101}});
  Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
  adts.resize(370, 0x55);
  for (int i = 0; i < 50; i++) {
    w.pes(0x100, 0xE0, i * 3600, picture(&rng, 20000));
    w.pes(0x101, 0xC0, i * 3600, adts);
  }
  CSrtClient client;
  client.set_video_callback(on_data);
  client.set_audio_callback(on_data);
  for (auto _ : state) {
    TS_PARSER parser;
    ts_parser_init(&parser, on_pes, &client);
    for (size_t pos = 0; pos < w.out.size(); pos += 1316)
      ts_parser_parse_buffer(&parser, w.out.data() + pos, int(std::min<size_t>(1316, w.out.size() - pos)));
    ts_parser_free(&parser);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.out.size()));
}
BENCHMARK(BM_TsToAccessUnits);

void BM_FlvNalusToAnnexB(benchmark::State& state) {
  std::mt19937 rng(2);
  Bytes tag;
  for (int u = 0; u < 4; u++) {
    Bytes unit = picture(&rng, 5000);
    unit.erase(unit.begin(), unit.begin() + 10);
    for (int i = 3; i >= 0; i--) tag.push_back(uint8_t(unit.size() >> (8 * i)));
    tag.insert(tag.end(), unit.begin(), unit.end());
  }
  Bytes work(tag.size());
  for (auto _ : state) {
    memcpy(work.data(), tag.data(), tag.size());
    benchmark::DoNotOptimize(flv_nalus_to_annexb(work.data(), int(work.size()), 4));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tag.size()));
}
BENCHMARK(BM_FlvNalusToAnnexB);

}  // namespace
