// RTMP client against nginx with the RTMP module in the loopback namespace,
// fed by ffmpeg (H.264, AAC, G.711) and by a librtmp publisher sending
// hand-made H.265 tags (codec id 12 and the enhanced "hvc1" header); rtmps
// through a TLS front; refused and silent servers.
#include <gtest/gtest.h>
#include <librtmp/rtmp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "media/bitstream.h"
#include "media/media_types.h"
#include "runtime/sys_log.h"
#include "sources/rtmp_client.h"
#include "sources/rtmp_tls.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/sources/rtmp_test_flv.h"
#include "tests/unit/sources/rtmp_test_process.h"
#include "tests/unit/sources/rtmp_test_tls_proxy.h"

namespace {

std::unique_ptr<ScopedTempDir> g_dir;
std::unique_ptr<ChildProcess> g_nginx;
int g_port = 0;

std::string path(const std::string& name) { return g_dir->path() + "/" + name; }
std::string url(const std::string& stream, const std::string& app = "live") {
  return "rtmp://127.0.0.1:" + std::to_string(g_port) + "/" + app + "/" + stream;
}

bool start_nginx() {
  g_port = free_port(SOCK_STREAM);
  std::string dir = g_dir->path();
  write_file(path("nginx.conf"),
             "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                 "/error.log info;\nload_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                 "events { worker_connections 64; }\n"
                 "rtmp { server { listen 127.0.0.1:" +
                 std::to_string(g_port) + "; chunk_size 4096; application live { live on; publish_notify on; } } }\n");
  g_nginx = std::make_unique<ChildProcess>();
  return g_nginx->start("nginx -p " + dir + " -c " + dir + "/nginx.conf -e " + dir + "/error.log >/dev/null 2>&1") &&
         wait_port(g_port, false, 10000);
}

// ffmpeg publishing a test picture and tone to live/<stream>.
bool publish(ChildProcess* ff, const std::string& stream, const std::string& codecs, double seconds) {
  char t[32];
  snprintf(t, sizeof(t), "%.1f", seconds);
  return ff->start("ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=25 "
                   "-f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
                   std::string(t) + " " + codecs + " -f flv " + url(stream) + " >/dev/null 2>>" + path("ffmpeg.log"));
}

Bytes join_units(const std::vector<MediaUnit>& v, size_t from, size_t n) {
  Bytes all;
  for (size_t i = from; i < from + n && i < v.size(); i++) all.insert(all.end(), v[i].data.begin(), v[i].data.end());
  return all;
}

class RtmpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!in_private_netns()) return;
    g_dir = std::make_unique<ScopedTempDir>();
    ASSERT_TRUE(start_nginx()) << read_file(path("error.log"));
  }
  static void TearDownTestSuite() {
    g_nginx.reset();
    g_dir.reset();
  }
  void SetUp() override {
    if (!in_private_netns()) GTEST_SKIP() << "run inside scripts/netns-run";
    ASSERT_TRUE(g_nginx && g_nginx->running());
  }
  void attach(CRtmpClient* c, ClientRecorder* rec) {
    c->set_notify_callback(ClientRecorder::on_event, rec);
    c->set_video_callback(ClientRecorder::on_video);
    c->set_audio_callback(ClientRecorder::on_audio);
  }
  int count(const std::vector<int>& ev, int code) { return int(std::count(ev.begin(), ev.end(), code)); }
  ClientRecorder rec_;
};

