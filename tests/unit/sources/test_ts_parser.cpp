// MPEG-TS reader and the SRT client's handling of its output, on transport
// streams that ffmpeg made (H.264/H.265 with AAC) and on hand-made packets:
// PES spanning packets, adaptation fields, PMT changes, gaps, cut and
// garbage input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "media/bitstream.h"
#include "media/media_types.h"
#include "runtime/sys_log.h"
#include "sources/srt_client.h"
#include "sources/ts_parser.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/sources/srt_test_ts.h"

namespace {

struct Pes {
  int type;
  int64_t pts;
  Bytes data;
};

struct Collector {
  std::vector<Pes> pes;
  static void out(uint8_t* p, int len, int type, int64_t pts, void* user) {
    static_cast<Collector*>(user)->pes.push_back({type, pts, Bytes(p, p + len)});
  }
  std::vector<Pes> of(int type) const {
    std::vector<Pes> r;
    for (const Pes& p : pes)
      if (p.type == type) r.push_back(p);
    return r;
  }
};

class TsParserTest : public ::testing::Test {
 protected:
  void SetUp() override { ts_parser_init(&parser_, Collector::out, &got_); }
  void TearDown() override { ts_parser_free(&parser_); }
  void feed(const Bytes& b) { ts_parser_parse_buffer(&parser_, b.data(), int(b.size())); }
  TS_PARSER parser_;
  Collector got_;
};

std::unique_ptr<ScopedTempDir> g_dir;
std::string path(const char* name) { return g_dir->path() + "/" + name; }

class TsFileTest : public TsParserTest {
 protected:
  static void SetUpTestSuite() {
    g_dir = std::make_unique<ScopedTempDir>();
    ASSERT_TRUE(make_ts(path("avc.ts"), false, 30));
    ASSERT_TRUE(make_ts(path("hevc.ts"), true, 30));
    ASSERT_TRUE(run_ffmpeg("-i " + path("avc.ts") + " -c:v copy -an -f h264 " + path("avc.h264")));
    ASSERT_TRUE(run_ffmpeg("-i " + path("hevc.ts") + " -c:v copy -an -f hevc " + path("hevc.hevc")));
  }
  static void TearDownTestSuite() { g_dir.reset(); }
};

Bytes join(const std::vector<Pes>& v) {
  Bytes all;
  for (const Pes& p : v) all.insert(all.end(), p.data.begin(), p.data.end());
  return all;
}

TEST_F(TsFileTest, PayloadsAreTheElementaryStreams) {
  struct Case {
    const char* ts;
    const char* es;
    int video_type;
  } cases[] = {{"avc.ts", "avc.h264", TS_STREAM_H264}, {"hevc.ts", "hevc.hevc", TS_STREAM_H265}};
  for (const Case& c : cases) {
    Collector got;
    TS_PARSER parser;
    ts_parser_init(&parser, Collector::out, &got);
    Bytes ts = file_bytes(path(c.ts));
    ASSERT_EQ(0u, ts.size() % 188);
    EXPECT_EQ(int(ts.size() / 188), ts_parser_parse_buffer(&parser, ts.data(), int(ts.size())));
    ts_parser_flush(&parser);
    ASSERT_EQ(1, parser.program_count);
    EXPECT_EQ(2, parser.programs[0].stream_count);
    EXPECT_EQ(2, parser.buffer_count);
    ts_parser_free(&parser);

    std::vector<Pes> video = got.of(c.video_type);
    std::vector<Pes> audio = got.of(TS_STREAM_AAC_ADTS);
    EXPECT_EQ(30u, video.size()) << c.ts;
    EXPECT_EQ(file_bytes(path(c.es)), join(video)) << c.ts;
    // One picture every 40 ms (in presentation order: H.265 has B pictures).
    std::vector<int64_t> pts;
    for (const Pes& v : video) pts.push_back(v.pts);
    std::sort(pts.begin(), pts.end());
    for (size_t i = 1; i < pts.size(); i++) EXPECT_EQ(pts[i - 1] + 3600, pts[i]) << c.ts << " " << i;
    // Several ADTS frames per PES; all of them arrive.
    int frames = 0;
    for (const Pes& a : audio) {
      for (size_t pos = 0; pos + 7 <= a.data.size(); frames++) {
        ASSERT_EQ(0xFF, a.data[pos]);
        pos += ((a.data[pos + 3] & 3) << 11) | (a.data[pos + 4] << 3) | (a.data[pos + 5] >> 5);
      }
    }
    EXPECT_EQ(ffprobe_packets(path(c.ts), "a:0"), frames) << c.ts;
  }
}

struct ClientSink {
  std::vector<int> events;
  std::vector<std::pair<uint32_t, Bytes>> video;
  std::vector<std::pair<uint32_t, Bytes>> audio;
  static void on_event(int evt, void* user) { static_cast<ClientSink*>(user)->events.push_back(evt); }
  static void on_video(uint8_t* d, int n, uint32_t ts, void* user) {
    static_cast<ClientSink*>(user)->video.emplace_back(ts, Bytes(d, d + n));
  }
  static void on_audio(uint8_t* d, int n, uint32_t ts, void* user) {
    static_cast<ClientSink*>(user)->audio.emplace_back(ts, Bytes(d, d + n));
  }
  void attach(CSrtClient* c) {
    c->set_notify_callback(on_event, this);
    c->set_video_callback(on_video);
    c->set_audio_callback(on_audio);
  }
};

void feed_client(CSrtClient* client, const Bytes& ts) {
  TS_PARSER parser;
  ts_parser_init(
      &parser,
      [](uint8_t* p, int len, int type, int64_t pts, void* user) { static_cast<CSrtClient*>(user)->on_pes(p, len, type, pts); },
      client);
  ts_parser_parse_buffer(&parser, ts.data(), int(ts.size()));
  ts_parser_flush(&parser);
  ts_parser_free(&parser);
}

TEST_F(TsFileTest, ClientGivesH264AccessUnitsAndAdtsFrames) {
  CSrtClient client;
  ClientSink sink;
  sink.attach(&client);
  feed_client(&client, file_bytes(path("avc.ts")));

  ASSERT_EQ((std::vector<int>{SRT_NOTIFY_VIDEO_READY, SRT_NOTIFY_AUDIO_READY}), sink.events);
  EXPECT_EQ(VIDEO_CODEC_H264, client.get_video_codec());
  EXPECT_EQ(AUDIO_CODEC_AAC, client.get_audio_codec());
  EXPECT_EQ(48000, client.get_samplerate());
  EXPECT_EQ(2, client.get_channels());

  ASSERT_EQ(30u, sink.video.size());
  int idr = 0;
  for (auto& au : sink.video) {
    ASSERT_GE(au.second.size(), 4u);
    EXPECT_EQ(0, au.second[0]);
    for (Bytes& u : split_units(au.second)) {
      int t = u[0] & 0x1F;
      EXPECT_NE(6, t);  // SEI and delimiters are left out
      EXPECT_NE(9, t);
      idr += t == 5;
    }
  }
  EXPECT_EQ(3, idr);
  int has_params = 0;
  EXPECT_EQ(5, h264_first_vcl_type(sink.video[0].second.data(), int(sink.video[0].second.size()), &has_params));
  EXPECT_EQ(1, has_params);  // parameter sets stay in front of key frames

  uint8_t sets[1024];
  int n = client.get_param_sets(sets, sizeof(sets));
  int w = 0, h = 0;
  avc_parse_video_size(VIDEO_CODEC_H264, sets, n, &w, &h);
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);
  EXPECT_EQ(0, client.get_param_sets(sets, 8));  // nothing fits

