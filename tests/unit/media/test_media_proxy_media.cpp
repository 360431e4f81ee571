// The media proxy's video and audio paths on streams made by ffmpeg:
// H.264 Constrained Baseline passes through with its parameter sets in
// front of every key frame; a new viewer starts on a key frame, or from the
// GOP cache and then live without a gap or a repeat; H.265, H.264 High
// with B-frames and a configured smaller size are recoded to H.264; G.711
// passes with its sample count, AAC becomes Opus and a configured format is
// honoured.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_proxy.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/test_media_proxy_fake.h"

using namespace proxytest;

namespace {

// Runs ffmpeg-made streams through a real proxy and compares what viewers receive with what was
// fed. Each test puts the codec and parameter sets into the shared world, opens the proxy, which
// waits for its fake client to start, and raises the event on which the client describes its
// tracks. Only then does it feed units, and it reads the pass or recode decision after media has
// gone in. Recorders live on the test's stack while the proxy is freed in TearDown, so each test
// takes its recorders off before it returns.
class MediaProxyMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    world().reset();
    CMediaProxy::setSourceFactory(fake_factory);
  }
  void TearDown() override {
    if (m_proxy) CMediaProxy::freeInstance(m_cfg.key);
    // Instances are counted across the whole process, so a proxy left over by one test fails here
    // and not in a later one.
    EXPECT_EQ(CMediaProxy::instanceCount(), 0);
  }

  CMediaProxy* open(const ProxyConfig& cfg) {
    // The copy keeps the key for TearDown, after the test's own config is gone.
    m_cfg = cfg;
    m_proxy = CMediaProxy::getInstance(cfg.key, &cfg);
    // Events must not come before the client exists. The count must be exactly 1, so a second open
    // in the same test needs a world reset first.
    EXPECT_TRUE(wait_until([] { return world().started.load() == 1; }));
    return m_proxy;
  }

  // Width and height stay 0 in the description, so a size the proxy reports for such a stream has
  // to come from the bitstream or its parameter sets.
  void set_video(int codec, const Bytes& sets) {
    std::lock_guard<std::mutex> lock(world().m);
    world().desc.video_codec = codec;
    world().sets = sets;
  }

  void set_audio(int codec, int rate, int channels) {
    std::lock_guard<std::mutex> lock(world().m);
    world().desc.audio_codec = codec;
    world().desc.samplerate = rate;
    world().desc.channels = channels;
  }

  void feed(const std::vector<Bytes>& units, size_t from = 0, size_t to = SIZE_MAX) {
    // The end is exclusive: feed(aus, 0, 15) sends units 0 to 14, and the default end stops at the
    // last unit.
    for (size_t i = from; i < units.size() && i < to; i++)
      m_proxy->onClientVideo(const_cast<uint8_t*>(units[i].data()), (int)units[i].size());
  }

  ScopedTempDir m_dir;
  ProxyConfig m_cfg{};
  CMediaProxy* m_proxy = nullptr;
};

// 320x240 at 25 fps, one key frame every 10 pictures, 40 pictures.
std::vector<Bytes> make_video(const std::string& name, const std::string& codec_args, const char* format) {
  // 1.6 s at 25 fps makes the 40 pictures; with -g 10 the key frames fall on 0, 10, 20 and 30.
  std::string args = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1.6 " + codec_args +
                     " -pix_fmt yuv420p -g 10 -f " + format + " " + name;
  EXPECT_TRUE(run_ffmpeg(args)) << args;
  return read_packets(name, format);
}

std::vector<Bytes> baseline(Bytes* sets) {
  auto aus = make_video("cb.h264", "-c:v libx264 -profile:v baseline -x264-params log=-1", "h264");
  // Counted before stripping, since the indexes used by the tests rely on one unit per picture.
  EXPECT_EQ(aus.size(), 40u);
  return strip_h264(aus, sets);
}

}  // namespace

