// Audio capture on a real PulseAudio server: the device list (monitors of
// sinks and sources, by description), lookup by name, a tone played into a
// null sink recorded from its monitor and coded as PCMU (level and
// frequency checked) and as Opus, nothing old after a late start, shared
// objects, and no sound server at all.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "media/waudio_capture.h"
#include "media/wvideo_capture.h"
#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/desk_pulse.h"

namespace {

// G.711 mu-law expansion.
int16_t ulaw_decode(uint8_t u) {
  u = (uint8_t)~u;
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (int16_t)((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// Power of one frequency in a block of samples (Goertzel).
double tone_power(const std::vector<int16_t>& s, size_t from, size_t n, double hz, double rate) {
  double k = 2.0 * std::cos(2.0 * M_PI * hz / rate), a = 0, b = 0;
  for (size_t i = from; i < from + n; i++) {
    double c = s[i] + k * a - b;
    b = a;
    a = c;
  }
  return a * a + b * b - k * a * b;
}

double rms(const std::vector<int16_t>& s, size_t from, size_t n) {
  double sum = 0;
  for (size_t i = from; i < from + n; i++) sum += (double)s[i] * s[i];
  return std::sqrt(sum / (double)n);
}

// Decoded PCMU and the sample counts the packets announced.
struct AudioSink {
  std::mutex lock;
  std::vector<int16_t> pcm;
  std::vector<int> samples;
  size_t packets = 0;
  bool pcmu = true;

  static void callback(uint8_t* data, int len, int extra, void* user) {
    AudioSink* self = static_cast<AudioSink*>(user);
    std::lock_guard<std::mutex> g(self->lock);
    self->packets++;
    self->samples.push_back(extra);
    if (self->pcmu)
      for (int i = 0; i < len; i++) self->pcm.push_back(ulaw_decode(data[i]));
  }
  size_t size() {
    std::lock_guard<std::mutex> g(lock);
    return pcm.size();
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return packets;
  }
  std::vector<int16_t> copy() {
    std::lock_guard<std::mutex> g(lock);
    return pcm;
  }
  // Waits until the last 100 ms are louder than level.
  bool waitLoud(double level, int timeout_ms) {
    for (int i = 0; i < timeout_ms / 20; i++) {
      std::vector<int16_t> s = copy();
      if (s.size() >= 800 && rms(s, s.size() - 800, 800) > level) return true;
      sys_os_sleep_ms(20);
    }
    return false;
  }
};

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(pulse_.start());
  }
  DeskPulse pulse_;
};

TEST_F(AudioTest, DevicesInServerOrderByDescription) {
  EXPECT_EQ(CWAudioCapture::getDeviceNums(CAPTURE_KIND_AUDIO), 2);
  std::string path = pulse_.dir() + "/list.txt";
  FILE* f = fopen(path.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  CWAudioCapture::listDevice(f);
  fclose(f);
  EXPECT_EQ(read_file(path),
            "\r\nAvailable audio capture device : \r\n\r\n"
            "index : 0, name : Monitor of Speakers\r\n"
            "index : 1, name : Microphone\r\n");
  struct Case {
    const char* name;
    int index;
  } cases[] = {{"Microphone", 1}, {"microphone", 1}, {"MONITOR OF SPEAKERS", 0}, {"mic", 1},
               {"test.monitor", 0}, {"Micro", 0},   {"", 0},                     {"Nothing", 0}};
  for (const Case& c : cases) EXPECT_EQ(CWAudioCapture::getDeviceIndex(c.name), c.index) << c.name;
  EXPECT_EQ(CWAudioCapture::getDeviceNums(7), 0);
}

// The sink's monitor records what is played: a 440 Hz tone comes out of the
// PCMU coding loud and at its frequency, in 20 ms packets of 160 samples.
TEST_F(AudioTest, ToneThroughTheSinkMonitor) {
  int index = CWAudioCapture::getDeviceIndex("Monitor of Speakers");
  CWAudioCapture* cap = CWAudioCapture::getInstance(index);
  ASSERT_NE(cap, nullptr);
  ASSERT_EQ(cap->initCapture(AUDIO_CODEC_G711U, 8000, 1, 0), 1);
  EXPECT_STREQ(cap->getSourceName(), "test.monitor");
  AudioSink sink;
  cap->addCallback(AudioSink::callback, &sink);
  ASSERT_EQ(cap->startCapture(), 1);
  EXPECT_EQ(cap->isCapturing(), 1);
  ASSERT_TRUE(pulse_.playTone(440, 20.0));
  bool loud = sink.waitLoud(3000.0, 8000);
  ASSERT_TRUE(loud);
  size_t start = sink.size();
  while (sink.size() < start + 8000) sys_os_sleep_ms(20);  // one more second
  cap->delCallback(AudioSink::callback, &sink);
  std::vector<int16_t> s = sink.copy();
  size_t from = start, n = 8000;
  // Half of full scale on both channels, mixed down to one: 16384 * 0.707
  // at the peak, 8192 RMS.
  EXPECT_NEAR(rms(s, from, n), 8192.0, 1500.0);
  double at = tone_power(s, from, n, 440, 8000);
  for (double other : {220.0, 880.0, 1000.0, 2000.0}) EXPECT_GT(at, 100.0 * tone_power(s, from, n, other, 8000)) << other;
  for (size_t i = 0; i + 1 < sink.samples.size(); i++) ASSERT_EQ(sink.samples[i], 160);
  cap->freeInstance(index);
}

TEST_F(AudioTest, OpusPacketsOfTwentyMilliseconds) {
  CWAudioCapture* cap = CWAudioCapture::getInstance(1);
  ASSERT_EQ(cap->initCapture(AUDIO_CODEC_OPUS, 48000, 2, 0), 1);
  AudioSink sink;
  sink.pcmu = false;
  cap->addCallback(AudioSink::callback, &sink);
  ASSERT_EQ(cap->startCapture(), 1);
  for (int i = 0; i < 300 && sink.count() < 20; i++) sys_os_sleep_ms(10);
  cap->delCallback(AudioSink::callback, &sink);
  ASSERT_GE(sink.count(), 20u);
  for (size_t i = 0; i < 20; i++) EXPECT_EQ(sink.samples[i], 960);
  cap->freeInstance(1);
}

// Set up long before the session starts it: nothing played in between shows
// up after the start.
TEST_F(AudioTest, NothingOldAfterALateStart) {
  CWAudioCapture* cap = CWAudioCapture::getInstance(0);
  ASSERT_EQ(cap->initCapture(AUDIO_CODEC_G711U, 8000, 1, 0), 1);
  ASSERT_TRUE(pulse_.playTone(1000, 1.5));
  sys_os_sleep_ms(3500);  // the tone has ended long ago
  AudioSink sink;
  cap->addCallback(AudioSink::callback, &sink);
  ASSERT_EQ(cap->startCapture(), 1);
  while (sink.size() < 4000) sys_os_sleep_ms(20);
  cap->delCallback(AudioSink::callback, &sink);
  EXPECT_LT(rms(sink.copy(), 0, 4000), 100.0);
  cap->freeInstance(0);
}

TEST_F(AudioTest, SharedAndCounted) {
  CWAudioCapture* a = CWAudioCapture::getInstance(0);
  CWAudioCapture* b = CWAudioCapture::getInstance(0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->getRefCount(), 2);
  ASSERT_EQ(a->initCapture(AUDIO_CODEC_G711A, 8000, 1, 0), 1);
  EXPECT_EQ(b->initCapture(AUDIO_CODEC_OPUS, 48000, 2, 0), 1);  // set up already: kept
  AudioSink s1, s2;
  s1.pcmu = s2.pcmu = false;
  a->addCallback(AudioSink::callback, &s1);
  ASSERT_EQ(a->startCapture(), 1);
  b->addCallback(AudioSink::callback, &s2);
  ASSERT_EQ(b->startCapture(), 1);
  for (int i = 0; i < 300 && s2.count() < 5; i++) sys_os_sleep_ms(10);
  a->delCallback(AudioSink::callback, &s1);
  a->freeInstance(0);
  size_t n = s2.count();
  for (int i = 0; i < 300 && s2.count() < n + 5; i++) sys_os_sleep_ms(10);
  EXPECT_GE(s2.count(), n + 5);
  EXPECT_EQ(s2.samples[0], 160);  // still the first session's PCMA
  b->delCallback(AudioSink::callback, &s2);
  b->freeInstance(0);
  EXPECT_EQ(CWAudioCapture::getInstance(8), nullptr);
  EXPECT_EQ(CWAudioCapture::getInstance(-1), nullptr);
}

TEST_F(AudioTest, IndexBeyondTheDevices) {
  LogCapture log;
  CWAudioCapture* cap = CWAudioCapture::getInstance(5);
  EXPECT_EQ(cap->initCapture(AUDIO_CODEC_G711U, 8000, 1, 0), 0);
  EXPECT_EQ(cap->startCapture(), 0);
  cap->freeInstance(5);
  EXPECT_TRUE(log.contains("getDeviceByIndex failed. index=5"));
}

// The sound server going away ends the capture with a log line.
TEST_F(AudioTest, ServerLostWhileCapturing) {
  LogCapture log;
  CWAudioCapture* cap = CWAudioCapture::getInstance(1);
  ASSERT_EQ(cap->initCapture(AUDIO_CODEC_G711U, 8000, 1, 0), 1);
  AudioSink sink;
  cap->addCallback(AudioSink::callback, &sink);
  ASSERT_EQ(cap->startCapture(), 1);
  for (int i = 0; i < 300 && sink.count() < 3; i++) sys_os_sleep_ms(10);
  pulse_.stop();
  for (int i = 0; i < 300 && cap->isCapturing(); i++) sys_os_sleep_ms(10);
  EXPECT_EQ(cap->isCapturing(), 0);
  cap->delCallback(AudioSink::callback, &sink);
  cap->freeInstance(1);
  EXPECT_TRUE(log.contains("recording stopped, Microphone"));
}

TEST(AudioNoServer, ZeroDevicesNoCrash) {
  LogCapture log;
  setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  EXPECT_EQ(CWAudioCapture::getDeviceNums(CAPTURE_KIND_AUDIO), 0);
  EXPECT_TRUE(log.contains("CWAudioCapture::getDeviceNums, getDeviceCollection failed. hr="));
  EXPECT_EQ(CWAudioCapture::getDeviceIndex("Microphone"), 0);
  std::string path = "/tmp/vc-noaudio-" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  CWAudioCapture::listDevice(f);
  fclose(f);
  EXPECT_EQ(read_file(path), "\r\nAvailable audio capture device : \r\n\r\n");
  unlink(path.c_str());
  CWAudioCapture* cap = CWAudioCapture::getInstance(0);
  EXPECT_EQ(cap->initCapture(AUDIO_CODEC_G711U, 8000, 1, 0), 0);
  EXPECT_EQ(cap->startCapture(), 0);
  cap->freeInstance(0);
  EXPECT_TRUE(log.contains("getDeviceByIndex failed. index=0"));
}

// Kind 1 is the camera count, unless another counter is set.
TEST(AudioDeviceKinds, VideoCounterHook) {
  EXPECT_EQ(CWAudioCapture::getDeviceNums(CAPTURE_KIND_VIDEO), CWVideoCapture::getDeviceNums());
  CWAudioCapture::setVideoDeviceCounter([] { return 3; });
  EXPECT_EQ(CWAudioCapture::getDeviceNums(CAPTURE_KIND_VIDEO), 3);
  CWAudioCapture::setVideoDeviceCounter([] { return 12; });
  EXPECT_EQ(CWAudioCapture::getDeviceNums(CAPTURE_KIND_VIDEO), 8);
  CWAudioCapture::setVideoDeviceCounter(nullptr);
}

}  // namespace