  sink.video.clear();
  client.push_param_sets();
  ASSERT_EQ(2u, sink.video.size());
  EXPECT_EQ(7, h264_nal_type(sink.video[0].second.data(), int(sink.video[0].second.size())));
  EXPECT_EQ(8, h264_nal_type(sink.video[1].second.data(), int(sink.video[1].second.size())));
  EXPECT_EQ(0u, sink.video[0].first);

  ASSERT_EQ(size_t(ffprobe_packets(path("avc.ts"), "a:0")), sink.audio.size());
  for (size_t i = 0; i < sink.audio.size(); i++) {
    const Bytes& f = sink.audio[i].second;
    ASSERT_GE(f.size(), 7u);
    EXPECT_EQ(0xFF, f[0]);
    EXPECT_EQ(f.size(), size_t(((f[3] & 3) << 11) | (f[4] << 3) | (f[5] >> 5)));
    if (i > 0) EXPECT_EQ(sink.audio[i - 1].first + 1920, sink.audio[i].first) << i;  // 1024 samples at 48 kHz
  }
}

TEST_F(TsFileTest, ClientGivesH265AccessUnits) {
  CSrtClient client;
  ClientSink sink;
  sink.attach(&client);
  feed_client(&client, file_bytes(path("hevc.ts")));
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(SRT_NOTIFY_VIDEO_READY, sink.events[0]);
  EXPECT_EQ(VIDEO_CODEC_H265, client.get_video_codec());
  ASSERT_EQ(30u, sink.video.size());
  int irap = 0;
  for (auto& au : sink.video) {
    for (Bytes& u : split_units(au.second)) {
      int t = (u[0] >> 1) & 0x3F;
      EXPECT_TRUE(t != 35 && t != 39 && t != 40) << t;
      irap += t >= 16 && t <= 23;
    }
  }
  EXPECT_EQ(3, irap);
  uint8_t sets[1024];
  int n = client.get_param_sets(sets, sizeof(sets));
  std::vector<Bytes> units = split_units(sets, n);
  ASSERT_EQ(3u, units.size());
  EXPECT_EQ(32, (units[0][0] >> 1) & 0x3F);
  EXPECT_EQ(33, (units[1][0] >> 1) & 0x3F);
  EXPECT_EQ(34, (units[2][0] >> 1) & 0x3F);
  int w = 0, h = 0;
  avc_parse_video_size(VIDEO_CODEC_H265, sets, n, &w, &h);
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);
}

