// The RTSP client against a scripted server: answers larger than the
// receive buffer, a keepalive answer in the middle of interleaved media,
// frames and answers split at awkward places, garbage, truncated or absurd
// answers, 401 loops, refused interleaving and server requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_types.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/rtsp_client.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/test_rtp_depack_util.h"
#include "tests/unit/sources/test_rtsp_fake.h"
#include "tests/unit/sources/test_rtsp_util.h"

using namespace rtsp_test;

namespace {

class RtspStream : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_buf_init(16, 8);
    rtsp_msg_buf_init(64);
  }
};

const char kPublic[] = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n";

// OPTIONS, DESCRIBE (with sdp), SETUP of every track (interleaved as asked),
// PLAY. False when the client stopped asking.
bool handshake(FakeConn& c, const std::string& sdp, const std::string& session = "S1;timeout=60",
               int tracks = 1) {
  Req r;
  if (!c.read_request(&r) || r.method != "OPTIONS") return false;
  c.reply(r, "200 OK", kPublic);
  if (!c.read_request(&r) || r.method != "DESCRIBE") return false;
  c.reply(r, "200 OK", "Content-Type: application/sdp\r\nContent-Base: " + r.uri + "/\r\n", sdp);
  for (int i = 0; i < tracks; i++) {
    if (!c.read_request(&r) || r.method != "SETUP") return false;
    c.reply(r, "200 OK", "Session: " + session + "\r\nTransport: " + r.header("Transport") + "\r\n");
  }
  if (!c.read_request(&r) || r.method != "PLAY") return false;
  c.reply(r, "200 OK", "Session: " + session + "\r\nRange: npt=0.000-\r\n");
  return true;
}

// The index a test unit carries (see h264_rtp): its first payload byte.
int unit_index(const Bytes& u) { return u.size() > 5 ? u[5] : -1; }

TEST_F(RtspStream, DescribeLargerThanTheReceiveBufferIsRead) {
  std::string sdp = h264_sdp();
  std::string pad;
  for (int i = 0; pad.size() < 6000; i++) pad += "a=x-pad" + std::to_string(i) + ":" + std::string(60, 'p') + "\r\n";
  sdp.insert(sdp.find("m=video"), pad);
  FakeServer server([&](FakeConn& c) {
    if (!handshake(c, sdp)) return;
    for (int i = 0; i < 5; i++) c.send(interleaved(0, h264_rtp(uint16_t(i), uint32_t(i * 3000), i)));
  });
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(server.url().c_str(), "", ""));
  EXPECT_TRUE(rec.wait([&] { return rec.video_count >= 5; }, 10));
  client.rtsp_shutdown();
  EXPECT_TRUE(rec.has_event(RTSP_NOTIFY_PLAYING));
}

TEST_F(RtspStream, KeepaliveAnswerAmidMediaKeepsTheStreamInStep) {
  LogCapture log(HT_LOG_DBG);
  std::atomic<int> keepalives{0};
  FakeServer server([&](FakeConn& c) {
    if (!handshake(c, h264_sdp(), "S1;timeout=10")) return;
    Req r;
    int i = 0;
    // About 8 s of media at 50 packets/s; answers go out in pieces between
    // and around frames.
    for (; i < 400; i++) {
      Bytes frame = interleaved(0, h264_rtp(uint16_t(i), uint32_t(i * 3000), i % 256));
      if (c.poll_request(&r)) {
        keepalives++;
        std::string answer = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq) + "\r\nSession: S1\r\n\r\n";
        // Half a frame, then the rest with the answer's first bytes, then
        // the answer's middle, then its end with the next frame's header.
        c.send(Bytes(frame.begin(), frame.begin() + 7));
        usleep(20000);
        c.send(cat_bytes(Bytes(frame.begin() + 7, frame.end()), Bytes(answer.begin(), answer.begin() + 5)));
        usleep(20000);
        c.send(std::string(answer.begin() + 5, answer.end() - 5));
        usleep(20000);
        i++;
        Bytes next = interleaved(0, h264_rtp(uint16_t(i), uint32_t(i * 3000), i % 256));
        c.send(cat_bytes(Bytes(answer.end() - 5, answer.end()), Bytes(next.begin(), next.begin() + 2)));
        usleep(20000);
        c.send(Bytes(next.begin() + 2, next.end()));
        continue;
      }
      c.send(frame);
      usleep(20000);
    }
  });
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(server.url().c_str(), "", ""));
  EXPECT_TRUE(rec.wait([&] { return rec.video_count >= 400; }, 20)) << rec.video_count;
  client.rtsp_shutdown();
  server.join();
  EXPECT_GE(keepalives.load(), 1);
  bool get_parameter = false;
  for (const Req& r : server.requests) get_parameter |= r.method == "GET_PARAMETER";
  EXPECT_TRUE(get_parameter);
  std::lock_guard<std::mutex> lock(rec.mu_);
  ASSERT_GE(rec.video.size(), 400u);
  for (size_t i = 0; i < 400; i++) {
    ASSERT_EQ(int(i % 256), unit_index(rec.video[i].data)) << i;
    EXPECT_EQ(4u + 1 + 200, rec.video[i].data.size());
  }
  EXPECT_FALSE(log.contains("magic["));
  EXPECT_FALSE(rec.has_event(RTSP_NOTIFY_STOPPED));
}