// Units with timestamp 0 before the first picture are the pushed
// parameter sets; the rest are access units.
TEST_F(RtmpClientTest, PlaysH264AndAacFromFfmpeg) {
  LogCapture log(HT_LOG_INFO);
  const int threads = thread_count();
  CRtmpClient client;
  attach(&client, &rec_);
  std::string with_user = "rtmp://user:secret@127.0.0.1:" + std::to_string(g_port) + "/live/cam1";
  ASSERT_EQ(1, client.rtmp_start(with_user.c_str(), "u", "p"));
  EXPECT_EQ(0, client.rtmp_start(with_user.c_str(), "u", "p"));  // already running
  ASSERT_TRUE(rec_.wait_event(RTMP_NOTIFY_CONNECTING, 5000));
  ChildProcess ff;
  ASSERT_TRUE(publish(&ff, "cam1", "-c:v libx264 -preset ultrafast -g 25 -c:a aac -ac 2", 4));
  ASSERT_TRUE(rec_.wait_event(RTMP_NOTIFY_VIDEO_READY, 10000)) << read_file(path("ffmpeg.log"));
  ASSERT_TRUE(rec_.wait_event(RTMP_NOTIFY_AUDIO_READY, 5000));
  // The server tells players when the publisher leaves (publish_notify);
  // librtmp then closes.
  ASSERT_TRUE(rec_.wait_event(RTMP_NOTIFY_STOPPED, 20000));

  std::vector<int> ev = rec_.events();
  EXPECT_EQ(RTMP_NOTIFY_CONNECTING, ev.front());
  EXPECT_EQ(RTMP_NOTIFY_STOPPED, ev.back());
  EXPECT_EQ(1, count(ev, RTMP_NOTIFY_VIDEO_READY));
  EXPECT_EQ(1, count(ev, RTMP_NOTIFY_AUDIO_READY));
  EXPECT_EQ(VIDEO_CODEC_H264, client.get_video_codec());
  EXPECT_EQ(320, client.get_width());
  EXPECT_EQ(240, client.get_height());
  EXPECT_DOUBLE_EQ(25.0, client.get_framerate());
  EXPECT_EQ(AUDIO_CODEC_AAC, client.get_audio_codec());
  EXPECT_EQ(44100, client.get_samplerate());
  EXPECT_EQ(2, client.get_channels());
  uint8_t asc[4];
  ASSERT_EQ(2, client.get_aac_config(asc, sizeof(asc)));
  EXPECT_EQ(0x12, asc[0]);
  EXPECT_EQ(0x10, asc[1]);

  std::vector<MediaUnit> video = rec_.video();
  ASSERT_GE(video.size(), 80u);
  EXPECT_EQ(0u, video[0].ts);
  EXPECT_EQ(7, h264_nal_type(video[0].data.data(), int(video[0].data.size())));
  EXPECT_EQ(8, h264_nal_type(video[1].data.data(), int(video[1].data.size())));
  int idr = 0;
  uint32_t last_ts = 0;
  for (size_t i = 2; i < video.size(); i++) {
    const Bytes& au = video[i].data;
    ASSERT_EQ(0, memcmp(au.data(), "\0\0\0\1", 4)) << i;
    int has_params = 0;
    int type = h264_first_vcl_type(au.data(), int(au.size()), &has_params);
    ASSERT_TRUE(type == 1 || type == 5) << i;
    idr += type == 5;
    EXPECT_GE(video[i].ts, last_ts);
    last_ts = video[i].ts;
  }
  EXPECT_GE(idr, 3);
  uint8_t sets[1024];
  int n = client.get_param_sets(sets, sizeof(sets));
  int w = 0, h = 0;
  avc_parse_video_size(VIDEO_CODEC_H264, sets, n, &w, &h);
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);
  std::vector<MediaUnit> audio = rec_.audio();
  EXPECT_GE(audio.size(), 120u);  // about 4 s of 1024-sample frames at 44.1 kHz
  for (const MediaUnit& f : audio) EXPECT_FALSE(f.data.size() > 1 && f.data[0] == 0xFF && (f.data[1] & 0xF0) == 0xF0);

  client.rtmp_close();
  EXPECT_TRUE(wait_thread_count(threads, 2000)) << thread_count();  // the receive thread is gone
  EXPECT_TRUE(log.contains("url=rtmp://***@127.0.0.1:"));
  EXPECT_FALSE(log.contains("secret"));
}