TEST(SrtClientEs, H264PesWithDelimiterSpsPpsSeiIdr) {
  CSrtClient client;
  ClientSink sink;
  sink.attach(&client);
  Bytes pes = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 1, 0x68, 0xCE, 0x38,
               0, 0, 1, 0x06, 0x05, 0x01, 0xFF, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  client.on_pes(pes.data(), int(pes.size()), TS_STREAM_H264, 0x1FFFFFFFFLL);
  ASSERT_EQ(1u, sink.video.size());
  EXPECT_EQ(0xFFFFFFFFu, sink.video[0].first);  // PTS cut to 32 bits
  EXPECT_EQ((Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 1, 0x68, 0xCE, 0x38, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21}),
            sink.video[0].second);
  uint8_t sets[64];
  EXPECT_EQ(8 + 7, client.get_param_sets(sets, sizeof(sets)));

  // Start codes with no unit behind them (one right before the next, one
  // that is the whole PES) hand out nothing of their own.
  Bytes empty = {0, 0, 0, 1, 0, 0, 1, 0x41, 0x9A};
  client.on_pes(empty.data(), int(empty.size()), TS_STREAM_H264, 0);
  ASSERT_EQ(2u, sink.video.size());
  EXPECT_EQ((Bytes{0, 0, 1, 0x41, 0x9A}), sink.video[1].second);
  Bytes bare = {0, 0, 0, 1};
  client.on_pes(bare.data(), int(bare.size()), TS_STREAM_H264, 0);
  EXPECT_EQ(2u, sink.video.size());
  sink.video.pop_back();

  // A PES without any start code gives nothing; an MPEG-4 PES goes as it is.
  Bytes junk = {1, 2, 3, 4, 5};
  client.on_pes(junk.data(), int(junk.size()), TS_STREAM_H264, -1);
  EXPECT_EQ(1u, sink.video.size());
  client.on_pes(junk.data(), int(junk.size()), TS_STREAM_MPEG4, 90000);
  ASSERT_EQ(2u, sink.video.size());
  EXPECT_EQ(junk, sink.video[1].second);
  EXPECT_EQ(VIDEO_CODEC_MP4, client.get_video_codec());
  // The codec changed: the owner is told again.
  EXPECT_EQ((std::vector<int>{SRT_NOTIFY_VIDEO_READY, SRT_NOTIFY_VIDEO_READY}), sink.events);
}

