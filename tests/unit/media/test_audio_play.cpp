// Audio playback on a real PulseAudio server: every test starts its own
// server with a null sink in a private runtime folder and records the sink's
// monitor to see what actually came out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "media/audio_play.h"
#include "media/waudio_play.h"
#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"

extern char** environ;

namespace {

bool socket_ready(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un sa;
  memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
  bool ok = connect(fd, (sockaddr*)&sa, sizeof(sa)) == 0;
  close(fd);
  return ok;
}

// One private sound server with a null sink named "test".
class PulseServer {
 public:
  bool start() {
    char tmpl[] = "/tmp/vc-pa-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    std::vector<std::string> env = {"PULSE_RUNTIME_PATH=" + dir_, "PULSE_STATE_PATH=" + dir_, "HOME=" + dir_,
                                    "XDG_CONFIG_HOME=" + dir_, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string args[] = {"pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1",
                          "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=test"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_ + "/server.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    for (int i = 0; i < 200; i++) {
      if (socket_ready(socket_path())) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  ~PulseServer() {
    stop();
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  std::string socket_path() const { return dir_ + "/native"; }
  std::string server() const { return "unix:" + socket_path(); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// Records the monitor of sink "test" as 16 kHz mono, continuously, from
// start to destruction. The idle null sink renders its first block only
// after about 2 s; after that the monitor follows closely, so one recorder
// serves every case of a test.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(const std::string& server) : server_(server) {}
  bool start() {
    pa_sample_spec ss;
    ss.format = PA_SAMPLE_S16LE;
    ss.rate = 16000;
    ss.channels = 1;
    pa_buffer_attr attr;
    attr.maxlength = (uint32_t)-1;
    attr.tlength = attr.prebuf = attr.minreq = (uint32_t)-1;
    attr.fragsize = 320;
    int err = 0;
    rec_ = pa_simple_new(server_.c_str(), "test", PA_STREAM_RECORD, "test.monitor", "monitor", &ss, nullptr, &attr,
                         &err);
    if (!rec_) return false;
    running_ = true;
    thread_ = std::thread([this] {
      int16_t block[160];
      while (running_) {
        int e = 0;
        if (pa_simple_read(rec_, block, sizeof(block), &e) < 0) break;
        std::lock_guard<std::mutex> g(lock_);
        samples_.insert(samples_.end(), block, block + 160);
      }
    });
    return true;
  }
  // Mark taken once the last ms milliseconds recorded are silent, so that
  // nothing played before can show up after it (at most 10 s).
  size_t mark_after_silence(int ms) {
    const size_t n = (size_t)(16 * ms);
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard<std::mutex> g(lock_);
        size_t end = samples_.size();
        if (end >= n) {
          bool quiet = true;
          for (size_t k = end - n; k < end && quiet; k++) quiet = std::abs((int)samples_[k]) < 2;
          if (quiet) return end;
        }
      }
      usleep(10 * 1000);
    }
    return mark();
  }
  size_t mark() {
    std::lock_guard<std::mutex> g(lock_);
    return samples_.size();
  }
  // The n samples recorded from mark m on (waits for them, at most 10 s).
  std::vector<int16_t> since(size_t m, size_t n) {
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard<std::mutex> g(lock_);
        if (samples_.size() >= m + n) return std::vector<int16_t>(samples_.begin() + (long)m, samples_.begin() + (long)(m + n));
      }
      usleep(10 * 1000);
    }
    return {};
  }
  ~MonitorRecorder() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (rec_) pa_simple_free(rec_);
  }

 private:
  std::string server_;
  pa_simple* rec_ = nullptr;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex lock_;
  std::vector<int16_t> samples_;
};

// Plays ms milliseconds of a sine in 20 ms blocks, paced to real time like a
// network feed.
void play_sine(CAudioPlay* p, int rate, int channels, double hz, int amplitude, int ms) {
  int frames = rate / 50;
  std::vector<int16_t> block((size_t)(frames * channels));
  long n = 0;
  uint64_t start = sys_os_get_us();
  for (int t = 0; t < ms; t += 20) {
    for (int f = 0; f < frames; f++, n++) {
      int16_t v = (int16_t)(amplitude * std::sin(2.0 * M_PI * hz * (double)n / rate));
      for (int c = 0; c < channels; c++) block[(size_t)(f * channels + c)] = v;
    }
    p->playAudio((uint8_t*)block.data(), (int)(block.size() * 2));
    uint64_t due = start + (uint64_t)(t + 20) * 1000;
    uint64_t now = sys_os_get_us();
    if (due > now) sys_os_sleep_ms((uint32_t)((due - now) / 1000));
  }
}