TEST_F(MediaProxyMedia, BaselinePassesThroughWithParameterSetsOnEveryKeyFrame) {
  Bytes sets;
  auto aus = baseline(&sets);
  ASSERT_FALSE(sets.empty());
  // The units must hold no sets of their own, otherwise finding sets in the output would not show
  // that the proxy put them there.
  for (const Bytes& au : aus) ASSERT_FALSE(h264_has_params(au));
  set_video(VIDEO_CODEC_H264, sets);
  CMediaProxy* p = open(make_config("live/cb", "rtmp://127.0.0.1/live/cb"));
  p->onClientEvent(PROXY_EVT_RTMP_VIDEO);
  Recorder rec;
  ASSERT_TRUE(p->addCallback(Recorder::cb, &rec));
  ASSERT_TRUE(p->addCallback(Recorder::cb, &rec)) << "a registration already there is not added twice";
  // Parameter sets alone (as a client pushes them) are no frame.
  m_proxy->onClientVideo(sets.data(), (int)sets.size());
  feed(aus);
  EXPECT_EQ(p->videoDecision(), PROXY_PASS);
  // Exactly 40: a doubled registration would give 80, and a delivered set-only push would give 41.
  ASSERT_EQ(rec.video.size(), aus.size());
  int keys = 0;
  for (size_t i = 0; i < aus.size(); i++) {
    // Type 5 is an IDR slice. Key frames must equal the sets followed by the unit, byte for byte;
    // the others must be unchanged.
    if (h264_type(aus[i]) == 5) {
      keys++;
      Bytes want = sets;
      want.insert(want.end(), aus[i].begin(), aus[i].end());
      EXPECT_EQ(rec.video[i], want) << i;
    } else {
      EXPECT_EQ(rec.video[i], aus[i]) << i;
    }
  }
  EXPECT_EQ(keys, 4);
  ProxyVideoParams out;
  p->getVideoOutput(&out);
  EXPECT_EQ(out.codec, VIDEO_CODEC_H264);
  EXPECT_EQ(out.width, 320);
  EXPECT_EQ(out.height, 240);
  p->delCallback(Recorder::cb, &rec);
}

TEST_F(MediaProxyMedia, NewViewerStartsOnAKeyFrameOrFromTheCacheWithoutGapOrRepeat) {
  Bytes sets;
  auto aus = baseline(&sets);
  set_video(VIDEO_CODEC_H264, sets);
  CMediaProxy* p = open(make_config("live/gop", "srt://127.0.0.1:9000"));
  p->onClientEvent(PROXY_EVT_SRT_VIDEO);
  Recorder first, waiting, cached;
  ASSERT_TRUE(p->addCallback(Recorder::cb, &first));
  feed(aus, 0, 15);  // key frames at 0 and 10; the viewers join at 15
  ASSERT_TRUE(p->addCallback(Recorder::cb, &waiting, false));
  ASSERT_TRUE(p->addCallback(Recorder::cb, &cached, true));
  // A limit of 0 sends nothing and returns the backlog: frames 10 to 14, so 5.
  EXPECT_EQ(p->pump(Recorder::cb, &cached, 0), 5) << "five frames behind: the GOP from frame 10";
  // Two frames go out, 10 and 11, and three remain.
  EXPECT_EQ(p->pump(Recorder::cb, &cached, 2), 3);
  // Frames 15 and 16 join the backlog, which is then 12 to 16.
  feed(aus, 15, 17);
  EXPECT_EQ(cached.videos(), 2u) << "behind: live frames wait for the catch-up";
  // The limit exceeds the backlog, so the viewer catches up here and takes frames from 17 on live.
  EXPECT_EQ(p->pump(Recorder::cb, &cached, 100), 0);
  feed(aus, 17);
  EXPECT_EQ(p->pump(Recorder::cb, &cached, 100), 0);

  // The cached viewer got frames 10.. in order, exactly what the first got.
  std::vector<Bytes> tail(first.video.begin() + 10, first.video.end());
  // The first viewer was there from frame 0, so its index equals the frame number. The cached one
  // must have 2 + 5 + 23 = 30 frames.
  EXPECT_EQ(cached.video, tail);
  ASSERT_FALSE(waiting.video.empty());
  EXPECT_EQ(h264_type(waiting.video[0]), 5);
  EXPECT_TRUE(h264_has_params(waiting.video[0]));
  std::vector<Bytes> from20(first.video.begin() + 20, first.video.end());
  // Joined at 15 without the cache, so frames 15 to 19 are skipped and the key frame at 20 comes
  // first.
  EXPECT_EQ(waiting.video, from20);
  for (Recorder* r : {&first, &waiting, &cached}) p->delCallback(Recorder::cb, r);
}

TEST_F(MediaProxyMedia, WithoutTheCacheAViewerWaitsForTheKeyFrame) {
  Bytes sets;
  auto aus = baseline(&sets);
  set_video(VIDEO_CODEC_H264, sets);
  ProxyConfig cfg = make_config("live/nocache", "rtmp://127.0.0.1/live/nocache");
  cfg.gop_cache = 0;
  CMediaProxy* p = open(cfg);
  p->onClientEvent(PROXY_EVT_RTMP_VIDEO);
  feed(aus, 0, 15);
  Recorder rec;
  // The viewer asks for the cache although the config turned it off; the request succeeds but
  // leaves nothing to pump.
  ASSERT_TRUE(p->addCallback(Recorder::cb, &rec, true));
  EXPECT_EQ(p->pump(Recorder::cb, &rec, 100), 0);
  feed(aus, 15);
  // Frames 20 to 39, starting at the first key frame after joining.
  ASSERT_EQ(rec.video.size(), 20u);
  EXPECT_EQ(h264_type(rec.video[0]), 5);
  p->delCallback(Recorder::cb, &rec);
}

