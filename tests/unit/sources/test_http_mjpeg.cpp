// The HTTP MJPEG client against real servers on loopback: ffmpeg's HTTP
// server (chunked multipart), and a scripted server of the test for Basic
// and Digest, parts without length, oversize parts, streams that are not
// multipart, a server that closes mid-stream, silence and resumption.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "http/http_digest.h"
#include "http/http_msg.h"
#include "http/http_parse.h"
#include "media/media_types.h"
#include "media/video_decoder.h"
#include "runtime/sys_buf.h"
#include "runtime/text_util.h"
#include "sources/http_mjpeg.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/sources/mjpeg_test_server.h"

namespace {

const char* kHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=myboundary\r\n"
    "Cache-Control: no-cache\r\n\r\n";

class HttpMjpegTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sys_buf_init(16, 0);
    http_msg_buf_init(64);
    pics_ = mjpeg_make_pictures(320, 240, 6);
    ASSERT_EQ(6u, pics_.size());
  }
  void start(CHttpMjpeg& cln, const std::string& url, const char* user = "", const char* pass = "") {
    cln.set_notify_callback(MjpegRecorder::on_event, &rec_);
    cln.set_video_callback(MjpegRecorder::on_video);
    ASSERT_EQ(1, cln.mjpeg_start(url.c_str(), user, pass));
  }
  // A multipart stream of every test picture, then the connection stays.
  static void serve_pictures(int fd, const std::atomic<bool>& stop, bool with_length = true) {
    mjpeg_send_str(fd, kHeader);
    for (const MjpegBytes& p : pics_) mjpeg_send_str(fd, mjpeg_part("--myboundary", p, with_length));
    mjpeg_wait_peer_close(fd, stop);
  }
  void expect_pictures_equal(size_t n) {
    std::vector<MjpegBytes> got = rec_.picture_list();
    ASSERT_GE(got.size(), n);
    for (size_t i = 0; i < n; i++) EXPECT_TRUE(got[i] == pics_[i % pics_.size()]) << "picture " << i;
  }
  static std::vector<MjpegBytes> pics_;
  MjpegRecorder rec_;
};

std::vector<MjpegBytes> HttpMjpegTest::pics_;

// A port that nothing listens on now.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr*)&a, sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, (sockaddr*)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

// True once a TCP socket listens on the port (this namespace's table).
bool listening(int port) {
  char want[16];
  snprintf(want, sizeof(want), ":%04X", port);
  FILE* f = fopen("/proc/net/tcp", "r");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (fgets(line, sizeof(line), f)) {
    char local[64], remote[64], state[8];
    if (sscanf(line, "%*d: %63s %63s %7s", local, remote, state) == 3 && strstr(local, want) &&
        strcmp(state, "0A") == 0)
      found = true;
  }
  fclose(f);
  return found;
}