// Connected to a stream nobody publishes yet: silence, then G.711 arrives.
TEST_F(RtmpClientTest, SilenceThenG711) {
  struct Case {
    const char* stream;
    const char* codec;
    int audio_codec;
  } cases[] = {{"ulaw", "pcm_mulaw", AUDIO_CODEC_G711U}, {"alaw", "pcm_alaw", AUDIO_CODEC_G711A}};
  for (const Case& c : cases) {
    ClientRecorder rec;
    CRtmpClient client;
    attach(&client, &rec);
    client.set_nodata_limit(2);
    ASSERT_EQ(1, client.rtmp_start(url(c.stream).c_str(), nullptr, nullptr));
    ASSERT_TRUE(rec.wait_event(RTMP_NOTIFY_NO_DATA, 10000));
    ChildProcess ff;
    ASSERT_TRUE(publish(&ff, c.stream, std::string("-vn -c:a ") + c.codec + " -ar 8000 -ac 1", 3));
    ASSERT_TRUE(rec.wait_event(RTMP_NOTIFY_RESUMED, 10000));
    ASSERT_TRUE(rec.wait_event(RTMP_NOTIFY_AUDIO_READY, 10000));
    ASSERT_TRUE(rec.wait([&] { return rec.audio_count_locked() >= 20; }, 10000));
    EXPECT_EQ(c.audio_codec, client.get_audio_codec());
    EXPECT_EQ(8000, client.get_samplerate());
    EXPECT_EQ(1, client.get_channels());
    EXPECT_FALSE(rec.has_event(RTMP_NOTIFY_VIDEO_READY));
    for (const MediaUnit& f : rec.audio()) {
      EXPECT_GT(f.data.size(), 0u);  // one byte per sample, mono, at most a second per tag
      EXPECT_LE(f.data.size(), 8000u);
    }
    client.rtmp_close();
    std::vector<int> ev = rec.events();
    EXPECT_EQ((std::vector<int>{RTMP_NOTIFY_CONNECTING, RTMP_NOTIFY_NO_DATA, RTMP_NOTIFY_RESUMED}),
              std::vector<int>(ev.begin(), ev.begin() + 3));
  }
}

// librtmp as publisher: ffmpeg 5.1 cannot write H.265 into FLV.
class FlvPublisher {
 public:
  ~FlvPublisher() {
    if (r_) {
      RTMP_Close(r_);
      RTMP_Free(r_);
    }
  }
  bool connect(const std::string& u) {
    url_ = u;
    r_ = RTMP_Alloc();
    RTMP_Init(r_);
    if (!RTMP_SetupURL(r_, &url_[0])) return false;
    RTMP_EnableWrite(r_);
    return RTMP_Connect(r_, nullptr) && RTMP_ConnectStream(r_, 0);
  }
  // librtmp reads the file header only together with the first tag.
  bool tag(uint32_t ts, const Bytes& body) {
    Bytes t = first_ ? flv_file_header() : Bytes();
    first_ = false;
    flv_put_tag(t, 9, ts, body);
    return RTMP_Write(r_, reinterpret_cast<const char*>(t.data()), int(t.size())) == int(t.size());
  }

 private:
  std::string url_;
  RTMP* r_ = nullptr;
  bool first_ = true;
};