TEST_F(MediaProxyMedia, H265IsRecodedToH264) {
  LogCapture log(2);
  auto aus = make_video("src.hevc", "-c:v libx265 -x265-params log-level=error", "hevc");
  ASSERT_EQ(aus.size(), 40u);
  // The units are not stripped here: the H.265 parameter sets stay in the stream, so none are
  // given separately.
  set_video(VIDEO_CODEC_H265, Bytes());
  CMediaProxy* p = open(make_config("live/hevc", "srt://127.0.0.1:9000"));
  p->onClientEvent(PROXY_EVT_SRT_VIDEO);
  Recorder rec;
  ASSERT_TRUE(p->addCallback(Recorder::cb, &rec));
  feed(aus);
  EXPECT_EQ(p->videoDecision(), PROXY_RECODE);
  // A lower bound, not 40: the test does not require one output picture for each input picture.
  ASSERT_GT(rec.video.size(), 20u);
  EXPECT_EQ(h264_type(rec.video[0]), 5);
  EXPECT_TRUE(h264_has_params(rec.video[0]));
  int w = 0, h = 0;
  h264_size(rec.video[0], &w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  for (const Bytes& au : rec.video) EXPECT_GT(h264_type(au), 0);
  std::string text = log.text();
  size_t at = text.find("H265 source recoded to H264 for browsers");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(text.find("H265 source recoded to H264 for browsers", at + 1), std::string::npos) << "said once";
  p->delCallback(Recorder::cb, &rec);
}

TEST_F(MediaProxyMedia, H264HighWithBFramesIsRecoded) {
  auto aus = make_video("high.h264", "-c:v libx264 -profile:v high -bf 2 -x264-params log=-1", "h264");
  Bytes sets;
  // Stripped units carry no SPS, so the profile and the picture reordering are described only by
  // the sets handed over by the client.
  auto units = strip_h264(aus, &sets);
  set_video(VIDEO_CODEC_H264, sets);
  CMediaProxy* p = open(make_config("live/high", "rtmp://127.0.0.1/live/high"));
  p->onClientEvent(PROXY_EVT_RTMP_VIDEO);
  Recorder rec;
  ASSERT_TRUE(p->addCallback(Recorder::cb, &rec));
  feed(units);
  EXPECT_EQ(p->videoDecision(), PROXY_RECODE);
  ASSERT_GT(rec.video.size(), 10u);
  H264_SPS_INFO sps;
  memset(&sps, 0, sizeof(sps));
  // The first recoded unit must carry its own SPS (type 7), which shows what the encoder produced.
  for (const Bytes& nal : split_units(rec.video[0])) {
    if ((nal[0] & 0x1F) == 7) {
      ASSERT_EQ(h264_parse_sps(&sps, nal.data(), (int)nal.size()), 0);
    }
  }
  // 100 is the High profile; the next check wants no reordering, so no B-frames that refer ahead.
  EXPECT_NE(sps.profile_idc, 100);
  EXPECT_LE(sps.max_num_reorder_frames, 0);
  p->delCallback(Recorder::cb, &rec);
}

TEST_F(MediaProxyMedia, ConfiguredSizeIsRecodedToThatSize) {
  Bytes sets;
  auto aus = baseline(&sets);
  set_video(VIDEO_CODEC_H264, sets);
  ProxyConfig cfg = make_config("live/small", "rtmp://127.0.0.1/live/small");
  cfg.has_video_output = 1;
  cfg.video = {1, 160, 120, 15.0, 200};
  CMediaProxy* p = open(cfg);
  p->onClientEvent(PROXY_EVT_RTMP_VIDEO);
  Recorder rec;
  ASSERT_TRUE(p->addCallback(Recorder::cb, &rec));
  feed(aus);
  EXPECT_EQ(p->videoDecision(), PROXY_RECODE);
  ASSERT_FALSE(rec.video.empty());
  int w = 0, h = 0;
  h264_size(rec.video[0], &w, &h);
  EXPECT_EQ(w, 160);
  EXPECT_EQ(h, 120);
  ProxyVideoParams out;
  p->getVideoOutput(&out);
  // The output reports the configured size and 15 fps, not the source's 320x240 at 25 fps.
  EXPECT_EQ(out.width, 160);
  EXPECT_EQ(out.framerate, 15.0);
  p->delCallback(Recorder::cb, &rec);
}

TEST_F(MediaProxyMedia, SameSizeOutputPassesThrough) {
  Bytes sets;
  auto aus = baseline(&sets);
  set_video(VIDEO_CODEC_H264, sets);
  ProxyConfig cfg = make_config("live/same", "rtmp://127.0.0.1/live/same");
  cfg.has_video_output = 1;
  // The size equals the source's and the frame rate is left at 0, so the configured output gives
  // no reason to recode.
  cfg.video = {1, 320, 240, 0.0, 0};
  CMediaProxy* p = open(cfg);
  p->onClientEvent(PROXY_EVT_RTMP_VIDEO);
  // No viewer is registered: the decision is made from the media alone, within three frames.
  feed(aus, 0, 3);
  EXPECT_EQ(p->videoDecision(), PROXY_PASS);
}

TEST_F(MediaProxyMedia, G711PassesWithItsSampleCount) {
  set_audio(AUDIO_CODEC_G711A, 8000, 1);
  CMediaProxy* p = open(make_config("live/pcma", "rtsp://127.0.0.1/pcma"));
  // The fake client goes by the event and not the rtsp URL; this one announces audio without
  // video.
  p->onClientEvent(PROXY_EVT_RTMP_AUDIO);
  Recorder rec;
  ASSERT_TRUE(p->addCallback(Recorder::cb, &rec));
  uint8_t frame[160];
  memset(frame, 0xd5, sizeof(frame));
  for (int i = 0; i < 5; i++) p->onClientAudio(frame, sizeof(frame));
  EXPECT_EQ(p->audioDecision(), PROXY_PASS);
  ASSERT_EQ(rec.audio.size(), 5u);
  EXPECT_EQ(rec.audio[0], Bytes(frame, frame + 160));
  // G.711 holds one sample per byte, so 160 bytes are 160 samples, 20 ms at 8000 Hz.
  EXPECT_EQ(rec.samples[0], 160);
  ProxyAudioParams out;
  p->getAudioOutput(&out);
  EXPECT_EQ(out.codec, AUDIO_CODEC_G711A);
  EXPECT_EQ(out.samplerate, 8000);
  EXPECT_EQ(out.channels, 1);
  p->delCallback(Recorder::cb, &rec);
}

TEST_F(MediaProxyMedia, AacBecomesOpusAndAConfiguredFormatIsHonoured) {
  LogCapture log(2);
  ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a aac -f adts a.aac"));
  auto frames = read_packets("a.aac", "aac");
  // AAC frames hold 1024 samples, so one second at 44100 Hz gives about 44 of them.
  ASSERT_GT(frames.size(), 30u);
  // No AAC config is set in the description; the ADTS headers in the frames carry the format.
  set_audio(AUDIO_CODEC_AAC, 44100, 2);
  CMediaProxy* p = open(make_config("live/aac", "srt://127.0.0.1:9000"));
  p->onClientEvent(PROXY_EVT_SRT_AUDIO);
  Recorder rec;
  ASSERT_TRUE(p->addCallback(Recorder::cb, &rec));
  for (const Bytes& f : frames) p->onClientAudio(const_cast<uint8_t*>(f.data()), (int)f.size());
  EXPECT_EQ(p->audioDecision(), PROXY_RECODE);
  ProxyAudioParams out;
  p->getAudioOutput(&out);
  EXPECT_EQ(out.codec, AUDIO_CODEC_OPUS);
  EXPECT_EQ(out.samplerate, 48000);
  EXPECT_EQ(out.channels, 2);
  ASSERT_GT(rec.audio.size(), 30u);
  // 960 samples at 48000 Hz are 20 ms, so the second of sound becomes about 50 packets.
  for (int s : rec.samples) EXPECT_EQ(s, 960);
  EXPECT_TRUE(log.contains("AAC audio recoded to opus for browsers"));
  p->delCallback(Recorder::cb, &rec);
  CMediaProxy::freeInstance("live/aac");
  // Keeps TearDown from freeing the same key again if the test ends before the second open.
  m_proxy = nullptr;

  // PCMA source, PCMU wanted.
  world().reset();
  set_audio(AUDIO_CODEC_G711A, 8000, 1);
  ProxyConfig cfg = make_config("live/pcmu", "rtsp://127.0.0.1/pcma");
  cfg.has_audio_output = 1;
  // Only the codec is asked for; the other values stay 0.
  cfg.audio = {AUDIO_CODEC_G711U, 0, 0, 0};
  p = open(cfg);
  p->onClientEvent(PROXY_EVT_RTMP_AUDIO);
  Recorder mu;
  ASSERT_TRUE(p->addCallback(Recorder::cb, &mu));
  uint8_t frame[160];
  memset(frame, 0xd5, sizeof(frame));
  // 20 frames of 20 ms give the recoder 400 ms of sound, enough to expect output below.
  for (int i = 0; i < 20; i++) p->onClientAudio(frame, sizeof(frame));
  EXPECT_EQ(p->audioDecision(), PROXY_RECODE);
  p->getAudioOutput(&out);
  EXPECT_EQ(out.codec, AUDIO_CODEC_G711U);
  EXPECT_FALSE(mu.audio.empty());
  p->delCallback(Recorder::cb, &mu);
}
