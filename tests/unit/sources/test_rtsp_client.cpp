// The RTSP client against GStreamer's RTSP server (tests/rtsp_server.py):
// every codec pair over interleaved TCP, UDP and multicast, Basic and Digest,
// a wrong password, rtsps with and without certificate checks, and a server
// that goes away mid-stream.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "media/media_types.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "runtime/text_util.h"
#include "sources/rtsp_client.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/sources/test_rtsp_util.h"

using namespace rtsp_test;

namespace {

void init_pools() {
  sys_buf_init(16, 8);
  rtsp_msg_buf_init(64);
}

int h264_type(const Bytes& b) { return b.size() > 4 ? b[4] & 0x1F : -1; }
int h265_type(const Bytes& b) { return b.size() > 5 ? (b[4] >> 1) & 0x3F : -1; }

bool has_start_code(const Bytes& b) { return b.size() > 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1; }

bool contains(const Bytes& b, std::initializer_list<uint8_t> pattern) {
  Bytes p(pattern);
  return std::search(b.begin(), b.end(), p.begin(), p.end()) != b.end();
}

// Picture size from a JPEG's SOF0.
bool jpeg_size(const Bytes& b, int* w, int* h) {
  for (size_t i = 0; i + 8 < b.size(); i++) {
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      *h = b[i + 5] << 8 | b[i + 6];
      *w = b[i + 7] << 8 | b[i + 8];
      return true;
    }
  }
  return false;
}

struct Mount {
  const char* path;
  int video;
  int audio;
};

const Mount kMounts[] = {
    {"/h264-pcma", VIDEO_CODEC_H264, AUDIO_CODEC_G711A},
    {"/h264-aac", VIDEO_CODEC_H264, AUDIO_CODEC_AAC},
    {"/h265-aac", VIDEO_CODEC_H265, AUDIO_CODEC_AAC},
    {"/jpeg", VIDEO_CODEC_JPEG, AUDIO_CODEC_NONE},
};

const char* kTransportNames[] = {"tcp", "udp", "multicast"};

void check_video(int codec, const std::vector<Unit>& units) {
  int pictures = 0;
  for (const Unit& u : units) {
    switch (codec) {
      case VIDEO_CODEC_H264:
        ASSERT_TRUE(has_start_code(u.data));
        if (u.seq != 0) {
          pictures++;
          EXPECT_TRUE(contains(u.data, {0, 0, 0, 1, 0x65}) || contains(u.data, {0, 0, 0, 1, 0x41}) ||
                      contains(u.data, {0, 0, 0, 1, 0x61}) || contains(u.data, {0, 0, 0, 1, 0x25}) ||
                      contains(u.data, {0, 0, 0, 1, 0x21}) || contains(u.data, {0, 0, 0, 1, 0x01}));
        }
        break;
      case VIDEO_CODEC_H265:
        ASSERT_TRUE(has_start_code(u.data));
        if (u.seq != 0) pictures++;
        break;
      case VIDEO_CODEC_JPEG: {
        ASSERT_GE(u.data.size(), 4u);
        EXPECT_EQ(0xFF, u.data[0]);
        EXPECT_EQ(0xD8, u.data[1]);
        EXPECT_EQ(0xD9, u.data.back());
        int w = 0, h = 0;
        ASSERT_TRUE(jpeg_size(u.data, &w, &h));
        EXPECT_EQ(320, w);
        EXPECT_EQ(240, h);
        pictures++;
        break;
      }
      case VIDEO_CODEC_MP4:
        // Each frame carries the configuration (VOS header) in front.
        EXPECT_TRUE(u.data.size() > 4 && u.data[2] == 1 && u.data[3] == 0xB0);
        EXPECT_TRUE(contains(u.data, {0, 0, 1, 0xB6}));
        pictures++;
        break;
    }
  }
  EXPECT_GE(pictures, 10);
}