struct Loudness {
  int peak;
  int crossings_per_s;  // over the loud 20 ms windows
};

// Peak of the recording and the sign-change rate inside the loud windows
// (a loaded machine may leave gaps in the playback; the pitch must still be
// right where it plays).
Loudness measure(const std::vector<int16_t>& s, int rate) {
  Loudness l{0, 0};
  for (int16_t v : s) l.peak = std::max(l.peak, std::abs((int)v));
  const size_t win = (size_t)rate / 50;
  long crossings = 0, loud = 0;
  for (size_t w = 0; w + win <= s.size(); w += win) {
    int wpeak = 0;
    for (size_t i = w; i < w + win; i++) wpeak = std::max(wpeak, std::abs((int)s[i]));
    if (l.peak == 0 || wpeak < l.peak / 2) continue;
    for (size_t i = w + 1; i < w + win; i++) crossings += (s[i - 1] < 0) != (s[i] < 0);
    loud += (long)win - 1;
  }
  if (loud > 0) l.crossings_per_s = (int)((double)crossings * rate / (double)loud);
  return l;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) n++;
  return n;
}

class AudioPlayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << "pulseaudio did not start";
    setenv("PULSE_SERVER", server_.server().c_str(), 1);
    CWAudioPlay::setRetryHoldoff(5000);
  }
  void TearDown() override {
    unsetenv("PULSE_SERVER");
  }
  PulseServer server_;
};

}  // namespace

TEST(AudioPlayBase, DefaultsAndStoredFormat) {
  CAudioPlay p;
  EXPECT_FALSE(p.isStarted());
  EXPECT_EQ(8000, p.getSamplerate());
  EXPECT_EQ(1, p.getChannels());
  EXPECT_EQ(0, p.startPlay(48000, 2));
  EXPECT_EQ(48000, p.getSamplerate());
  EXPECT_EQ(2, p.getChannels());
  EXPECT_EQ(0, p.setVolume(255));
  EXPECT_EQ(0, p.getVolume());
  uint8_t b[4] = {0};
  p.playAudio(b, 4);
  p.stopPlay();
  EXPECT_FALSE(p.isStarted());
}

// A played sine reaches the sink: loud at full volume with its frequency,
// scaled on the decibel scale in between, silent at volume 0.
TEST_F(AudioPlayServer, SineReachesTheSink) {
  struct Case {
    int rate, channels, volume;
    int min_peak, max_peak;
  } cases[] = {
      {16000, 1, 255, 8000, 11000},
      {48000, 2, 255, 8000, 11000},
      {8000, 1, 200, 500, 1300},  // 200/255 -> -21.6 dB: about 830 of 10000
      {16000, 1, 0, 0, 2},
  };
  MonitorRecorder rec(server_.server());
  ASSERT_TRUE(rec.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " ch, volume " << c.volume);
    size_t m = rec.mark_after_silence(200);
    CWAudioPlay player;
    EXPECT_EQ(1, player.setVolume(c.volume));
    EXPECT_EQ(c.volume, player.getVolume());
    ASSERT_EQ(1, player.startPlay(c.rate, c.channels)) << player.getLastError();
    EXPECT_TRUE(player.isStarted());
    play_sine(&player, c.rate, c.channels, 440.0, 10000, 1000);
    Loudness l = measure(rec.since(m, 16000 * 14 / 10), 16000);
    player.stopPlay();
    EXPECT_EQ(0u, player.getDroppedBytes());
    EXPECT_GE(l.peak, c.min_peak);
    EXPECT_LE(l.peak, c.max_peak);
    if (c.volume == 255) {
      EXPECT_NEAR(880, l.crossings_per_s, 90);
    }
  }
}

