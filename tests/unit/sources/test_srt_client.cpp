// SRT client against real peers in the loopback namespace: ffmpeg as an SRT
// listener sending H.264+AAC and H.265+AAC transport streams, and a libsrt
// listener that checks the stream id and sends hand-made packets.
#include <gtest/gtest.h>
#include <srt/access_control.h>
#include <srt/srt.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "media/bitstream.h"
#include "media/media_types.h"
#include "runtime/sys_log.h"
#include "sources/srt_client.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/sources/rtmp_test_process.h"
#include "tests/unit/sources/srt_test_ts.h"

namespace {

TEST(SrtUrl, Parts) {
  struct Case {
    const char* url;
    int ok;
    const char* host;
    int port;
    const char* streamid;
  } cases[] = {
      {"srt://192.0.2.10:9000?streamid=live/cam1", 1, "192.0.2.10", 9000, "live/cam1"},
      {"SRT://host.example:7001", 1, "host.example", 7001, ""},
      {"srt://u:p@[::1]:9000/x?streamid=a/b&latency=200", 1, "::1", 9000, "a/b"},
      {"srt://h:1?latency=20&streamid=%23%21%3A%3Ar%3Dlive%2Fcam,m%3Drequest", 1, "h", 1, "#!::r=live/cam,m=request"},
      {"srt://h:1?streamid=myapp/screenlive+audiodevice", 1, "h", 1, "myapp/screenlive+audiodevice"},
      {"srt://h:1?xstreamid=nope", 1, "h", 1, ""},
      {"srt://192.0.2.10?streamid=live/cam1", 0, "", 0, ""},
      {"srt://:9000?streamid=a", 0, "", 0, ""},
      {"srt://h:0", 0, "", 0, ""},
      {"rtmp://h:9000/a", 0, "", 0, ""},
      {"srt:", 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    char host[SRT_HOST_LEN], sid[SRT_STREAMID_LEN];
    int port = 0;
    ASSERT_EQ(c.ok, srt_parse_url(c.url, host, sizeof(host), &port, sid, sizeof(sid))) << c.url;
    if (!c.ok) continue;
    EXPECT_STREQ(c.host, host) << c.url;
    EXPECT_EQ(c.port, port) << c.url;
    EXPECT_STREQ(c.streamid, sid) << c.url;
  }
  std::string longid = "srt://h:1?streamid=" + std::string(400, 's');
  char host[SRT_HOST_LEN], sid[SRT_STREAMID_LEN];
  int port = 0;
  ASSERT_EQ(1, srt_parse_url(longid.c_str(), host, sizeof(host), &port, sid, sizeof(sid)));
  EXPECT_EQ(size_t(SRT_STREAMID_LEN - 1), strlen(sid));

  CSrtClient client;
  EXPECT_EQ(0, client.srt_start("srt://192.0.2.10?streamid=live/cam1", nullptr, nullptr));
}

class SrtClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_netns()) GTEST_SKIP() << "run inside scripts/netns-run";
  }
  void attach(CSrtClient* c) {
    c->set_notify_callback(ClientRecorder::on_event, &rec_);
    c->set_video_callback(ClientRecorder::on_video);
    c->set_audio_callback(ClientRecorder::on_audio);
  }
  ClientRecorder rec_;
};

std::unique_ptr<ScopedTempDir> g_dir;
std::string path(const char* name) { return g_dir->path() + "/" + name; }

class SrtFfmpegTest : public SrtClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  static void SetUpTestSuite() {
    g_dir = std::make_unique<ScopedTempDir>();
    ASSERT_TRUE(make_ts(path("avc.ts"), false, 75));
    ASSERT_TRUE(make_ts(path("hevc.ts"), true, 75));
  }
  static void TearDownTestSuite() { g_dir.reset(); }
};