TEST(SrtClientEs, AdtsHeaderGivesRateAndChannels) {
  struct Case {
    Bytes frame;
    int rate, channels;
  } cases[] = {
      {{0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x21}, 44100, 2},  // index 4, 2 channels, 8 bytes
      {{0xFF, 0xF1, 0x6C, 0x40, 0x01, 0x1F, 0xFC, 0x21}, 8000, 1},
      {{0xFF, 0xF1, 0x7C, 0x40, 0x01, 0x1F, 0xFC, 0x21}, 44100, 2},  // index 15: defaults
      {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, 44100, 2},  // no sync word: defaults
  };
  for (const Case& c : cases) {
    CSrtClient client;
    ClientSink sink;
    sink.attach(&client);
    Bytes f = c.frame;
    client.on_pes(f.data(), int(f.size()), TS_STREAM_AAC_ADTS, 0);
    EXPECT_EQ(c.rate, client.get_samplerate());
    EXPECT_EQ(c.channels, client.get_channels());
    EXPECT_EQ(AUDIO_CODEC_AAC, client.get_audio_codec());
    EXPECT_EQ((std::vector<int>{SRT_NOTIFY_AUDIO_READY}), sink.events);
  }
}

TEST_F(TsParserTest, PesSpanningPacketsWithStuffing) {
  TsWriter w;
  w.pat({{1, 0x1000}});
  w.pmt(0x1000, 1, {{0x1B, 0x100}, {0x0F, 0x101}, {0x06, 0x102}});
  Bytes es(1000);
  for (size_t i = 0; i < es.size(); i++) es[i] = uint8_t(i * 7);
  w.pes(0x100, 0xE0, 900000, es);
  w.pes(0x102, 0xBD, 0, es);        // private data: not reassembled
  w.pes(0x100, 0xE0, 903600, es, true);  // length 0
  w.pes(0x100, 0xE0, 907200, {0, 0, 1, 0x09});
  feed(w.out);
  ASSERT_EQ(1, parser_.program_count);
  ASSERT_EQ(3, parser_.programs[0].stream_count);
  EXPECT_EQ(1, parser_.buffer_count);
  ASSERT_EQ(2u, got_.pes.size());  // the last one waits for the next start
  EXPECT_EQ(es, got_.pes[0].data);
  EXPECT_EQ(900000, got_.pes[0].pts);
  EXPECT_EQ(es, got_.pes[1].data);
  EXPECT_EQ(903600, got_.pes[1].pts);
  ts_parser_flush(&parser_);
  ASSERT_EQ(3u, got_.pes.size());
  EXPECT_EQ((Bytes{0, 0, 1, 0x09}), got_.pes[2].data);
}

