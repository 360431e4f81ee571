// The media proxy's life with a scripted client: client by URL scheme, one
// proxy and one client per key however many hold it, teardown with the
// last hold, the reconnect delays on a fake clock (growing to 16 s and back
// to the start after a minute of media), viewers resuming at a key frame
// after a reconnect, and the bounds of the GOP cache.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "media/media_proxy.h"
#include "media/media_proxy_gop.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/test_media_proxy_fake.h"

using namespace proxytest;

namespace {

// The fake clock: sleeps return at once and move the clock on.
std::atomic<uint64_t> g_now{1000};
std::mutex g_sleep_mutex;
std::vector<uint32_t> g_sleeps;

uint64_t fake_now() { return g_now.load(); }
bool fake_sleep(CMediaProxy*, uint32_t ms) {
  std::lock_guard<std::mutex> lock(g_sleep_mutex);
  g_sleeps.push_back(ms);
  g_now += ms;
  return true;
}
const ProxyTiming kFake = {fake_now, fake_sleep};

size_t sleeps() {
  std::lock_guard<std::mutex> lock(g_sleep_mutex);
  return g_sleeps.size();
}

class MediaProxyLife : public ::testing::Test {
 protected:
  void SetUp() override {
    world().reset();
    CMediaProxy::setSourceFactory(fake_factory);
    std::lock_guard<std::mutex> lock(g_sleep_mutex);
    g_sleeps.clear();
  }
  void TearDown() override {
    CMediaProxy::setTiming(nullptr);
    EXPECT_EQ(CMediaProxy::instanceCount(), 0);
  }
};

// A picture-bearing H.264 unit: IDR when key, else a P slice.
Bytes h264_unit(bool key) {
  Bytes b = {0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41), 0x88, 0x84, 0x00, 0x33, 0xff};
  return b;
}

}  // namespace