// ffmpeg listens, the client calls, a 3-second stream plays to its end.
TEST_P(SrtFfmpegTest, PlaysH26xAndAacFromFfmpeg) {
  const bool hevc = GetParam();
  int port = free_port(SOCK_DGRAM);
  ChildProcess ffmpeg;
  ASSERT_TRUE(ffmpeg.start("ffmpeg -hide_banner -nostdin -loglevel error -re -i " + path(hevc ? "hevc.ts" : "avc.ts") +
                           " -c copy -f mpegts 'srt://127.0.0.1:" + std::to_string(port) + "?mode=listener' >/dev/null 2>" +
                           path("ffmpeg.log")));
  ASSERT_TRUE(wait_port(port, true, 10000));
  LogCapture log(HT_LOG_INFO);
  CSrtClient client;
  attach(&client);
  std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?streamid=live/cam";
  ASSERT_EQ(1, client.srt_start(url.c_str(), "", ""));
  EXPECT_STREQ("live/cam", client.get_streamid());
  ASSERT_TRUE(rec_.wait_event(SRT_NOTIFY_VIDEO_READY, 10000));
  ASSERT_TRUE(rec_.wait_event(SRT_NOTIFY_AUDIO_READY, 5000));
  ASSERT_TRUE(rec_.wait_event(SRT_NOTIFY_STOPPED, 20000)) << read_file(path("ffmpeg.log"));
  EXPECT_TRUE(log.contains("CSrtClient::srt_start, url=" + url + ", ip=127.0.0.1, port=" + std::to_string(port) +
                           ", streamid=live/cam"));

  std::vector<int> ev = rec_.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(SRT_NOTIFY_CONNECTING, ev.front());
  EXPECT_EQ(SRT_NOTIFY_STOPPED, ev.back());
  EXPECT_EQ(hevc ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264, client.get_video_codec());
  EXPECT_EQ(AUDIO_CODEC_AAC, client.get_audio_codec());
  EXPECT_EQ(48000, client.get_samplerate());
  EXPECT_EQ(2, client.get_channels());

  std::vector<MediaUnit> video = rec_.video();
  // The end of the stream may be cut when ffmpeg closes; most of it arrives.
  EXPECT_GE(video.size(), 50u);
  int keys = 0;
  for (const MediaUnit& au : video) {
    ASSERT_GE(au.data.size(), 4u);
    ASSERT_EQ(au.data.data(), nal_find_start_code(au.data.data(), au.data.data() + au.data.size()));
    int has_params = 0;
    int type = hevc ? h265_first_vcl_type(au.data.data(), int(au.data.size()), &has_params)
                    : h264_first_vcl_type(au.data.data(), int(au.data.size()), &has_params);
    bool key = hevc ? (type >= 16 && type <= 23) : type == 5;
    if (key) EXPECT_TRUE(has_params);
    keys += key;
  }
  EXPECT_GE(keys, 5);
  uint8_t sets[1024];
  int n = client.get_param_sets(sets, sizeof(sets));
  EXPECT_EQ(hevc ? 3u : 2u, split_units(sets, n).size());
  int w = 0, h = 0;
  avc_parse_video_size(client.get_video_codec(), sets, n, &w, &h);
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);
  EXPECT_GE(rec_.audio_count(), 80u);  // 3 s are about 140 frames of 1024 samples at 48 kHz
  for (const MediaUnit& f : rec_.audio()) ASSERT_EQ(0xFF, f.data[0]);
  client.srt_close();
}

INSTANTIATE_TEST_SUITE_P(H264AndH265, SrtFfmpegTest, ::testing::Values(false, true));

// libsrt listener that accepts one stream id and sends what the test gives.
class SrtTestServer {
 public:
  ~SrtTestServer() {
    if (peer_ != SRT_INVALID_SOCK) srt_close(peer_);
    if (lsn_ != SRT_INVALID_SOCK) srt_close(lsn_);
    srt_cleanup();
  }
  bool listen(int port, const std::string& allowed) {
    srt_startup();
    allowed_ = allowed;
    lsn_ = srt_create_socket();
    int payload = SRT_LIVE_MAX_PLSIZE;  // messages above the usual 1316 bytes
    srt_setsockflag(lsn_, SRTO_PAYLOADSIZE, &payload, sizeof(payload));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return srt_bind(lsn_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
           srt_listen_callback(lsn_, on_listen, this) == 0 && srt_listen(lsn_, 2) == 0;
  }
  bool accept() {
    peer_ = srt_accept(lsn_, nullptr, nullptr);
    return peer_ != SRT_INVALID_SOCK;
  }
  bool send(const Bytes& msg) {
    return srt_sendmsg(peer_, reinterpret_cast<const char*>(msg.data()), int(msg.size()), -1, 1) == int(msg.size());
  }
  void drop_peer() {
    srt_close(peer_);
    peer_ = SRT_INVALID_SOCK;
  }
  std::string last_streamid() {
    std::lock_guard<std::mutex> lock(m_);
    return last_id_;
  }

 private:
  static int on_listen(void* self, SRTSOCKET ns, int, const sockaddr*, const char* streamid) {
    SrtTestServer* s = static_cast<SrtTestServer*>(self);
    std::lock_guard<std::mutex> lock(s->m_);
    s->last_id_ = streamid ? streamid : "";
    if (s->last_id_ == s->allowed_) return 0;
    srt_setrejectreason(ns, SRT_REJX_FORBIDDEN);
    return -1;
  }
  SRTSOCKET lsn_ = SRT_INVALID_SOCK;
  SRTSOCKET peer_ = SRT_INVALID_SOCK;
  std::mutex m_;
  std::string allowed_;
  std::string last_id_;
};

TEST_F(SrtClientTest, WrongStreamIdIsRefused) {
  int port = free_port(SOCK_DGRAM);
  SrtTestServer server;
  ASSERT_TRUE(server.listen(port, "live/ok"));
  LogCapture log(HT_LOG_INFO);
  CSrtClient client;
  attach(&client);
  std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?streamid=live/wrong";
  ASSERT_EQ(1, client.srt_start(url.c_str(), nullptr, nullptr));
  ASSERT_TRUE(rec_.wait_event(SRT_NOTIFY_CONNECT_FAILED, 10000));
  client.srt_close();
  EXPECT_EQ((std::vector<int>{SRT_NOTIFY_CONNECTING, SRT_NOTIFY_CONNECT_FAILED}), rec_.events());
  EXPECT_EQ("live/wrong", server.last_streamid());
  EXPECT_TRUE(log.contains("CSrtClient::srt_connect, srt_connect failure. ip=127.0.0.1, port=" + std::to_string(port)));
}

Bytes sample_packets(int first_pts) {
  TsWriter w;
  w.pat({{1, 0x1000}});
  w.pmt(0x1000, 1, {{0x1B, 0x100}});
  Bytes idr = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0D, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x80};
  for (int i = 0; i < 5; i++) w.pes(0x100, 0xE0, first_pts + i * 3600, idr);
  return w.out;
}