// Feeding far faster than real time never blocks the caller on the device:
// what the ring cannot hold is dropped and counted, and playback goes on.
TEST_F(AudioPlayServer, FullRingDropsAndKeepsPlaying) {
  CWAudioPlay player;
  ASSERT_EQ(1, player.startPlay(8000, 1));
  std::vector<int16_t> block(160, 5000);
  for (int i = 0; i < 500; i++) player.playAudio((uint8_t*)block.data(), 320);  // 10 s at once
  EXPECT_GT(player.getDroppedBytes(), 0u);
  EXPECT_LT(player.getDroppedBytes(), 500u * 320u);
  player.stopPlay();

  // Start again while started (with queued audio), then destroy without
  // stopping.
  MonitorRecorder rec(server_.server());
  ASSERT_TRUE(rec.start());
  size_t m = rec.mark_after_silence(200);
  ASSERT_EQ(1, player.startPlay(8000, 1));
  for (int i = 0; i < 100; i++) player.playAudio((uint8_t*)block.data(), 320);
  ASSERT_EQ(1, player.startPlay(16000, 1));
  EXPECT_EQ(16000, player.getSamplerate());
  EXPECT_EQ(0u, player.getDroppedBytes());
  play_sine(&player, 16000, 1, 440.0, 10000, 600);
  EXPECT_GT(measure(rec.since(m, 16000), 16000).peak, 8000);
}

TEST_F(AudioPlayServer, BadFormatRefusedBeforeConnecting) {
  const int bad[][2] = {{0, 1}, {8000, 0}, {8000, 9}, {500000, 2}, {-8000, 1}};
  for (auto& b : bad) {
    CWAudioPlay player;
    EXPECT_EQ(0, player.startPlay(b[0], b[1])) << b[0] << "/" << b[1];
    EXPECT_EQ(AUDIO_PLAY_ERR_PARAM, player.getLastError());
    EXPECT_FALSE(player.isStarted());
  }
  CWAudioPlay player;
  EXPECT_EQ(0, player.setVolume(256));
  EXPECT_EQ(0, player.setVolume(-1));
  EXPECT_EQ(255, player.getVolume());
  uint8_t b[4] = {0};
  player.playAudio(b, 4);  // not started: nothing happens
}

// The server going away while playing: the write fails once, later blocks are
// dropped quietly, and stopping still works.
TEST_F(AudioPlayServer, ServerLossWhilePlaying) {
  LogCapture log;
  CWAudioPlay player;
  ASSERT_EQ(1, player.startPlay(16000, 1));
  play_sine(&player, 16000, 1, 440.0, 10000, 300);
  server_.stop();
  play_sine(&player, 16000, 1, 440.0, 10000, 400);
  player.stopPlay();
  EXPECT_TRUE(log.contains("pa_simple_write failed"));
  EXPECT_FALSE(player.isStarted());
}

// No server: a clear failure, logged once; later attempts within the
// hold-off fail at once without connecting or logging.
TEST(AudioPlayNoServer, FailsCleanlyAndCheaply) {
  LogCapture log;
  char tmpl[] = "/tmp/vc-pa-none-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string server = std::string("unix:") + tmpl + "/native";
  setenv("PULSE_SERVER", server.c_str(), 1);
  CWAudioPlay::setRetryHoldoff(60000);

  CWAudioPlay p1;
  EXPECT_EQ(1, p1.setVolume(255));
  EXPECT_EQ(0, p1.startPlay(8000, 1));
  EXPECT_EQ(AUDIO_PLAY_ERR_NO_SERVER, p1.getLastError());
  EXPECT_FALSE(p1.isStarted());
  uint8_t b[320] = {0};
  p1.playAudio(b, sizeof(b));

  for (int i = 0; i < 20; i++) {
    CWAudioPlay p;
    EXPECT_EQ(0, p.startPlay(48000, 2));
    EXPECT_EQ(AUDIO_PLAY_ERR_NO_SERVER, p.getLastError());
  }
  EXPECT_EQ(1, count_of(log.text(), "CWAudioPlay::startPlay, pa_simple_new failed"));

  // Without the hold-off it connects (and fails) again.
  CWAudioPlay::setRetryHoldoff(0);
  CWAudioPlay p2;
  EXPECT_EQ(0, p2.startPlay(8000, 1));
  EXPECT_EQ(AUDIO_PLAY_ERR_NO_SERVER, p2.getLastError());
  EXPECT_EQ(2, count_of(log.text(), "CWAudioPlay::startPlay, pa_simple_new failed"));

  unsetenv("PULSE_SERVER");
  rmdir(tmpl);
}