TEST(MediaProxyScheme, ClientByUrlPrefix) {
  struct {
    const char* url;
    int kind;
  } cases[] = {
      {"rtsp://cam/live", PROXY_SOURCE_RTSP},   {"rtsps://cam/live", PROXY_SOURCE_RTSP},
      {"ws://cam/rtsp", PROXY_SOURCE_RTSP_WS},  {"wss://cam/rtsp", PROXY_SOURCE_RTSP_WS},
      {"http://cam/video", PROXY_SOURCE_HTTP},  {"https://cam/video", PROXY_SOURCE_HTTP},
      {"rtmp://h/app/s", PROXY_SOURCE_RTMP},    {"rtmps://h/app/s", PROXY_SOURCE_RTMP},
      {"rtmpt://h/app/s", PROXY_SOURCE_RTMP},   {"rtmpte://h/app/s", PROXY_SOURCE_RTMP},
      {"srt://h:9000?streamid=a", PROXY_SOURCE_SRT}, {"udp://239.0.0.1:1234", PROXY_SOURCE_NONE},
      {"RTSP://cam/live", PROXY_SOURCE_NONE},   {"", PROXY_SOURCE_NONE},
      {"rtsp:/cam", PROXY_SOURCE_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(media_proxy_source_kind(c.url), c.kind) << c.url;
  EXPECT_EQ(media_proxy_source_kind(nullptr), PROXY_SOURCE_NONE);
  for (int evt : {0, 2, 4, 7, 20, 22, 24, 27, 40, 42, 43, 46, 60, 62, 63, 66})
    EXPECT_TRUE(media_proxy_is_reconnect_event(evt)) << evt;
  for (int evt : {1, 3, 5, 6, 21, 23, 25, 26, 41, 44, 47, 48, 61, 64, 67, 68})
    EXPECT_FALSE(media_proxy_is_reconnect_event(evt)) << evt;
}

TEST_F(MediaProxyLife, OneProxyAndOneClientPerKeyUntilTheLastHoldGoes) {
  ProxyConfig cfg = make_config("live/cam", "rtmp://127.0.0.1/live/cam");
  CMediaProxy* a = CMediaProxy::getInstance("live/cam", &cfg);
  CMediaProxy* b = CMediaProxy::getInstance("live/cam", &cfg);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  ASSERT_TRUE(wait_until([] { return world().started.load() == 1; }));
  EXPECT_EQ(world().last_kind.load(), PROXY_SOURCE_RTMP);
  ProxyConfig other = make_config("live/other", "srt://127.0.0.1:9000");
  CMediaProxy* c = CMediaProxy::getInstance("live/other", &other);
  ASSERT_NE(c, a);
  ASSERT_TRUE(wait_until([] { return world().started.load() == 2; }));
  EXPECT_EQ(CMediaProxy::instanceCount(), 2);

  CMediaProxy::freeInstance("live/cam");
  EXPECT_EQ(CMediaProxy::instanceCount(), 2);
  EXPECT_EQ(world().stopped.load(), 0);
  CMediaProxy::freeInstance("live/cam");
  EXPECT_EQ(CMediaProxy::instanceCount(), 1);
  EXPECT_EQ(world().stopped.load(), 1);
  EXPECT_EQ(world().deleted.load(), 1);
  CMediaProxy::freeInstance("live/cam");  // no such proxy any more: nothing happens
  CMediaProxy::freeInstance("live/other");
  EXPECT_EQ(world().made.load(), 2) << "one client per proxy";
}

TEST_F(MediaProxyLife, UnknownSchemeMakesNoClientAndNeverGetsReady) {
  ProxyConfig cfg = make_config("live/udp", "udp://239.0.0.1:1234");
  CMediaProxy* p = CMediaProxy::getInstance("live/udp", &cfg);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(wait_until([p] { return p->clientStarts() == 1; }));
  EXPECT_EQ(world().made.load(), 0);
  EXPECT_FALSE(p->isReady());
  CMediaProxy::freeInstance("live/udp");
}

TEST_F(MediaProxyLife, ReconnectDelayGrowsToSixteenAndComesBackAfterAMinuteOfMedia) {
  g_now = 1000;
  CMediaProxy::setTiming(&kFake);
  ProxyConfig cfg = make_config("live/r", "rtmp://127.0.0.1/live/r");
  CMediaProxy* p = CMediaProxy::getInstance("live/r", &cfg);
  ASSERT_TRUE(wait_until([] { return world().started.load() == 1; }));

  // Connect failures: 2, 4, 8, 16, then 16 s each time.
  for (int i = 0; i < 5; i++) {
    p->onClientEvent(42);
    ASSERT_TRUE(wait_until([i] { return world().started.load() == i + 2; })) << i;
  }
  {
    std::lock_guard<std::mutex> lock(g_sleep_mutex);
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{2000, 4000, 8000, 16000, 16000}));
  }
  EXPECT_EQ(world().stopped.load(), 5) << "each old client is torn down before the new one starts";

  // Media for 30 s, then silence: the delay stays high.
  {
    std::lock_guard<std::mutex> lock(world().m);
    world().desc.audio_codec = AUDIO_CODEC_G711A;
    world().desc.samplerate = 8000;
    world().desc.channels = 1;
  }
  p->onClientEvent(PROXY_EVT_RTMP_AUDIO);
  uint8_t pcma[160] = {0xd5};
  p->onClientAudio(pcma, sizeof(pcma));
  g_now += 30000;
  p->onClientEvent(46);
  ASSERT_TRUE(wait_until([] { return sleeps() == 6; }));

  // Media for a minute: the next failure waits as the first one did.
  ASSERT_TRUE(wait_until([] { return world().started.load() == 7; }));
  p->onClientAudio(pcma, sizeof(pcma));
  g_now += 61000;
  p->onClientAudio(pcma, sizeof(pcma));
  p->onClientEvent(40);
  ASSERT_TRUE(wait_until([] { return sleeps() == 7; }));
  ASSERT_TRUE(wait_until([] { return world().started.load() == 8; }));
  p->onClientEvent(42);
  ASSERT_TRUE(wait_until([] { return sleeps() == 8; }));
  {
    std::lock_guard<std::mutex> lock(g_sleep_mutex);
    EXPECT_EQ(g_sleeps[5], 16000u);
    EXPECT_EQ(g_sleeps[6], 2000u);
    EXPECT_EQ(g_sleeps[7], 4000u);
  }
  // Events that are not reconnects change nothing.
  size_t before = sleeps();
  for (int evt : {1, 5, 6, 41, 44, 61, 64}) p->onClientEvent(evt);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sleeps(), before);
  CMediaProxy::freeInstance("live/r");
}

std::atomic<int> g_hook_calls{0};
void count_hook(const char*) { g_hook_calls++; }