// Accepted stream id, a message with leading garbage, silence, data again,
// and the peer going away.
TEST_F(SrtClientTest, NoDataResumedAndPeerGone) {
  int port = free_port(SOCK_DGRAM);
  SrtTestServer server;
  ASSERT_TRUE(server.listen(port, "live/ok"));
  CSrtClient client;
  attach(&client);
  client.set_nodata_limit(2);
  std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?streamid=live/ok";
  ASSERT_EQ(1, client.srt_start(url.c_str(), nullptr, nullptr));
  ASSERT_TRUE(server.accept());
  Bytes msg = {0x47, 0x00};  // garbage, with a sync byte in it
  Bytes ts = sample_packets(0);
  ASSERT_EQ(7u * 188, ts.size());
  msg.insert(msg.end(), ts.begin(), ts.end());
  // The listener may accept before the caller has finished its handshake:
  // what it sends that early can be lost, so it sends until pictures come.
  for (int i = 0; i < 25 && rec_.video_count() < 4; i++) {
    ASSERT_TRUE(server.send(msg));
    rec_.wait([&] { return rec_.video_count_locked() >= 4; }, 200);
  }
  ASSERT_GE(rec_.video_count(), 4u);
  EXPECT_TRUE(rec_.has_event(SRT_NOTIFY_VIDEO_READY));
  ASSERT_TRUE(rec_.wait_event(SRT_NOTIFY_NO_DATA, 6000));
  EXPECT_FALSE(rec_.has_event(SRT_NOTIFY_RESUMED));
  ASSERT_TRUE(server.send(sample_packets(90000)));
  ASSERT_TRUE(rec_.wait_event(SRT_NOTIFY_RESUMED, 5000));
  server.drop_peer();
  ASSERT_TRUE(rec_.wait_event(SRT_NOTIFY_STOPPED, 10000));
  client.srt_close();
  std::vector<int> want = {SRT_NOTIFY_CONNECTING, SRT_NOTIFY_VIDEO_READY, SRT_NOTIFY_NO_DATA, SRT_NOTIFY_RESUMED,
                           SRT_NOTIFY_STOPPED};
  EXPECT_EQ(want, rec_.events());
  uint8_t sets[256];
  EXPECT_EQ(8 + 8, client.get_param_sets(sets, sizeof(sets)));
}

TEST_F(SrtClientTest, NobodyAnswers) {
  int port = free_port(SOCK_DGRAM);
  srt_startup();  // libsrt's own threads live with the library, not the client
  const int threads = thread_count();
  LogCapture log(HT_LOG_INFO);
  CSrtClient client;
  attach(&client);
  std::string url = "srt://user:secret@127.0.0.1:" + std::to_string(port) + "?streamid=x";
  ASSERT_EQ(1, client.srt_start(url.c_str(), "u", "p"));
  ASSERT_TRUE(rec_.wait_event(SRT_NOTIFY_CONNECT_FAILED, 15000));
  client.srt_close();
  EXPECT_EQ((std::vector<int>{SRT_NOTIFY_CONNECTING, SRT_NOTIFY_CONNECT_FAILED}), rec_.events());
  EXPECT_TRUE(log.contains("srt_connect failure. ip=127.0.0.1, port=" + std::to_string(port)));
  EXPECT_TRUE(log.contains("url=srt://***@127.0.0.1:"));
  EXPECT_FALSE(log.contains("secret"));

  // Started again on the same object, and closed while it still connects.
  ClientRecorder again;
  client.set_notify_callback(ClientRecorder::on_event, &again);
  ASSERT_EQ(1, client.srt_start(url.c_str(), nullptr, nullptr));
  ASSERT_TRUE(again.wait_event(SRT_NOTIFY_CONNECTING, 5000));
  client.srt_close();
  EXPECT_EQ((std::vector<int>{SRT_NOTIFY_CONNECTING}), again.events());
  client.srt_close();
  EXPECT_TRUE(wait_thread_count(threads, 5000)) << thread_count() << " " << threads;
  srt_cleanup();
}

}  // namespace