// The legacy codec id 12 form through the server. (nginx-rtmp 1.2.2 takes
// the enhanced header's first nibble for a frame type and drops those tags;
// the enhanced form is played through the client's message handling below.)
TEST_F(RtmpClientTest, PlaysHandMadeH265Tags) {
  const bool enhanced = false;
  ASSERT_TRUE(make_hevc_stream(path("clip.hevc"), 25));
  std::vector<std::vector<Bytes>> aus = hevc_access_units(file_bytes(path("clip.hevc")));
  ASSERT_EQ(25u, aus.size());
  Bytes vps, sps, pps;
  for (const Bytes& u : aus[0]) {
    if (hevc_type(u) == 32) vps = u;
    if (hevc_type(u) == 33) sps = u;
    if (hevc_type(u) == 34) pps = u;
  }
  std::string stream = "id12";
  CRtmpClient client;
  attach(&client, &rec_);
  ASSERT_EQ(1, client.rtmp_start(url(stream).c_str(), nullptr, nullptr));
  // Play first: the server keeps no H.265 sequence header for late players.
  // No event tells that the play began; a sanitizer build on a busy machine
  // took longer than half a second.
  ASSERT_TRUE(rec_.wait_event(RTMP_NOTIFY_CONNECTING, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  {
    FlvPublisher pub;
    ASSERT_TRUE(pub.connect(url(stream)));
    ASSERT_TRUE(pub.tag(0, hevc_sequence_tag(enhanced, hevc_config_record(vps, sps, pps))));
    for (size_t i = 0; i < aus.size(); i++) {
      std::vector<Bytes> pictures;
      for (const Bytes& u : aus[i])
        if (hevc_type(u) < 32) pictures.push_back(u);
      bool key = hevc_type(pictures[0]) >= 16 && hevc_type(pictures[0]) <= 23;
      ASSERT_TRUE(pub.tag(uint32_t(40 * i), hevc_frame_tag(enhanced, key, pictures)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(rec_.wait([&] { return rec_.video_count_locked() >= 3 + aus.size(); }, 10000))
        << rec_.video_count();
  }
  ASSERT_TRUE(rec_.wait_event(RTMP_NOTIFY_STOPPED, 10000));
  EXPECT_EQ(1, count(rec_.events(), RTMP_NOTIFY_VIDEO_READY));
  EXPECT_EQ(VIDEO_CODEC_H265, client.get_video_codec());

  std::vector<MediaUnit> video = rec_.video();
  ASSERT_EQ(3 + aus.size(), video.size());
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(0u, video[size_t(i)].ts);
    std::vector<Bytes> u = split_units(video[size_t(i)].data);
    ASSERT_EQ(1u, u.size());
    EXPECT_EQ(32 + i, hevc_type(u[0]));
  }
  for (size_t i = 0; i < aus.size(); i++) {
    std::vector<Bytes> pictures;
    for (const Bytes& u : aus[i])
      if (hevc_type(u) < 32) pictures.push_back(u);
    EXPECT_EQ(pictures, split_units(video[3 + i].data)) << i;
    EXPECT_EQ(uint32_t(40 * i), video[3 + i].ts);
  }
  uint8_t sets[1024];
  int n = client.get_param_sets(sets, sizeof(sets));
  int w = 0, h = 0;
  avc_parse_video_size(VIDEO_CODEC_H265, sets, n, &w, &h);
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);
  // The sets again on request (the owner does so when it learns the codec).
  client.push_param_sets();
  video = rec_.video();
  ASSERT_EQ(6 + aus.size(), video.size());
  EXPECT_EQ(Bytes(sets, sets + n), join_units(video, 3 + aus.size(), 3));
  client.rtmp_close();
  client.push_param_sets();  // no callback any more
  EXPECT_EQ(6 + aus.size(), rec_.video_count());
}


TEST_F(RtmpClientTest, RefusedAndClosedEndpoints) {
  struct Case {
    std::string url;
    const char* line;
  } cases[] = {
      {url("x", "nosuchapp"), "RTMP_ConnectStream failed. url="},
      {"rtmp://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM)) + "/live/x", "RTMP_Connect failed. url="},
      {"rtmp://no-such-host.invalid/live/x", "RTMP_Connect failed. url="},
  };
  for (const Case& c : cases) {
    LogCapture log(HT_LOG_INFO);
    ClientRecorder rec;
    CRtmpClient client;
    attach(&client, &rec);
    ASSERT_EQ(1, client.rtmp_start(c.url.c_str(), nullptr, nullptr));
    ASSERT_TRUE(rec.wait_event(RTMP_NOTIFY_CONNECT_FAILED, 15000)) << c.url;
    client.rtmp_close();
    EXPECT_EQ((std::vector<int>{RTMP_NOTIFY_CONNECTING, RTMP_NOTIFY_CONNECT_FAILED}), rec.events()) << c.url;
    EXPECT_TRUE(log.contains(std::string("CRtmpClient::rtmp_connect, ") + c.line + c.url)) << c.url << "\n"
                                                                                          << log.text();
  }
}

// A server that takes the connection and never answers: close does not wait
// for librtmp's 30-second read time-out.
TEST_F(RtmpClientTest, SilentServerStopsAtClose) {
  int port = free_port(SOCK_STREAM);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, listen(lfd, 4));
  const int threads = thread_count();
  CRtmpClient client;
  attach(&client, &rec_);
  std::string u = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
  ASSERT_EQ(1, client.rtmp_start(u.c_str(), nullptr, nullptr));
  int peer = accept(lfd, nullptr, nullptr);  // the handshake bytes stay unanswered
  ASSERT_GE(peer, 0);
  EXPECT_EQ(threads + 1, thread_count());
  auto t0 = std::chrono::steady_clock::now();
  client.rtmp_close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // The thread marks its end just before it exits.
  EXPECT_TRUE(wait_thread_count(threads, 2000)) << thread_count();
  EXPECT_EQ((std::vector<int>{RTMP_NOTIFY_CONNECTING}), rec_.events());
  close(peer);
  close(lfd);
}

TEST_F(RtmpClientTest, RtmpsChecksTheServerCertificate) {
  std::string cert = path("cert.pem"), key = path("key.pem");
  ASSERT_EQ(0, system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
                       "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                       key + " -out " + cert + " 2>/dev/null")
                          .c_str()));
  int tls_port = free_port(SOCK_STREAM);
  TlsProxy proxy;
  ASSERT_TRUE(proxy.start(cert, key, tls_port, g_port));
  std::string u = "rtmps://127.0.0.1:" + std::to_string(tls_port) + "/live/tls";
  {
    LogCapture log(HT_LOG_INFO);
    ClientRecorder rec;
    CRtmpClient client;
    attach(&client, &rec);
    ASSERT_EQ(1, client.rtmp_start(u.c_str(), nullptr, nullptr));
    ASSERT_TRUE(rec.wait_event(RTMP_NOTIFY_CONNECT_FAILED, 10000));
    client.rtmp_close();
    EXPECT_TRUE(log.contains("rtmp_tls_verify, server certificate for 127.0.0.1 not trusted")) << log.text();
  }
  ASSERT_EQ(1, rtmp_tls_add_trust_file(cert.c_str()));
  CRtmpClient client;
  attach(&client, &rec_);
  ASSERT_EQ(1, client.rtmp_start(u.c_str(), nullptr, nullptr));
  ChildProcess ff;
  ASSERT_TRUE(publish(&ff, "tls", "-c:v libx264 -preset ultrafast -g 25 -c:a aac", 3));
  ASSERT_TRUE(rec_.wait_event(RTMP_NOTIFY_VIDEO_READY, 10000));
  ASSERT_TRUE(rec_.wait([&] { return rec_.video_count_locked() >= 30 && rec_.audio_count_locked() >= 30; }, 10000));
  client.rtmp_close();
  EXPECT_FALSE(rec_.has_event(RTMP_NOTIFY_CONNECT_FAILED));
}

// AMF0 onMetaData: the name, then an ECMA array of numbers and booleans.
Bytes amf_metadata(const std::vector<std::pair<std::string, double>>& numbers, int stereo) {
  Bytes b = {0x02, 0x00, 0x0A};
  const char* name = "onMetaData";
  b.insert(b.end(), name, name + 10);
  b.push_back(0x08);
  put_be(b, uint32_t(numbers.size() + (stereo >= 0)), 4);
  for (auto& n : numbers) {
    put_be(b, uint32_t(n.first.size()), 2);
    b.insert(b.end(), n.first.begin(), n.first.end());
    b.push_back(0x00);
    uint64_t bits;
    memcpy(&bits, &n.second, 8);
    put_be(b, uint32_t(bits >> 32), 4);
    put_be(b, uint32_t(bits), 4);
  }
  if (stereo >= 0) {
    const char* s = "stereo";
    put_be(b, 6, 2);
    b.insert(b.end(), s, s + 6);
    b.push_back(0x01);
    b.push_back(uint8_t(stereo));
  }
  b.insert(b.end(), {0, 0, 0x09});
  return b;
}

class RtmpMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.set_notify_callback(ClientRecorder::on_event, &rec_);
    client_.set_video_callback(ClientRecorder::on_video);
    client_.set_audio_callback(ClientRecorder::on_audio);
  }
  int msg(int type, Bytes body, uint32_t ts = 0) { return client_.on_message(type, body.data(), int(body.size()), ts); }
  CRtmpClient client_;
  ClientRecorder rec_;
};

