// The RTSP client over HTTP and WebSocket against real peers: GStreamer's
// RTSP server answers the tunnel (plain and with Digest), the tests'
// WebSocket bridge (python3-websockets) relays to it; units of both media
// arrive. The probe reports GStreamer's tunnel and the bridge's 426.
#include <gtest/gtest.h>

#include <string>

#include "http/http_msg.h"
#include "media/media_types.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "sources/http_test.h"
#include "sources/rtsp_client.h"
#include "sources/rtsp_http_tunnel.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/sources/test_rtsp_util.h"

using namespace rtsp_test;

namespace {

// The WebSocket bridge of the end-to-end tests in front of an RTSP server.
class WsBridge {
 public:
  ~WsBridge() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool start(int rtsp_port) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::string script = repo_root() + "/tests/e2e/lib/proxy_ws_bridge.py";
    std::string port = std::to_string(rtsp_port);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl("/usr/bin/python3", "python3", script.c_str(), "--rtsp-port", port.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {0};
    bool ok = out && fgets(line, sizeof(line), out) && sscanf(line, "ready %d", &port_) == 1;
    if (out) fclose(out);
    return ok;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class RtspTunnelLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sys_buf_init(16, 8);
    rtsp_msg_buf_init(64);
    http_msg_buf_init(64);
    rtsp_http_carriers_register();
  }

  // Plays url until both media delivered units; the client's events.
  static void play(const std::string& url, const char* user, const char* pass, int audio_codec) {
    Recorder rec;
    CRtspClient client;
    rec.attach(&client);
    ASSERT_EQ(1, client.rtsp_start(url.c_str(), user, pass)) << url;
    bool got = rec.wait([&] { return rec.video_count >= 20 && rec.audio_count >= 5; }, 15);
    EXPECT_TRUE(got) << url << ": " << rec.video_count << " video, " << rec.audio_count << " audio units";
    EXPECT_EQ(client.get_video_codec(), VIDEO_CODEC_H264);
    EXPECT_EQ(client.get_audio_codec(), audio_codec);
    EXPECT_TRUE(rec.has_event(RTSP_NOTIFY_PLAYING));
    client.rtsp_send_teardown();
    client.rtsp_shutdown();
  }
};

}  // namespace

TEST_F(RtspTunnelLive, TunnelAndWebSocketDeliverBothMedia) {
  LogCapture log(HT_LOG_DBG);
  GstServer server;
  ASSERT_TRUE(server.start({}));
  play(server.url("/h264-aac", "http"), "", "", AUDIO_CODEC_AAC);
  WsBridge bridge;
  ASSERT_TRUE(bridge.start(server.port()));
  play("ws://127.0.0.1:" + std::to_string(bridge.port()) + "/h264-pcma", "", "", AUDIO_CODEC_G711A);

  HTTP_TEST_RESULT r;
  EXPECT_EQ(1, http_test(server.url("/h264-aac", "http").c_str(), nullptr, nullptr, 1, &r));
  EXPECT_EQ(r.ctt_type, (uint32_t)CTT_RTSP_TUNNELLED);
  EXPECT_EQ(0, http_test(("http://127.0.0.1:" + std::to_string(bridge.port()) + "/x").c_str(), nullptr, nullptr, 1, &r));
  EXPECT_EQ(r.status, 426);
  EXPECT_TRUE(log.contains("x-sessioncookie"));
}

TEST_F(RtspTunnelLive, TunnelWithDigestAndAWrongPassword) {
  LogCapture log(HT_LOG_DBG);
  GstServer server;
  ASSERT_TRUE(server.start({"--auth", "digest", "--user", "cam", "--password", "tunnelPW1"}));
  play(server.url("/h264-pcma", "http"), "cam", "tunnelPW1", AUDIO_CODEC_G711A);

  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(server.url("/h264-pcma", "http").c_str(), "cam", "wrongPW2"));
  EXPECT_TRUE(rec.wait([&] { return rec.has_event(RTSP_NOTIFY_CONNECT_FAILED) || rec.has_event(RTSP_NOTIFY_STOPPED); },
                       15));
  EXPECT_TRUE(rec.has_event(RTSP_NOTIFY_AUTH_FAILED));
  EXPECT_EQ(rec.video_count, 0u);
  client.rtsp_shutdown();
  EXPECT_FALSE(log.contains("tunnelPW1"));
  EXPECT_FALSE(log.contains("wrongPW2"));
}