TEST_F(TsParserTest, TablesRepeatedChangedAndPointed) {
  TsWriter w;
  w.pat({{0, 0x10}, {1, 0x1000}}, 5);  // network PID entry, pointer field 5
  w.pat({{1, 0x1000}});
  w.pat({{1, 0x1000}, {2, 0x1001}});
  w.pmt(0x1000, 1, {{0x1B, 0x100}, {0x0F, 0x101}});
  w.pes(0x100, 0xE0, 0, {0, 0, 1, 0x65, 1});
  // New version: the video PID now carries H.265, and a stream is added.
  w.pmt(0x1000, 1, {{0x24, 0x100}, {0x0F, 0x101}, {0x1B, 0x103}});
  w.pes(0x100, 0xE0, 3600, {0, 0, 1, 0x26, 1});
  w.pes(0x100, 0xE0, 7200, {0, 0, 1, 0x02, 1});
  feed(w.out);
  ASSERT_EQ(2, parser_.program_count);
  const TS_PROGRAM& prog = parser_.programs[0];
  ASSERT_EQ(3, prog.stream_count);
  EXPECT_EQ(TS_STREAM_H265, prog.streams[0].stream_type);
  EXPECT_EQ(0x103, prog.streams[2].pid);
  // The H.264 PES held at the change is dropped; the first H.265 one arrives.
  ASSERT_EQ(1u, got_.pes.size());
  EXPECT_EQ(TS_STREAM_H265, got_.pes[0].type);
  EXPECT_EQ(3600, got_.pes[0].pts);
}

TEST_F(TsParserTest, WrongTablesAndPacketsAreIgnored) {
  LogCapture log(HT_LOG_INFO);
  TsWriter w;
  Bytes not_pat = {0x02, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0, 1, 0xE1, 0, 0, 0, 0, 0};
  w.section(0, not_pat);
  w.pat({{1, 0x1000}});
  Bytes not_pmt = {0x00, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0, 1, 0xE1, 0, 0, 0, 0, 0};
  w.section(0x1000, not_pmt);
  w.pmt(0x1000, 1, {{0x1B, 0x100}});
  w.packet(0x100, false, Bytes(184, 1));  // before the first start: dropped
  w.packet(0x100, true, Bytes(10, 0), true);  // adaptation field only
  w.pes(0x100, 0xE0, 0, Bytes(400, 0x11));
  w.pes(0x100, 0xE0, 0, Bytes(8, 0x22));
  feed(w.out);
  EXPECT_TRUE(log.contains("ts_parser_parse_pmt, table_id=2"));
  EXPECT_TRUE(log.contains("ts_parser_parse_program_map, table_id=0"));
  EXPECT_TRUE(log.contains("ts_parser_add_stream, add stream, pid: 256, stream type: 27 (1B)"));
  ASSERT_EQ(1u, got_.pes.size());
  EXPECT_EQ(Bytes(400, 0x11), got_.pes[0].data);

  // Transport error indicator: logged, the packet is still used.
  Bytes pkt(w.out.end() - 188, w.out.end());
  pkt[1] |= 0x80;
  EXPECT_EQ(0, ts_parser_parse_packet(&parser_, pkt.data()));
  EXPECT_TRUE(log.contains("transport error indicator: 1"));
  pkt[0] = 0x46;
  EXPECT_EQ(-1, ts_parser_parse_packet(&parser_, pkt.data()));
}

TEST_F(TsParserTest, GapGivesShorterPayloadWithinTheBuffer) {
  TsWriter w;
  w.pat({{1, 0x1000}});
  w.pmt(0x1000, 1, {{0x1B, 0x100}});
  Bytes es(2000, 0x33);
  w.pes(0x100, 0xE0, 0, es, false, 3);  // the fourth packet is lost
  w.pes(0x100, 0xE0, 3600, {0, 0, 1, 9});
  feed(w.out);
  ASSERT_EQ(1u, got_.pes.size());
  EXPECT_EQ(es.size() - 184, got_.pes[0].data.size());
}