TEST_F(RtmpMessageTest, EnhancedH265Tags) {
  Bytes vps = {0x40, 0x01, 0x0C, 0x01}, sps = {0x42, 0x01, 0x01, 0x01}, pps = {0x44, 0x01, 0xC1, 0x72};
  ASSERT_EQ(0, msg(9, hevc_sequence_tag(true, hevc_config_record(vps, sps, pps))));
  EXPECT_EQ((std::vector<int>{RTMP_NOTIFY_VIDEO_READY}), rec_.events());
  EXPECT_EQ(VIDEO_CODEC_H265, client_.get_video_codec());
  std::vector<MediaUnit> v = rec_.video();
  ASSERT_EQ(3u, v.size());  // VPS, SPS, PPS with timestamp 0
  EXPECT_EQ((std::vector<Bytes>{vps}), split_units(v[0].data));
  EXPECT_EQ((std::vector<Bytes>{pps}), split_units(v[2].data));

  Bytes idr = {0x26, 0x01, 0xAF, 0x10}, trail = {0x02, 0x01, 0xD0, 0x22};
  ASSERT_EQ(0, msg(9, hevc_frame_tag(true, true, {idr, trail}), 40));
  ASSERT_EQ(0, msg(9, hevc_frame_tag(true, false, {trail}, true), 80));
  v = rec_.video();
  ASSERT_EQ(5u, v.size());
  EXPECT_EQ((std::vector<Bytes>{idr, trail}), split_units(v[3].data));
  EXPECT_EQ(40u, v[3].ts);
  EXPECT_EQ((Bytes{0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x22}), v[4].data);
  EXPECT_EQ(80u, v[4].ts);
  uint8_t sets[64];
  EXPECT_EQ(24, client_.get_param_sets(sets, sizeof(sets)));
  EXPECT_EQ(16, client_.get_param_sets(sets, 20));  // VPS, then only what fits
}