int decode_jpeg_width(const MjpegBytes& jpeg) {
  struct Size {
    int w = 0;
  } size;
  CVideoDecoder dec;
  dec.setCallback([](AVFrame* f, void* user) { static_cast<Size*>(user)->w = f->width; }, &size);
  if (!dec.init(AV_CODEC_ID_MJPEG, nullptr, 0)) return 0;
  MjpegBytes padded(jpeg);
  padded.resize(jpeg.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  dec.decode(padded.data(), (int)jpeg.size(), 0);
  return size.w;
}

TEST_F(HttpMjpegTest, FfmpegServerChunkedMultipart) {
  LogCapture log;
  int port = free_port();
  std::string cmd = "exec ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=10 "
                    "-t 3 -f mpjpeg -content_type 'multipart/x-mixed-replace;boundary=ffmpeg' -listen 1 "
                    "http://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null";
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 100 && !listening(port); i++) usleep(50000);
  ASSERT_TRUE(listening(port));

  CHttpMjpeg cln;
  start(cln, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_TRUE(rec_.wait_event(MJPEG_NOTIFY_CONNECTED));
  EXPECT_EQ(3, cln.get_video_codec());
  ASSERT_TRUE(rec_.wait_pictures(10));
  // ffmpeg ends its stream after 3 s: the loop ends with the stop event.
  EXPECT_TRUE(rec_.wait_event(MJPEG_NOTIFY_STOPPED, 10000));
  cln.mjpeg_close();
  int status = 0;
  waitpid(pid, &status, 0);

  std::vector<MjpegBytes> got = rec_.picture_list();
  EXPECT_GE(got.size(), 25u);
  for (size_t i = 0; i < got.size(); i += 7) {
    ASSERT_GE(got[i].size(), 4u);
    EXPECT_EQ(0xFF, got[i][0]);
    EXPECT_EQ(0xD8, got[i][1]);
    EXPECT_EQ(0xD9, got[i].back());
    EXPECT_EQ(320, decode_jpeg_width(got[i])) << "picture " << i;
  }
  EXPECT_TRUE(log.contains("multipart, boundary=ffmpeg, chunked"));
  std::vector<int> ev = rec_.event_list();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(MJPEG_NOTIFY_CONNECTING, ev.front());
  EXPECT_EQ(MJPEG_NOTIFY_CONNECTED, ev[1]);
  EXPECT_EQ(MJPEG_NOTIFY_STOPPED, ev.back());
}

TEST_F(HttpMjpegTest, PartsWithAndWithoutLengthAreDeliveredWhole) {
  for (bool with_length : {true, false}) {
    MjpegRecorder rec;
    MjpegTestServer srv([&](int fd, const std::string&, int) { serve_pictures(fd, srv.stop_, with_length); });
    CHttpMjpeg cln;
    cln.set_notify_callback(MjpegRecorder::on_event, &rec);
    cln.set_video_callback(MjpegRecorder::on_video);
    ASSERT_EQ(1, cln.mjpeg_start(srv.url().c_str(), "", ""));
    // Without a length the last picture ends only with the next boundary.
    size_t want = with_length ? pics_.size() : pics_.size() - 1;
    ASSERT_TRUE(rec.wait_pictures(want)) << with_length;
    cln.mjpeg_close();
    std::vector<MjpegBytes> got = rec.picture_list();
    ASSERT_EQ(want, got.size());
    for (size_t i = 0; i < want; i++) EXPECT_TRUE(got[i] == pics_[i]) << with_length << " picture " << i;
    std::vector<std::string> reqs = srv.requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(0u, reqs[0].find("GET /video HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n"));
    EXPECT_EQ(std::string::npos, reqs[0].find("Authorization"));
  }
}

TEST_F(HttpMjpegTest, BoundaryForms) {
  struct Case {
    const char* content_type;
    const char* line;
  } cases[] = {
      {"multipart/x-mixed-replace;boundary=--myboundary", "--myboundary"},
      {"multipart/x-mixed-replace; boundary=\"frame\"", "--frame"},
      {"Multipart/X-Mixed-Replace; BOUNDARY=\"--==abc==\"; charset=x", "----==abc=="},
      {"multipart/x-mixed-replace", "--whatever"},
  };
  for (const Case& c : cases) {
    MjpegRecorder rec;
    MjpegTestServer srv([&](int fd, const std::string&, int) {
      mjpeg_send_str(fd, std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + c.content_type + "\r\n\r\n");
      for (int i = 0; i < 2; i++) mjpeg_send_str(fd, mjpeg_part(c.line, pics_[(size_t)i]));
      mjpeg_wait_peer_close(fd, srv.stop_);
    });
    CHttpMjpeg cln;
    cln.set_notify_callback(MjpegRecorder::on_event, &rec);
    cln.set_video_callback(MjpegRecorder::on_video);
    ASSERT_EQ(1, cln.mjpeg_start(srv.url().c_str(), "", ""));
    EXPECT_TRUE(rec.wait_pictures(2)) << c.content_type;
    cln.mjpeg_close();
    std::vector<MjpegBytes> got = rec.picture_list();
    ASSERT_EQ(2u, got.size()) << c.content_type;
    EXPECT_TRUE(got[1] == pics_[1]) << c.content_type;
  }
}

// Parts under another content type (VLC says application/octet-stream) or
// none: the boundary comes from the body's first line.
TEST_F(HttpMjpegTest, PartsUnderAnotherTypeAreFoundByTheirBoundaryLine) {
  struct Case {
    const char* header;
    const char* line;
    bool chunked;
  } cases[] = {
      {"Content-Type: application/octet-stream\r\n", "--7b3cc56e5f51db803f790dad720ed50a", false},
      {"", "--frame", false},
      {"Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n", "\r\n----==abc==", true},
  };
  for (const Case& c : cases) {
    MjpegRecorder rec;
    MjpegTestServer srv([&](int fd, const std::string&, int) {
      mjpeg_send_str(fd, std::string("HTTP/1.1 200 OK\r\n") + c.header + "\r\n");
      for (int i = 0; i < 2; i++) {
        std::string part = mjpeg_part(c.line, pics_[(size_t)i]);
        if (!c.chunked) {
          mjpeg_send_str(fd, part);
          continue;
        }
        // The first line split over two chunks.
        char size[16];
        snprintf(size, sizeof(size), "%x\r\n", 3u);
        mjpeg_send_str(fd, size + part.substr(0, 3) + "\r\n");
        snprintf(size, sizeof(size), "%zx\r\n", part.size() - 3);
        mjpeg_send_str(fd, size + part.substr(3) + "\r\n");
      }
      mjpeg_wait_peer_close(fd, srv.stop_);
    });
    CHttpMjpeg cln;
    cln.set_notify_callback(MjpegRecorder::on_event, &rec);
    cln.set_video_callback(MjpegRecorder::on_video);
    ASSERT_EQ(1, cln.mjpeg_start(srv.url().c_str(), "", ""));
    EXPECT_TRUE(rec.wait_pictures(2)) << c.header;
    cln.mjpeg_close();
    std::vector<MjpegBytes> got = rec.picture_list();
    ASSERT_EQ(2u, got.size()) << c.header;
    EXPECT_TRUE(got[0] == pics_[0]) << c.header;
    EXPECT_TRUE(got[1] == pics_[1]) << c.header;
    EXPECT_EQ(VIDEO_CODEC_JPEG, cln.get_video_codec()) << c.header;
    std::vector<int> events = rec.event_list();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(MJPEG_NOTIFY_CONNECTED, events[1]) << c.header;
  }
}

TEST_F(HttpMjpegTest, BasicAfter401OnNewConnection) {
  LogCapture log;
  std::string expected = "Authorization: Basic " + std::string("YWRtaW46czNjcjN0IXB3");  // admin:s3cr3t!pw
  MjpegTestServer srv([&](int fd, const std::string& req, int n) {
    if (req.find(expected + "\r\n") == std::string::npos) {
      mjpeg_send_str(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    serve_pictures(fd, srv.stop_);
  });
  CHttpMjpeg cln;
  start(cln, srv.url("/cgi/mjpg?resolution=vga"), "admin", "s3cr3t!pw");
  ASSERT_TRUE(rec_.wait_pictures(pics_.size()));
  cln.mjpeg_close();
  expect_pictures_equal(pics_.size());
  std::vector<std::string> reqs = srv.requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(std::string::npos, reqs[0].find("Authorization"));
  EXPECT_EQ(0u, reqs[1].find("GET /cgi/mjpg?resolution=vga HTTP/1.1\r\n"));
  std::vector<int> ev = rec_.event_list();
  EXPECT_EQ((std::vector<int>{MJPEG_NOTIFY_CONNECTING, MJPEG_NOTIFY_CONNECTED}),
            std::vector<int>(ev.begin(), ev.begin() + 2));
  EXPECT_FALSE(log.contains("s3cr3t"));
  EXPECT_FALSE(log.contains("YWRtaW46czNjcjN0IXB3"));
  EXPECT_FALSE(log.contains("resolution=vga"));
  EXPECT_TRUE(log.contains("TX >> GET /cgi/mjpg?*** HTTP/1.1"));
}

TEST_F(HttpMjpegTest, DigestAfter401AndCredentialsFromTheUrl) {
  LogCapture log;
  std::atomic<int> verified{0};
  MjpegTestServer srv([&](int fd, const std::string& req, int n) {
    HTTPMSG* msg = http_get_msg_buf((int)req.size() + 1);
    memcpy(msg->msg_buf, req.data(), req.size());
    msg->msg_buf[req.size()] = '\0';
    DIGEST_INFO d = {};
    bool ok = http_msg_parse_part1(msg->msg_buf, (int)req.size(), msg) > 0 && http_get_digest_info(msg, &d) &&
              strcmp(d.auth_name, "view er") == 0 && strcmp(d.auth_uri, "/stream") == 0 &&
              http_digest_verify(&d, "camera", "n0nce42", "GET", "p@ss:w/rd");
    http_free_msg(msg);
    if (!ok) {
      mjpeg_send_str(fd,
                     "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"camera\"\r\n"
                     "WWW-Authenticate: Digest realm=\"camera\", nonce=\"n0nce42\", qop=\"auth\", "
                     "algorithm=MD5\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    verified++;
    serve_pictures(fd, srv.stop_);
  });
  CHttpMjpeg cln;
  std::string url = "http://view%20er:p%40ss%3Aw%2Frd@127.0.0.1:" + std::to_string(srv.port()) + "/stream";
  start(cln, url, "ignored", "ignored");
  ASSERT_TRUE(rec_.wait_pictures(2));
  cln.mjpeg_close();
  EXPECT_EQ(1, verified.load());
  EXPECT_EQ(2u, srv.requests().size());
  EXPECT_FALSE(log.contains("p@ss"));
  EXPECT_FALSE(log.contains("p%40ss"));
  EXPECT_TRUE(log.contains("url=http://***@127.0.0.1"));
}

TEST_F(HttpMjpegTest, SecondUnauthorizedEndsWithAuthFailed) {
  MjpegTestServer srv([&](int fd, const std::string&, int) {
    mjpeg_send_str(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"c\", nonce=\"1\"\r\n\r\n");
  });
  CHttpMjpeg cln;
  start(cln, srv.url(), "user", "wrong");
  ASSERT_TRUE(rec_.wait_event(MJPEG_NOTIFY_STOPPED));
  cln.mjpeg_close();
  EXPECT_EQ((std::vector<int>{MJPEG_NOTIFY_CONNECTING, MJPEG_NOTIFY_AUTH_FAILED, MJPEG_NOTIFY_STOPPED}),
            rec_.event_list());
  std::vector<std::string> reqs = srv.requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_NE(std::string::npos, reqs[1].find("Authorization: Digest username=\"user\", realm=\"c\", nonce=\"1\""));
}

TEST_F(HttpMjpegTest, OversizePartIsSkippedAndTheStreamGoesOn) {
  LogCapture log;
  MjpegBytes big(9u << 20, 0x55);
  MjpegTestServer srv([&](int fd, const std::string&, int) {
    mjpeg_send_str(fd, kHeader);
    mjpeg_send_str(fd, mjpeg_part("--myboundary", pics_[0]));
    mjpeg_send_str(fd, mjpeg_part("--myboundary", big));         // with a length
    mjpeg_send_str(fd, mjpeg_part("--myboundary", pics_[1]));
    mjpeg_send_str(fd, mjpeg_part("--myboundary", big, false));  // up to the next boundary
    mjpeg_send_str(fd, mjpeg_part("--myboundary", pics_[2]));
    mjpeg_send_str(fd, mjpeg_part("--myboundary", pics_[3]));
    mjpeg_wait_peer_close(fd, srv.stop_);
  });
  CHttpMjpeg cln;
  start(cln, srv.url());
  ASSERT_TRUE(rec_.wait_pictures(4, 15000));
  cln.mjpeg_close();
  std::vector<MjpegBytes> got = rec_.picture_list();
  ASSERT_EQ(4u, got.size());
  for (size_t i = 0; i < 4; i++) EXPECT_TRUE(got[i] == pics_[i]) << i;
  EXPECT_TRUE(log.contains("part of 9437184 bytes is larger than 8388608, skipped"));
  EXPECT_TRUE(log.contains("part without length larger than 8388608, skipped"));
  std::vector<int> ev = rec_.event_list();
  EXPECT_EQ(std::vector<int>({MJPEG_NOTIFY_CONNECTING, MJPEG_NOTIFY_CONNECTED}), ev);
}

TEST_F(HttpMjpegTest, PictureOf100KiBDeliveredOnce) {
  MjpegBytes pic(100 * 1024);
  for (size_t i = 0; i < pic.size(); i++) pic[i] = (uint8_t)(i * 7 + 3);
  pic[0] = 0xFF;
  pic[1] = 0xD8;
  MjpegTestServer srv([&](int fd, const std::string&, int) {
    mjpeg_send_str(fd, kHeader);
    std::string part = mjpeg_part("--myboundary", pic);
    // In small pieces, as a slow camera sends it.
    for (size_t off = 0; off < part.size(); off += 1000) mjpeg_send_str(fd, part.substr(off, 1000));
    mjpeg_send_str(fd, mjpeg_part("--myboundary", pics_[0]));
    mjpeg_wait_peer_close(fd, srv.stop_);
  });
  CHttpMjpeg cln;
  start(cln, srv.url());
  ASSERT_TRUE(rec_.wait_pictures(2));
  cln.mjpeg_close();
  std::vector<MjpegBytes> got = rec_.picture_list();
  ASSERT_EQ(2u, got.size());
  EXPECT_TRUE(got[0] == pic);
}

// Streams the client must give up: each ends with the stop event, and the
// codec is known only when a multipart response was accepted.
TEST_F(HttpMjpegTest, StreamsThatAreNotMjpegEndTheSession) {
  std::string garbage(70000, 'x');
  struct Case {
    const char* name;
    std::string response;
    bool connected;
  } cases[] = {
      {"single picture", "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n\xFF\xD8\xFF\xD9", false},
      {"html page", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nnope!", false},
      {"not http", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", false},
      {"garbage body", std::string(kHeader) + garbage, true},
      {"png part", std::string(kHeader) + mjpeg_part("--myboundary", pics_[0], true, "image/png"), true},
      {"octet-stream without a boundary line",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n-not a boundary\r\n", false},
      {"octet-stream with a boundary line of one dash",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n-x\r\n", false},
      {"octet-stream whose first line never ends",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n--" + std::string(300, 'b'), false},
  };
  for (const Case& c : cases) {
    MjpegRecorder rec;
    MjpegTestServer srv([&](int fd, const std::string&, int) {
      mjpeg_send_str(fd, c.response);
      mjpeg_wait_peer_close(fd, srv.stop_);
    });
    CHttpMjpeg cln;
    cln.set_notify_callback(MjpegRecorder::on_event, &rec);
    cln.set_video_callback(MjpegRecorder::on_video);
    ASSERT_EQ(1, cln.mjpeg_start(srv.url().c_str(), "", ""));
    EXPECT_TRUE(rec.wait_event(MJPEG_NOTIFY_STOPPED)) << c.name;
    cln.mjpeg_close();
    std::vector<int> want = {MJPEG_NOTIFY_CONNECTING};
    if (c.connected) want.push_back(MJPEG_NOTIFY_CONNECTED);
    want.push_back(MJPEG_NOTIFY_STOPPED);
    EXPECT_EQ(want, rec.event_list()) << c.name;
    EXPECT_TRUE(rec.picture_list().empty()) << c.name;
  }
}

TEST_F(HttpMjpegTest, ServerClosingMidStreamGivesTheStopEvent) {
  MjpegTestServer srv([&](int fd, const std::string&, int) {
    mjpeg_send_str(fd, kHeader);
    mjpeg_send_str(fd, mjpeg_part("--myboundary", pics_[0]));
    std::string half = mjpeg_part("--myboundary", pics_[1]);
    mjpeg_send_str(fd, half.substr(0, half.size() / 2));
  });
  CHttpMjpeg cln;
  start(cln, srv.url());
  ASSERT_TRUE(rec_.wait_event(MJPEG_NOTIFY_STOPPED));
  cln.mjpeg_close();
  EXPECT_EQ(1u, rec_.picture_list().size());
  EXPECT_EQ(std::vector<int>({MJPEG_NOTIFY_CONNECTING, MJPEG_NOTIFY_CONNECTED, MJPEG_NOTIFY_STOPPED}),
            rec_.event_list());
}

TEST_F(HttpMjpegTest, SilenceThenDataAgain) {
  std::atomic<bool> resume{false};
  MjpegTestServer srv([&](int fd, const std::string&, int) {
    mjpeg_send_str(fd, kHeader);
    mjpeg_send_str(fd, mjpeg_part("--myboundary", pics_[0]));
    while (!resume && !srv.stop_) usleep(10000);
    mjpeg_send_str(fd, mjpeg_part("--myboundary", pics_[1]));
    mjpeg_wait_peer_close(fd, srv.stop_);
  });
  CHttpMjpeg cln;
  cln.set_nodata_limit(1);
  start(cln, srv.url());
  ASSERT_TRUE(rec_.wait_event(MJPEG_NOTIFY_NO_DATA, 5000));
  resume = true;
  ASSERT_TRUE(rec_.wait_event(MJPEG_NOTIFY_RESUMED, 5000));
  ASSERT_TRUE(rec_.wait_pictures(2));
  cln.mjpeg_close();
  std::vector<int> ev = rec_.event_list();
  EXPECT_EQ(std::vector<int>({MJPEG_NOTIFY_CONNECTING, MJPEG_NOTIFY_CONNECTED, MJPEG_NOTIFY_NO_DATA,
                              MJPEG_NOTIFY_RESUMED}),
            std::vector<int>(ev.begin(), ev.begin() + 4));
}

// https through a TLS server whose certificate the client trusts only when
// SSL_CERT_FILE names it.
class HttpsMjpegTest : public HttpMjpegTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vc_mjpeg_tls_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + dir_ + "/key.pem -out " +
                      dir_ + "/cert.pem 2>/dev/null";
    ASSERT_EQ(0, system(gen.c_str()));
    std::string payload = kHeader;
    for (const MjpegBytes& p : pics_) payload += mjpeg_part("--myboundary", p);
    write_file(dir_ + "/payload", payload);
    std::string script = __FILE__;
    script = script.substr(0, script.rfind('/')) + "/mjpeg_tls_server.py";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/python3", "python3", script.c_str(), (dir_ + "/port").c_str(), (dir_ + "/cert.pem").c_str(),
            (dir_ + "/key.pem").c_str(), (dir_ + "/payload").c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && port_ == 0; i++) {
      usleep(25000);
      port_ = atoi(read_file(dir_ + "/port").c_str());
    }
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (system(("rm -rf " + dir_).c_str()) != 0) {
    }
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/mjpeg"; }
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(HttpsMjpegTest, TrustedServerStreams) {
  setenv("SSL_CERT_FILE", (dir_ + "/cert.pem").c_str(), 1);
  CHttpMjpeg cln;
  start(cln, url());
  ASSERT_TRUE(rec_.wait_pictures(pics_.size()));
  cln.mjpeg_close();
  expect_pictures_equal(pics_.size());
}

TEST_F(HttpsMjpegTest, UntrustedCertificateFailsTheConnection) {
  CHttpMjpeg cln;
  start(cln, url());
  ASSERT_TRUE(rec_.wait_event(MJPEG_NOTIFY_CONNECT_FAILED));
  cln.mjpeg_close();
  EXPECT_EQ(std::vector<int>({MJPEG_NOTIFY_CONNECTING, MJPEG_NOTIFY_CONNECT_FAILED}), rec_.event_list());
  EXPECT_TRUE(rec_.picture_list().empty());
}

TEST_F(HttpMjpegTest, NothingListeningGivesConnectFailed) {
  CHttpMjpeg cln;
  start(cln, "http://127.0.0.1:" + std::to_string(free_port()) + "/");
  ASSERT_TRUE(rec_.wait_event(MJPEG_NOTIFY_CONNECT_FAILED));
  cln.mjpeg_close();
  EXPECT_EQ(std::vector<int>({MJPEG_NOTIFY_CONNECTING, MJPEG_NOTIFY_CONNECT_FAILED}), rec_.event_list());
}

TEST_F(HttpMjpegTest, StartRefusesOtherSchemesAndEmptyHosts) {
  CHttpMjpeg cln;
  for (const char* url : {"rtsp://127.0.0.1/x", "ftp://h/", "http:///path", "http://:80/", "https://[::1/x", ""})
    EXPECT_EQ(0, cln.mjpeg_start(url, "", "")) << url;
  EXPECT_TRUE(rec_.event_list().empty());
}

TEST_F(HttpMjpegTest, NothingIsDeliveredAfterClose) {
  MjpegTestServer srv([&](int fd, const std::string&, int) { serve_pictures(fd, srv.stop_); });
  CHttpMjpeg cln;
  start(cln, srv.url());
  ASSERT_TRUE(rec_.wait_pictures(1));
  cln.mjpeg_close();
  size_t n = rec_.picture_list().size();
  usleep(100000);
  EXPECT_EQ(n, rec_.picture_list().size());
}

}  // namespace