TEST_F(TsParserTest, OversizedPesIsCut) {
  LogCapture log(HT_LOG_WARN);
  TsWriter w;
  w.pat({{1, 0x1000}});
  w.pmt(0x1000, 1, {{0x1B, 0x100}});
  w.pes(0x100, 0xE0, 0, Bytes(TS_PES_BUFFER_SIZE + 5000, 0x44), true);
  w.pes(0x100, 0xE0, 3600, {0, 0, 1, 9});
  feed(w.out);
  ASSERT_EQ(1u, got_.pes.size());
  EXPECT_LE(got_.pes[0].data.size(), size_t(TS_PES_BUFFER_SIZE));
  EXPECT_GT(got_.pes[0].data.size(), size_t(TS_PES_BUFFER_SIZE - 400));
  EXPECT_TRUE(log.contains("is too big!!!"));
}

TEST_F(TsParserTest, BuffersAreBounded) {
  TsWriter w;
  w.pat({{1, 0x1000}});
  std::vector<std::pair<int, int>> streams;
  for (int i = 0; i < 20; i++) streams.push_back({0x1B, 0x100 + i});
  w.pmt(0x1000, 1, streams);
  for (int i = 0; i < 20; i++) w.pes(0x100 + i, 0xE0, 0, {0, 0, 1, 9});
  feed(w.out);
  EXPECT_EQ(TS_MAX_STREAMS, parser_.programs[0].stream_count);
  EXPECT_EQ(TS_MAX_BUFFERS, parser_.buffer_count);
}

TEST_F(TsParserTest, ResynchronisesOnSyncByte) {
  TsWriter w;
  w.pat({{1, 0x1000}});
  w.pmt(0x1000, 1, {{0x1B, 0x100}});
  for (int i = 0; i < 5; i++) w.pes(0x100, 0xE0, i * 3600, {0, 0, 1, 9, uint8_t(i)});
  ASSERT_EQ(7u * 188, w.out.size());
  EXPECT_EQ(7, ts_parser_parse_buffer(&parser_, w.out.data(), int(w.out.size())));
  EXPECT_EQ(4u, got_.pes.size());
  Bytes msg = {0x12, 0x34};
  msg.insert(msg.end(), w.out.begin(), w.out.begin() + 188 * 6);
  msg.insert(msg.end(), 100, 0x47);  // a short tail is dropped
  EXPECT_EQ(6, ts_parser_parse_buffer(&parser_, msg.data(), int(msg.size())));
  // A sync byte among the garbage is not taken for a packet start.
  msg[0] = 0x47;
  got_.pes.clear();
  ts_parser_free(&parser_);
  ts_parser_init(&parser_, Collector::out, &got_);
  EXPECT_EQ(6, ts_parser_parse_buffer(&parser_, msg.data(), int(msg.size())));
  EXPECT_EQ(3u, got_.pes.size());
}

TEST_F(TsParserTest, GarbageNeverEscapesThePacket) {
  std::mt19937 rng(7);
  TsWriter w;
  w.pat({{1, 0x1000}});
  w.pmt(0x1000, 1, {{0x1B, 0x100}, {0x0F, 0x101}, {0x24, 0x102}});
  feed(w.out);
  for (int i = 0; i < 20000; i++) {
    uint8_t pkt[188];
    for (uint8_t& b : pkt) b = uint8_t(rng());
    pkt[0] = 0x47;
    if (i % 3 == 0) {  // steer some packets to the known PIDs and tables
      int pids[] = {0, 0x1000, 0x100, 0x101, 0x102};
      int pid = pids[rng() % 5];
      pkt[1] = uint8_t((pkt[1] & 0xE0) | (pid >> 8));
      pkt[2] = uint8_t(pid);
    }
    ts_parser_parse_packet(&parser_, pkt);
  }
  ts_parser_flush(&parser_);
  EXPECT_LE(parser_.program_count, TS_MAX_PROGRAMS);
  EXPECT_LE(parser_.buffer_count, TS_MAX_BUFFERS);
}

}  // namespace