TEST_F(RtmpMessageTest, MetadataAnnouncesCodecsBeforeMedia) {
  ASSERT_EQ(0, msg(18, amf_metadata({{"width", 1280}, {"height", 720}, {"framerate", 30}, {"videocodecid", 7},
                                     {"audiocodecid", 10}, {"audiosamplerate", 48000}, {"w", 1}},
                                    0)));
  EXPECT_EQ((std::vector<int>{RTMP_NOTIFY_VIDEO_READY, RTMP_NOTIFY_AUDIO_READY}), rec_.events());
  EXPECT_EQ(1280, client_.get_width());
  EXPECT_EQ(720, client_.get_height());
  EXPECT_DOUBLE_EQ(30.0, client_.get_framerate());
  EXPECT_EQ(AUDIO_CODEC_AAC, client_.get_audio_codec());
  EXPECT_EQ(48000, client_.get_samplerate());
  EXPECT_EQ(1, client_.get_channels());
  // AudioSpecificConfig 15 88: 8000 Hz, one channel; no second event.
  ASSERT_EQ(0, msg(8, {0xAF, 0x00, 0x15, 0x88}));
  EXPECT_EQ(8000, client_.get_samplerate());
  EXPECT_EQ(1, client_.get_channels());
  ASSERT_EQ(0, msg(8, {0xAF, 0x01, 0x21, 0x10, 0x04}, 23));
  std::vector<MediaUnit> a = rec_.audio();
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ((Bytes{0x21, 0x10, 0x04}), a[0].data);
  EXPECT_EQ(23u, a[0].ts);
  EXPECT_EQ(2u, rec_.events().size());
  // Not AMF at all: the session ends.
  EXPECT_EQ(-1, msg(18, {0x02, 0x00, 0x40, 'x'}));
}