class RtspLive : public ::testing::TestWithParam<std::tuple<Mount, int>> {
 protected:
  static void SetUpTestSuite() {
    init_pools();
    multicast_ = enable_loopback_multicast();
    server_ = new GstServer();
    if (!server_->start({"--multicast", "--broadcast-sdp"})) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static GstServer* server_;
  static bool multicast_;
};
GstServer* RtspLive::server_ = nullptr;
bool RtspLive::multicast_ = false;

TEST_P(RtspLive, DeliversUnitsOfTheRightCodec) {
  const Mount& m = std::get<0>(GetParam());
  int transport = std::get<1>(GetParam());
  ASSERT_NE(nullptr, server_) << "GStreamer RTSP server did not start";
  if (transport == RTSP_RTP_MULTICAST && !multicast_) GTEST_SKIP() << "no multicast route in this namespace";

  // G.711 comes in blocks of about a second (the collection buffer), AAC
  // frame by frame.
  size_t min_audio = m.audio == AUDIO_CODEC_G711A ? 2 : 10;
  LogCapture log(HT_LOG_DBG);
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  client.set_rtp_transport(transport);
  ASSERT_EQ(1, client.rtsp_start(server_->url(m.path).c_str(), "", ""));
  bool got = rec.wait(
      [&] { return rec.video_count >= 15 && (m.audio == AUDIO_CODEC_NONE || rec.audio_count >= min_audio); }, 25);
  EXPECT_TRUE(got) << "video " << rec.video_count << " audio " << rec.audio_count << "\n" << log.text();
  EXPECT_TRUE(rec.has_event(RTSP_NOTIFY_PLAYING));
  EXPECT_EQ(m.video, client.get_video_codec());
  EXPECT_EQ(m.audio, client.get_audio_codec());
  if (m.audio == AUDIO_CODEC_AAC) {
    EXPECT_EQ(44100, client.get_audio_samplerate());
    EXPECT_EQ(2, client.get_audio_channels());
  }
  client.rtsp_send_teardown();
  client.rtsp_shutdown();

  std::lock_guard<std::mutex> lock(rec.mu_);
  check_video(m.video, rec.video);
  if (m.video == VIDEO_CODEC_H264) {
    // The SDP's parameter sets are pushed with sequence number 0 when PLAY
    // is answered; over UDP the first media may overtake that answer.
    ASSERT_GE(rec.video.size(), 2u);
    bool pushed = false;
    for (size_t i = 0; i < rec.video.size() && i < 10 && !pushed; i++)
      pushed = rec.video[i].seq == 0 && h264_type(rec.video[i].data) == 7;
    EXPECT_TRUE(pushed) << "no SPS pushed among the first units";
  }
  if (m.video == VIDEO_CODEC_H265) {
    ASSERT_GE(rec.video.size(), 3u);
    bool pushed = false;
    for (size_t i = 0; i < rec.video.size() && i < 10 && !pushed; i++)
      pushed = rec.video[i].seq == 0 && h265_type(rec.video[i].data) == 32;
    EXPECT_TRUE(pushed) << "no VPS pushed among the first units";
  }
  for (const Unit& u : rec.audio) {
    EXPECT_GT(u.data.size(), 0u);
    if (m.audio == AUDIO_CODEC_AAC) {
      EXPECT_LT(u.data.size(), 2048u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    CodecsAndTransports, RtspLive,
    ::testing::Combine(::testing::ValuesIn(kMounts), ::testing::Values(RTSP_RTP_TCP, RTSP_RTP_UDP, RTSP_RTP_MULTICAST)),
    [](const ::testing::TestParamInfo<std::tuple<Mount, int>>& i) {
      std::string name = std::string(std::get<0>(i.param).path + 1) + "_" + kTransportNames[std::get<1>(i.param)];
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

// Another program on the ports the client would take first: the client
// moves on to the next free pair. Each test runs in a process of its own,
// so the client's port counter starts at the first of the held ports.
TEST_F(RtspLive, UdpPortsInUseAreSkipped) {
  ASSERT_NE(nullptr, server_) << "GStreamer RTSP server did not start";
  std::vector<int> held;
  for (uint16_t port = 30000; port < 30010; port++) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) held.push_back(fd);
    else if (fd >= 0) close(fd);
  }
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  client.set_rtp_transport(RTSP_RTP_UDP);
  ASSERT_EQ(1, client.rtsp_start(server_->url("/h264-pcma").c_str(), "", ""));
  EXPECT_TRUE(rec.wait([&] { return rec.video_count >= 5 && rec.audio_count >= 1; }, 25))
      << "video " << rec.video_count << " audio " << rec.audio_count;
  client.rtsp_send_teardown();
  client.rtsp_shutdown();
  for (int fd : held) close(fd);
}

std::string b64(const std::string& s) {
  char out[256];
  base64_encode(reinterpret_cast<const uint8_t*>(s.data()), int(s.size()), out, sizeof(out));
  return out;
}

struct AuthCase {
  const char* name;
  const char* mode;
};

class RtspAuth : public ::testing::TestWithParam<AuthCase> {
 protected:
  void SetUp() override {
    init_pools();
    ASSERT_TRUE(server_.start({"--auth", GetParam().mode, "--user", "viewer", "--password", "s3cretPW"}));
  }
  GstServer server_;
};

TEST_P(RtspAuth, RightCredentialsPlay) {
  LogCapture log(HT_LOG_TRC);
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(server_.url("/h264").c_str(), "viewer", "s3cretPW"));
  EXPECT_TRUE(rec.wait([&] { return rec.video_count >= 5; }, 20));
  client.rtsp_send_teardown();
  client.rtsp_shutdown();
  EXPECT_TRUE(log.contains("401"));
  EXPECT_FALSE(log.contains("s3cretPW"));
  EXPECT_FALSE(log.contains(b64("viewer:s3cretPW")));
}

TEST_P(RtspAuth, CredentialsInTheUrlPlayAndStayOutOfTheLog) {
  LogCapture log(HT_LOG_TRC);
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(server_.url("/h264", "rtsp", "viewer:s3cretPW@").c_str(), "x", "y"));
  EXPECT_TRUE(rec.wait([&] { return rec.video_count >= 5; }, 20));
  client.rtsp_shutdown();
  EXPECT_FALSE(log.contains("s3cretPW"));
  EXPECT_TRUE(log.contains("***@127.0.0.1") || log.contains("***"));
}

TEST_P(RtspAuth, WrongPasswordFailsWithEventAndNoSecretInTheLog) {
  LogCapture log(HT_LOG_TRC);
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(server_.url("/h264").c_str(), "viewer", "wrongPW77"));
  EXPECT_TRUE(rec.wait([&] { return rec.has_event(RTSP_NOTIFY_STOPPED); }, 20));
  client.rtsp_shutdown();
  std::lock_guard<std::mutex> lock(rec.mu_);
  EXPECT_TRUE(rec.has_event(RTSP_NOTIFY_AUTH_FAILED));
  EXPECT_FALSE(rec.has_event(RTSP_NOTIFY_PLAYING));
  EXPECT_EQ(0u, rec.video_count);
  EXPECT_TRUE(log.contains("rtsp_unauthorized_res, authentication failed"));
  EXPECT_FALSE(log.contains("wrongPW77"));
  EXPECT_FALSE(log.contains(b64("viewer:wrongPW77")));
  // One request without and three with credentials.
  std::string text = log.text();
  size_t count = 0;
  for (size_t pos = 0; (pos = text.find("TX >> DESCRIBE", pos)) != std::string::npos; pos++) count++;
  EXPECT_EQ(4u, count);
}

INSTANTIATE_TEST_SUITE_P(Schemes, RtspAuth,
                         ::testing::Values(AuthCase{"basic", "basic"}, AuthCase{"digest", "digest"}),
                         [](const ::testing::TestParamInfo<AuthCase>& i) { return std::string(i.param.name); });

TEST(RtspServerGone, StopMidStreamGivesTheStopEvent) {
  init_pools();
  for (int transport : {RTSP_RTP_TCP, RTSP_RTP_UDP}) {
    GstServer server;
    ASSERT_TRUE(server.start({}));
    Recorder rec;
    CRtspClient client;
    rec.attach(&client);
    client.set_rtp_transport(transport);
    ASSERT_EQ(1, client.rtsp_start(server.url("/h264").c_str(), "", ""));
    ASSERT_TRUE(rec.wait([&] { return rec.video_count >= 5; }, 20)) << kTransportNames[transport];
    server.stop(SIGKILL);
    EXPECT_TRUE(rec.wait([&] { return rec.has_event(RTSP_NOTIFY_STOPPED); }, 10)) << kTransportNames[transport];
    client.rtsp_shutdown();
  }
}

TEST(RtspServerGone, NothingListeningGivesConnectFailed) {
  init_pools();
  GstServer server;
  ASSERT_TRUE(server.start({}));
  std::string url = server.url("/h264");
  server.stop();
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(url.c_str(), "", ""));
  EXPECT_TRUE(rec.wait([&] { return rec.has_event(RTSP_NOTIFY_CONNECT_FAILED); }, 10));
  client.rtsp_shutdown();
  EXPECT_FALSE(rec.has_event(RTSP_NOTIFY_STOPPED));
  EXPECT_EQ(0, client.rtsp_start("rtmp://127.0.0.1/live", "", ""));
  EXPECT_EQ(0, client.rtsp_start("http://127.0.0.1/tunnel", "", ""));  // no tunnel carrier here
}