// A reconnection counts once, when the source delivers media again, however
// many clients it took; the source's first media after a start that found
// it down is no reconnection.
TEST_F(MediaProxyLife, ReconnectionsCountMediaAgainNotAttempts) {
  g_now = 1000;
  g_hook_calls = 0;
  CMediaProxy::setTiming(&kFake);
  CMediaProxy::setReconnectHook(count_hook);
  {
    std::lock_guard<std::mutex> lock(world().m);
    world().desc.audio_codec = AUDIO_CODEC_G711A;
    world().desc.samplerate = 8000;
    world().desc.channels = 1;
  }
  ProxyConfig cfg = make_config("live/c", "rtsp://127.0.0.1/c");
  CMediaProxy* p = CMediaProxy::getInstance("live/c", &cfg);
  ASSERT_TRUE(wait_until([] { return world().started.load() == 1; }));
  uint8_t pcma[160] = {0xd5};
  // Down at the start: two failed connects, then media.
  for (int i = 0; i < 2; i++) {
    p->onClientEvent(2);
    ASSERT_TRUE(wait_until([i] { return world().started.load() == i + 2; })) << i;
  }
  p->onClientEvent(PROXY_EVT_RTSP_PLAYING);
  p->onClientAudio(pcma, sizeof(pcma));
  p->onClientAudio(pcma, sizeof(pcma));
  EXPECT_EQ(p->reconnections(), 0u) << "the first media is no reconnection";
  // An outage that takes three clients, then one that takes one.
  p->onClientEvent(0);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(wait_until([i] { return world().started.load() == i + 4; })) << i;
    p->onClientEvent(2);
  }
  ASSERT_TRUE(wait_until([] { return world().started.load() == 6; }));
  p->onClientAudio(pcma, sizeof(pcma));
  p->onClientAudio(pcma, sizeof(pcma));
  EXPECT_EQ(p->reconnections(), 1u);
  p->onClientEvent(7);
  ASSERT_TRUE(wait_until([] { return world().started.load() == 7; }));
  p->onClientAudio(pcma, sizeof(pcma));
  EXPECT_EQ(p->reconnections(), 2u);
  EXPECT_EQ(p->clientStarts(), 7u);
  EXPECT_EQ(g_hook_calls.load(), 2);
  CMediaProxy::setReconnectHook(nullptr);
  CMediaProxy::freeInstance("live/c");
}

// A track the client cannot play is said once for the proxy's life, not at
// every reconnect.
TEST_F(MediaProxyLife, UnusedTrackIsLoggedOnce) {
  CMediaProxy::setTiming(&kFake);
  {
    std::lock_guard<std::mutex> lock(world().m);
    world().desc = ProxySourceDesc{};
    world().desc.video_codec = VIDEO_CODEC_H264;
    world().desc.width = 320;
    world().desc.height = 240;
  }
  LogCapture log(0);
  ProxyConfig cfg = make_config("live/u", "rtsp://127.0.0.1/u");
  CMediaProxy* p = CMediaProxy::getInstance("live/u", &cfg);
  ASSERT_TRUE(wait_until([] { return world().started.load() == 1; }));
  {
    std::lock_guard<std::mutex> lock(world().m);
    world().unused_audio = "vorbis";
  }
  for (int i = 0; i < 3; i++) {
    p->onClientEvent(PROXY_EVT_RTSP_PLAYING);
    p->onClientEvent(0);
    ASSERT_TRUE(wait_until([i] { return world().started.load() == i + 2; })) << i;
  }
  std::string text = log.text();
  const std::string said = "key = live/u, audio track of codec vorbis cannot be played, left out";
  size_t first = text.find(said);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(said, first + 1), std::string::npos) << text;
  EXPECT_EQ(p->mediaFlags(), uint32_t(PROXY_HAS_VIDEO));
  CMediaProxy::freeInstance("live/u");
}

TEST_F(MediaProxyLife, DestroyDoesNotWaitForAPendingReconnect) {
  ProxyConfig cfg = make_config("live/slow", "srt://127.0.0.1:9");
  CMediaProxy* p = CMediaProxy::getInstance("live/slow", &cfg);
  ASSERT_TRUE(wait_until([] { return world().started.load() == 1; }));
  for (int i = 0; i < 4; i++) p->onClientEvent(62);  // real clock: a 2 s wait begins
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  CMediaProxy::freeInstance("live/slow");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(world().started.load(), 1) << "no new client after the stop";
}