TEST_F(RtmpMessageTest, AudioTagsAndTheirLimits) {
  ASSERT_EQ(0, msg(8, {0xAF, 0x00, 0x12, 0x10}));
  EXPECT_EQ(44100, client_.get_samplerate());
  EXPECT_EQ(2, client_.get_channels());
  uint8_t asc[2];
  EXPECT_EQ(2, client_.get_aac_config(asc, 2));
  EXPECT_EQ(0, client_.get_aac_config(asc, 1));
  EXPECT_EQ(-1, msg(8, {0xAF, 0x01, 0x00}));  // too short for an AAC tag
  CRtmpClient g711;
  ClientRecorder rec;
  g711.set_notify_callback(ClientRecorder::on_event, &rec);
  g711.set_audio_callback(ClientRecorder::on_audio);
  Bytes tag = {0x82, 0xFF, 0x7F, 0x00};
  ASSERT_EQ(0, g711.on_message(8, tag.data(), int(tag.size()), 5));
  EXPECT_EQ(AUDIO_CODEC_G711U, g711.get_audio_codec());
  EXPECT_EQ(8000, g711.get_samplerate());
  EXPECT_EQ(1, g711.get_channels());
  EXPECT_EQ((std::vector<int>{RTMP_NOTIFY_AUDIO_READY}), rec.events());
  ASSERT_EQ(1u, rec.audio().size());
  EXPECT_EQ((Bytes{0xFF, 0x7F, 0x00}), rec.audio()[0].data);
  Bytes speex = {0xB2, 1, 2, 3};  // other formats are passed over
  EXPECT_EQ(0, g711.on_message(8, speex.data(), int(speex.size()), 0));
  EXPECT_EQ(1u, rec.audio().size());
}

TEST_F(RtmpMessageTest, BadVideoTags) {
  EXPECT_EQ(0, msg(9, {0x17, 0x01, 0, 0, 0, 0, 0, 0, 1}));  // NAL units tag below 10 bytes: ignored
  EXPECT_EQ(0, msg(9, {0x17, 0x00, 0, 0, 0, 1, 0x42, 0, 0x1E, 0xFF}));  // short sequence header: ignored
  Bytes cut = {0x17, 0x00, 0, 0, 0, 1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0x00, 0x20, 0x67, 0x42};
  EXPECT_EQ(-1, msg(9, cut));  // an entry running past the end ends the session
  EXPECT_EQ(0, msg(9, {0x17, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}));  // other packet types: ignored
  EXPECT_EQ(0, msg(9, {0x22, 0x00}));  // not H.264/H.265
  EXPECT_EQ(0u, rec_.video_count());
  // Enhanced AVC frames with the "avc1" FourCC.
  Bytes avc = {0x91, 'a', 'v', 'c', '1', 0, 0, 0, 0, 0, 0, 2, 0x65, 0x88};
  ASSERT_EQ(0, msg(9, avc, 7));
  ASSERT_EQ(1u, rec_.video_count());
  EXPECT_EQ((Bytes{0, 0, 0, 1, 0x65, 0x88}), rec_.video()[0].data);
  EXPECT_EQ(VIDEO_CODEC_H264, client_.get_video_codec());
}

}  // namespace