class RtspTls : public ::testing::Test {
 protected:
  void SetUp() override {
    init_pools();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir_.path() + "/key.pem -out " +
                      dir_.path() + "/cert.pem -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 "
                      ">/dev/null 2>&1";
    ASSERT_EQ(0, system(cmd.c_str()));
    ASSERT_TRUE(server_.start({"--tls-cert", dir_.path() + "/cert.pem", "--tls-key", dir_.path() + "/key.pem"}));
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  bool plays(int verify, bool* failed) {
    Recorder rec;
    CRtspClient client;
    rec.attach(&client);
    client.set_tls_verify(verify);
    EXPECT_EQ(1, client.rtsp_start(server_.url("/h264", "rtsps").c_str(), "", ""));
    bool ok = rec.wait([&] { return rec.video_count >= 5 || rec.has_event(RTSP_NOTIFY_CONNECT_FAILED); }, 20);
    *failed = rec.has_event(RTSP_NOTIFY_CONNECT_FAILED);
    client.rtsp_shutdown();
    return ok && !*failed;
  }
  ScopedTempDir dir_;
  GstServer server_;
};

TEST_F(RtspTls, UnknownCertificateIsRefusedWhenChecking) {
  bool failed = false;
  EXPECT_FALSE(plays(1, &failed));
  EXPECT_TRUE(failed);
}

TEST_F(RtspTls, PlaysWithoutCheckingWhenToldSo) {
  bool failed = false;
  EXPECT_TRUE(plays(0, &failed));
}

TEST_F(RtspTls, TrustedCertificatePlaysWithChecking) {
  setenv("SSL_CERT_FILE", (dir_.path() + "/cert.pem").c_str(), 1);
  bool failed = false;
  EXPECT_TRUE(plays(1, &failed));
}

}  // namespace