TEST_F(MediaProxyLife, ViewersResumeAtAKeyFrameAfterAReconnect) {
  g_now = 1000;
  CMediaProxy::setTiming(&kFake);
  {
    std::lock_guard<std::mutex> lock(world().m);
    world().desc.video_codec = VIDEO_CODEC_H264;
    world().desc.width = 320;
    world().desc.height = 240;
  }
  ProxyConfig cfg = make_config("live/k", "rtmp://127.0.0.1/live/k");
  CMediaProxy* p = CMediaProxy::getInstance("live/k", &cfg);
  ASSERT_TRUE(wait_until([] { return world().started.load() == 1; }));
  p->onClientEvent(PROXY_EVT_RTMP_VIDEO);
  Recorder live;
  ASSERT_TRUE(p->addCallback(Recorder::cb, &live));
  Bytes idr = h264_unit(true), pf = h264_unit(false);
  p->onClientVideo(pf.data(), (int)pf.size());  // a new viewer waits for a key frame
  EXPECT_EQ(live.videos(), 0u);
  p->onClientVideo(idr.data(), (int)idr.size());
  p->onClientVideo(pf.data(), (int)pf.size());
  EXPECT_EQ(live.videos(), 2u);
  EXPECT_EQ(p->videoDecision(), PROXY_PASS);

  p->onClientEvent(40);
  ASSERT_TRUE(wait_until([] { return world().started.load() == 2; }));
  p->onClientVideo(pf.data(), (int)pf.size());
  EXPECT_EQ(live.videos(), 2u) << "no picture that refers to what came before the break";
  p->onClientVideo(idr.data(), (int)idr.size());
  EXPECT_EQ(live.videos(), 3u);
  // A viewer asking for the cache right after the break gets none.
  Recorder late;
  ASSERT_TRUE(p->addCallback(Recorder::cb, &late, true));
  EXPECT_EQ(p->pump(Recorder::cb, &late, 100), 0);
  p->delCallback(Recorder::cb, &live);
  p->delCallback(Recorder::cb, &late);
  CMediaProxy::freeInstance("live/k");
}

TEST(MediaProxyGop, KeepsOneGopWithinItsBounds) {
  CProxyGopCache gop(1000, 4);
  uint8_t frame[300] = {1};
  EXPECT_FALSE(gop.valid());
  gop.add(frame, 100, false, 0);
  EXPECT_FALSE(gop.valid()) << "nothing before the first key frame";
  gop.add(frame, 100, true, 1);
  gop.add(frame, 100, false, 2);
  gop.add(frame, 100, false, 3);
  EXPECT_TRUE(gop.valid());
  EXPECT_EQ(gop.first(), 1u);
  EXPECT_EQ(gop.end(), 4u);
  const uint8_t* d = nullptr;
  int len = 0;
  EXPECT_TRUE(gop.get(3, &d, &len));
  EXPECT_EQ(len, 100);
  EXPECT_FALSE(gop.get(0, &d, &len));
  EXPECT_FALSE(gop.get(4, &d, &len));

  gop.add(frame, 100, false, 5);  // a gap: the held GOP is no longer whole
  EXPECT_FALSE(gop.valid());
  gop.add(frame, 100, false, 6);
  EXPECT_FALSE(gop.valid());

  gop.add(frame, 300, true, 7);  // a new key frame starts over
  EXPECT_TRUE(gop.valid());
  EXPECT_EQ(gop.frames(), 1);
  gop.add(frame, 300, false, 8);
  gop.add(frame, 300, false, 9);
  EXPECT_EQ(gop.bytes(), 900u);
  gop.add(frame, 300, false, 10);  // over 1000 bytes: dropped whole
  EXPECT_FALSE(gop.valid());
  EXPECT_EQ(gop.bytes(), 0u);

  gop.add(frame, 10, true, 11);
  for (uint64_t s = 12; s < 15; s++) gop.add(frame, 10, false, s);
  EXPECT_TRUE(gop.valid());
  gop.add(frame, 10, false, 15);  // a fifth frame: over the frame count
  EXPECT_FALSE(gop.valid());
  gop.add(frame, 2000, true, 16);  // a key frame larger than the budget
  EXPECT_FALSE(gop.valid());
}