TEST_F(RtspStream, GarbageBetweenFramesIsSkipped) {
  FakeServer server([&](FakeConn& c) {
    if (!handshake(c, h264_sdp())) return;
    c.send(interleaved(0, h264_rtp(0, 0, 0)));
    c.send(std::string("\x17\x99junk$\x05junk"));
    c.send(interleaved(0, h264_rtp(1, 3000, 1)));
    c.send(interleaved(1, {0x80, 0xC8, 0, 6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));  // RTCP
    c.send(interleaved(0, h264_rtp(2, 6000, 2)));
  });
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  std::atomic<int> rtcp{0};
  static std::atomic<int>* counter;
  counter = &rtcp;
  client.set_rtcp_callback([](uint8_t*, int len, int channel, void*) {
    if (channel == 0 && len == 16) (*counter)++;
  });
  ASSERT_EQ(1, client.rtsp_start(server.url().c_str(), "", ""));
  EXPECT_TRUE(rec.wait([&] { return rec.video_count >= 3; }, 10));
  client.rtsp_shutdown();
  EXPECT_EQ(1, rtcp.load());
  std::lock_guard<std::mutex> lock(rec.mu_);
  ASSERT_EQ(3u, rec.video.size());
  EXPECT_EQ(2, unit_index(rec.video[2].data));
}

TEST_F(RtspStream, GarbageBeforeAnAnswerIsSkipped) {
  FakeServer server([&](FakeConn& c) {
    Req r;
    if (!c.read_request(&r)) return;
    c.send("HELLO garbage\r\n" + std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\n") + kPublic + "\r\n");
    c.read_request(&r);
  });
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(server.url().c_str(), "", ""));
  server.join();
  client.rtsp_shutdown();
  ASSERT_EQ(2u, server.requests.size());
  EXPECT_EQ("DESCRIBE", server.requests[1].method);
}

struct BadAnswer {
  const char* name;
  std::string bytes;
  bool close_after;
};

// Answers to DESCRIBE that must end the session cleanly (event 0, no crash).
TEST_F(RtspStream, BadDescribeAnswersEndTheSession) {
  std::string sdp = h264_sdp();
  const BadAnswer cases[] = {
      {"absurd content length", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 99999999\r\n\r\nv=0\r\n", false},
      {"length past the largest answer", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 70000\r\n\r\nv=0\r\n", false},
      {"truncated body, then close",
       "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 400\r\n\r\n" + sdp.substr(0, 60), true},
      {"sdp cut before any control",
       "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 50\r\n\r\n" + sdp.substr(0, 50), false},
      {"non-numeric status", "RTSP/1.0 2x0 OK\r\nCSeq: 2\r\n\r\n", false},
      {"garbage then close", std::string("\x01\x02\x03 not rtsp at all \xff\xfe"), true},
      {"a request from the server", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", false},
      {"status 404", "RTSP/1.0 404 Not Found\r\nCSeq: 2\r\n\r\n", false},
  };
  for (const BadAnswer& c : cases) {
    LogCapture log(HT_LOG_DBG);
    FakeServer server([&](FakeConn& conn) {
      Req r;
      if (!conn.read_request(&r)) return;
      conn.reply(r, "200 OK", kPublic);
      if (!conn.read_request(&r)) return;
      conn.send(c.bytes);
      if (c.close_after) conn.close_now();
    });
    Recorder rec;
    CRtspClient client;
    rec.attach(&client);
    ASSERT_EQ(1, client.rtsp_start(server.url().c_str(), "", "")) << c.name;
    EXPECT_TRUE(rec.wait([&] { return rec.has_event(RTSP_NOTIFY_STOPPED); }, 15)) << c.name;
    client.rtsp_shutdown();
    EXPECT_FALSE(rec.has_event(RTSP_NOTIFY_PLAYING)) << c.name;
  }
}

TEST_F(RtspStream, UnauthorizedForeverGivesFourDescribesThenAuthFailed) {
  FakeServer server([&](FakeConn& c) {
    Req r;
    if (!c.read_request(&r)) return;
    c.reply(r, "200 OK", kPublic);
    while (c.read_request(&r, 3000)) {
      c.reply(r, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", algorithm=SHA-256\r\n");
    }
  });
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(server.url().c_str(), "admin", "pw"));
  EXPECT_TRUE(rec.wait([&] { return rec.has_event(RTSP_NOTIFY_STOPPED); }, 15));
  client.rtsp_shutdown();
  server.join();
  std::vector<Req> describes;
  for (const Req& r : server.requests)
    if (r.method == "DESCRIBE") describes.push_back(r);
  ASSERT_EQ(4u, describes.size());
  EXPECT_EQ("", describes[0].header("Authorization"));
  std::string auth = describes[1].header("Authorization");
  EXPECT_EQ(0u, auth.find("Digest username=\"admin\", realm=\"cam\", nonce=\"abc\""));
  EXPECT_NE(std::string::npos, auth.find("algorithm=SHA-256"));
  size_t resp = auth.find("response=\"") + 10;
  EXPECT_EQ(64u, auth.find('"', resp) - resp);  // SHA-256 in hex
  std::vector<int> want = {RTSP_NOTIFY_CONNECTING, RTSP_NOTIFY_AUTH_FAILED, RTSP_NOTIFY_STOPPED};
  std::lock_guard<std::mutex> lock(rec.mu_);
  EXPECT_EQ(want, rec.events);
}

TEST_F(RtspStream, RefusedInterleavingFallsBackToUdp) {
  FakeServer server([&](FakeConn& c) {
    Req r;
    if (!c.read_request(&r)) return;
    c.reply(r, "200 OK", kPublic);
    if (!c.read_request(&r)) return;
    c.reply(r, "200 OK", "Content-Type: application/sdp\r\n", h264_sdp());
    if (!c.read_request(&r)) return;
    c.reply(r, "461 Unsupported Transport");
    if (!c.read_request(&r)) return;
    c.reply(r, "200 OK", "Transport: " + r.header("Transport") + ";server_port=7000-7001\r\n");
    if (!c.read_request(&r)) return;
    c.reply(r, "200 OK");
  });
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(server.url().c_str(), "", ""));
  EXPECT_TRUE(rec.wait([&] { return rec.has_event(RTSP_NOTIFY_PLAYING); }, 10));
  client.rtsp_shutdown();
  server.join();
  ASSERT_GE(server.requests.size(), 5u);
  EXPECT_NE(std::string::npos, server.requests[2].header("Transport").find("interleaved=0-1"));
  EXPECT_NE(std::string::npos, server.requests[3].header("Transport").find("RTP/AVP;unicast;client_port="));
  // No Session header anywhere: the client made one up for PLAY.
  EXPECT_EQ("PLAY", server.requests[4].method);
  EXPECT_FALSE(server.requests[4].header("Session").empty());
  EXPECT_EQ(server.url() + "/track1", server.requests[3].uri);
}

TEST_F(RtspStream, StartOnAPlayingSessionSendsOnePlay) {
  FakeServer server([&](FakeConn& c) {
    if (!handshake(c, h264_sdp())) return;
    Req r;
    while (c.read_request(&r, 3000)) c.reply(r, "200 OK", "Session: S1\r\n");
  });
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(server.url().c_str(), "", ""));
  ASSERT_TRUE(rec.wait([&] { return rec.has_event(RTSP_NOTIFY_PLAYING); }, 10));
  EXPECT_EQ(1, client.rtsp_start(server.url().c_str(), "", ""));
  sys_os_sleep_ms(1500);
  EXPECT_EQ(1, client.rtsp_send_teardown());
  client.rtsp_shutdown();
  server.join();
  int plays = 0, teardowns = 0;
  for (const Req& r : server.requests) {
    plays += r.method == "PLAY";
    teardowns += r.method == "TEARDOWN";
  }
  EXPECT_EQ(2, plays);
  EXPECT_EQ(1, teardowns);
}

// MPEG-4 Part 2 from rtpmp4vpay (captured at test time), served with the
// configuration in the SDP: every frame comes with it in front.
TEST_F(RtspStream, Mpeg4FramesCarryTheSdpConfiguration) {
  ScopedTempDir dir;
  ASSERT_TRUE(depack_test::run_gst(
      "videotestsrc num-buffers=10 ! video/x-raw,width=320,height=240,framerate=25/1 ! avenc_mpeg4 ! tee name=t "
      "t. ! queue ! filesink location=" + dir.path() + "/ref.m4v t. ! queue ! rtpmp4vpay mtu=600 ! rtpstreampay ! "
      "filesink location=" + dir.path() + "/rtp.bin"));
  Bytes es = depack_test::file_bytes(dir.path() + "/ref.m4v");
  size_t pic = 0;
  while (pic + 4 <= es.size() && !(es[pic] == 0 && es[pic + 1] == 0 && es[pic + 2] == 1 &&
                                   (es[pic + 3] == 0xB3 || es[pic + 3] == 0xB6))) {
    pic++;
  }
  ASSERT_LT(pic, es.size());
  std::string hex;
  for (size_t i = 0; i < pic; i++) {
    char h[3];
    snprintf(h, sizeof(h), "%02X", es[i]);
    hex += h;
  }
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=fake\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                    "a=rtpmap:96 MP4V-ES/90000\r\na=fmtp:96 profile-level-id=1;config=" + hex +
                    "\r\na=control:track1\r\n";
  std::vector<Bytes> packets = depack_test::read_rtp_stream(dir.path() + "/rtp.bin");
  FakeServer server([&](FakeConn& c) {
    if (!handshake(c, sdp)) return;
    for (const Bytes& p : packets) c.send(interleaved(0, p));
  });
  Recorder rec;
  CRtspClient client;
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(server.url().c_str(), "", ""));
  EXPECT_TRUE(rec.wait([&] { return rec.video_count >= 10; }, 10));
  EXPECT_EQ(VIDEO_CODEC_MP4, client.get_video_codec());
  client.rtsp_shutdown();
  std::lock_guard<std::mutex> lock(rec.mu_);
  ASSERT_EQ(10u, rec.video.size());
  for (const Unit& u : rec.video) {
    ASSERT_GT(u.data.size(), pic);
    EXPECT_TRUE(std::equal(es.begin(), es.begin() + long(pic), u.data.begin()));
  }
}

TEST_F(RtspStream, SilenceGivesNoDataThenResumed) {
  FakeServer server([&](FakeConn& c) {
    if (!handshake(c, h264_sdp())) return;
    c.send(interleaved(0, h264_rtp(0, 0, 0)));
    sleep(4);
    c.send(interleaved(0, h264_rtp(1, 3000, 1)));
  });
  Recorder rec;
  CRtspClient client;
  client.set_no_data_limit(2);
  rec.attach(&client);
  ASSERT_EQ(1, client.rtsp_start(server.url().c_str(), "", ""));
  EXPECT_TRUE(rec.wait([&] { return rec.has_event(RTSP_NOTIFY_RESUMED); }, 10));
  client.rtsp_shutdown();
  std::lock_guard<std::mutex> lock(rec.mu_);
  EXPECT_TRUE(rec.has_event(RTSP_NOTIFY_NO_DATA));
}

}  // namespace
