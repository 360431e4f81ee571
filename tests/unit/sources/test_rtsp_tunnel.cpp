// RTSP carried over HTTP against scripted servers: the tunnel's GET and
// POST share one cookie, requests reach the POST base64-encoded and the
// GET's bytes come back as the RTSP stream (also those sent with the
// answer); a Digest 401 costs one more GET with credentials and a second
// one refuses; a 200 that is not tunnelled fails. The WebSocket upgrade
// sends the ONVIF subprotocol and a fresh key, and an answer whose
// Sec-WebSocket-Accept does not belong to that key fails; pings get masked
// pongs with their payload, an answer split over frames arrives whole, a
// close frame ends it. The probe reports the answer's content type, asks
// again with credentials after a 401, and keeps passwords out of the log.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "http/http_msg.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "runtime/text_util.h"
#include "sources/http_test.h"
#include "sources/rtsp_http_tunnel.h"
#include "sources/rtsp_ws_transport.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/sources/test_rtsp_tunnel_script.h"

using namespace tunnel_test;

namespace {

class RtspTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sys_buf_init(16, 8);
    http_msg_buf_init(64);
  }
};

RTSP_TRANSPORT_ARGS args_for(int port, const char* scheme, const char* user = "", const char* pass = "") {
  RTSP_TRANSPORT_ARGS a = {0, 1, scheme, "127.0.0.1", port, "/cam/live", user, pass, 3000};
  return a;
}

std::string b64_decode(const std::string& s) {
  std::string out(s.size(), '\0');
  int n = base64_decode(s.data(), (int)s.size(), reinterpret_cast<uint8_t*>(&out[0]), (int)out.size());
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

// Reads what the transport hands out until want bytes came.
std::string take(CRtspTransport* t, size_t want) {
  std::string got;
  for (int i = 0; i < 200 && got.size() < want; i++) {
    if (t->wait_readable(50) <= 0) continue;
    char buf[4096];
    int n = t->recv_data(buf, sizeof(buf));
    if (n == RTSP_TP_AGAIN) continue;
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}

const char kTunnelOk[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: no-store\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
const char kOptions[] = "OPTIONS rtsp://127.0.0.1/cam/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";

}  // namespace

TEST(RtspTunnelResponse, ReadsTheAnswerHeader) {
  sys_buf_init(16, 8);
  http_msg_buf_init(64);
  struct {
    const char* text;
    int result;  // -1, 0, or 1 for "the header length"
    int status;
    uint32_t ctt;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\nRTSP/1.0 200 OK\r\n", 1, 200,
       CTT_RTSP_TUNNELLED},
      {"HTTP/1.0 401 Unauthorized\nWWW-Authenticate: Basic realm=\"x\"\n\n", 1, 401, CTT_NULL},
      {"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=ffmpeg\r\n\r\n", 1, 200, CTT_MULTIPART},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", 0, 0, 0},
      {"HTT", 0, 0, 0},
      {"RTSP/1.0 200 OK\r\n\r\n", -1, 0, 0},
      {"GET / HTTP/1.1\r\n\r\n", -1, 0, 0},
      {"\x16\x03\x01\x02\x00", -1, 0, 0},
  };
  for (const auto& c : cases) {
    HTTPMSG* msg = nullptr;
    int r = http_tunnel_parse_response(c.text, (int)strlen(c.text), &msg);
    if (c.result == 1) {
      ASSERT_GT(r, 0) << c.text;
      ASSERT_NE(msg, nullptr);
      EXPECT_EQ((int)msg->msg_sub_type, c.status) << c.text;
      EXPECT_EQ(msg->ctt_type, c.ctt) << c.text;
      EXPECT_EQ(std::string(c.text, (size_t)r).find("\n\n") != std::string::npos ||
                    std::string(c.text, (size_t)r).find("\r\n\r\n") != std::string::npos,
                true);
      http_free_msg(msg);
    } else {
      EXPECT_EQ(r, c.result) << c.text;
      EXPECT_EQ(msg, nullptr);
    }
  }
  // A header block that never ends within the bound is refused.
  std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(HTTP_TUNNEL_HEADER_MAX, 'a');
  HTTPMSG* msg = nullptr;
  EXPECT_EQ(http_tunnel_parse_response(big.data(), (int)big.size(), &msg), -1);
}

TEST(RtspTunnelResponse, AcceptValueAndMaskedRequest) {
  char accept[64];
  rtsp_ws_accept_value("dGhlIHNhbXBsZSBub25jZQ==", accept, sizeof(accept));  // RFC 6455, 1.3
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  char shown[256];
  http_tunnel_masked_request("GET / HTTP/1.1\r\nHost: a\r\nauthorization: Basic dXNlcjpwdw==\r\nX: 1\r\n\r\n", shown,
                             sizeof(shown));
  EXPECT_STREQ(shown, "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: ***\r\nX: 1\r\n\r\n");
  char a[32], b[32];
  http_tunnel_cookie(a, sizeof(a));
  http_tunnel_cookie(b, sizeof(b));
  EXPECT_EQ(strlen(a), 24u);
  EXPECT_STRNE(a, b);
}

TEST_F(RtspTunnel, GetAndPostShareOneCookieAndCarryTheStream) {
  ScriptServer srv;
  RTSP_TRANSPORT_ARGS a = args_for(srv.port(), "http");
  CRtspTransport* t = rtsp_http_tunnel_create(&a);
  auto opened = std::async(std::launch::async, [t] { return t->open(); });
  int get = srv.accept_one();
  std::string get_req = ScriptServer::read_until(get, "\r\n\r\n");
  EXPECT_EQ(get_req.rfind("GET /cam/live HTTP/1.1\r\n", 0), 0u) << get_req;
  EXPECT_EQ(ScriptServer::header(get_req, "Accept"), "application/x-rtsp-tunnelled");
  std::string cookie = ScriptServer::header(get_req, "x-sessioncookie");
  EXPECT_FALSE(cookie.empty());
  // The answer comes with the first bytes of the stream.
  ScriptServer::write_all(get, std::string(kTunnelOk) + "RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n");
  int post = srv.accept_one();
  std::string post_req = ScriptServer::read_until(post, "\r\n\r\n");
  EXPECT_EQ(post_req.rfind("POST /cam/live HTTP/1.1\r\n", 0), 0u) << post_req;
  EXPECT_EQ(ScriptServer::header(post_req, "x-sessioncookie"), cookie);
  EXPECT_EQ(ScriptServer::header(post_req, "Content-Type"), "application/x-rtsp-tunnelled");
  EXPECT_EQ(ScriptServer::header(post_req, "Authorization"), "");
  ASSERT_EQ(opened.get(), RTSP_TP_OPEN_OK);

  ASSERT_EQ(t->send_msg(kOptions, (int)strlen(kOptions)), (int)strlen(kOptions));
  std::string b64 = ScriptServer::read_n(post, 4 * ((strlen(kOptions) + 2) / 3));
  EXPECT_EQ(b64_decode(b64), kOptions);
  std::string first = take(t, strlen("RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n"));
  EXPECT_EQ(first, "RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n");
  std::string media = "$\x00\x00\x04" "abcdRTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
  media[1] = 0;
  ScriptServer::write_all(get, media);
  EXPECT_EQ(take(t, media.size()), media);
  ::close(get);  // the GET side goes away: the stream ends
  char buf[64];
  int n = 0;
  for (int i = 0; i < 50; i++) {
    if (t->wait_readable(50) == 0) continue;
    n = t->recv_data(buf, sizeof(buf));
    if (n != RTSP_TP_AGAIN) break;
  }
  EXPECT_LE(n, 0);
  t->close();
  delete t;
}

TEST_F(RtspTunnel, DigestChallengeCostsOneMoreGetAndASecondRefuses) {
  LogCapture log(HT_LOG_DBG);
  for (bool accept : {true, false}) {
    ScriptServer srv;
    RTSP_TRANSPORT_ARGS a = args_for(srv.port(), "http", "viewer", "tunnelPW");
    CRtspTransport* t = rtsp_http_tunnel_create(&a);
    auto opened = std::async(std::launch::async, [t] { return t->open(); });
    int get1 = srv.accept_one();
    std::string r1 = ScriptServer::read_until(get1, "\r\n\r\n");
    EXPECT_EQ(ScriptServer::header(r1, "Authorization"), "");
    ScriptServer::write_all(get1,
                            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cams\", nonce=\"abc123\"\r\n"
                            "Content-Length: 0\r\n\r\n");
    int get2 = srv.accept_one();
    std::string r2 = ScriptServer::read_until(get2, "\r\n\r\n");
    std::string auth = ScriptServer::header(r2, "Authorization");
    EXPECT_EQ(auth.rfind("Digest username=\"viewer\", realm=\"cams\", nonce=\"abc123\", uri=\"/cam/live\"", 0), 0u)
        << auth;
    if (accept) {
      ScriptServer::write_all(get2, kTunnelOk);
      int post = srv.accept_one();
      ScriptServer::read_until(post, "\r\n\r\n");
      EXPECT_EQ(opened.get(), RTSP_TP_OPEN_OK);
    } else {
      ScriptServer::write_all(get2, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cams\", nonce=\"x\"\r\n\r\n");
      EXPECT_EQ(opened.get(), RTSP_TP_OPEN_AUTH_FAILED);
      EXPECT_EQ(srv.accept_one(300), -1) << "no third GET";
    }
    t->close();
    delete t;
  }
  EXPECT_FALSE(log.contains("tunnelPW"));
  EXPECT_TRUE(log.contains("Authorization: ***"));
}

TEST_F(RtspTunnel, A200ThatIsNotTunnelledFails) {
  ScriptServer srv;
  RTSP_TRANSPORT_ARGS a = args_for(srv.port(), "http");
  CRtspTransport* t = rtsp_http_tunnel_create(&a);
  auto opened = std::async(std::launch::async, [t] { return t->open(); });
  int get = srv.accept_one();
  ScriptServer::read_until(get, "\r\n\r\n");
  ScriptServer::write_all(get, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(opened.get(), RTSP_TP_OPEN_FAILED);
  EXPECT_EQ(srv.accept_one(300), -1) << "no POST after a refused GET";
  delete t;
}

TEST_F(RtspTunnel, RequestsOutgrowingThePostBudgetGoOnANewPost) {
  ScriptServer srv;
  RTSP_TRANSPORT_ARGS a = args_for(srv.port(), "http");
  CRtspTransport* t = rtsp_http_tunnel_create(&a);
  auto opened = std::async(std::launch::async, [t] { return t->open(); });
  int get = srv.accept_one();
  std::string cookie = ScriptServer::header(ScriptServer::read_until(get, "\r\n\r\n"), "x-sessioncookie");
  ScriptServer::write_all(get, kTunnelOk);
  int post = srv.accept_one();
  ScriptServer::read_until(post, "\r\n\r\n");
  ASSERT_EQ(opened.get(), RTSP_TP_OPEN_OK);
  std::string req = "GET_PARAMETER rtsp://127.0.0.1/cam/live RTSP/1.0\r\nCSeq: 2\r\nX-Pad: " +
                    std::string(2900, 'p') + "\r\n\r\n";
  int sent = 0;
  for (int i = 0; i < 10; i++) sent += t->send_msg(req.data(), (int)req.size()) > 0;
  EXPECT_EQ(sent, 10);
  int post2 = srv.accept_one();
  ASSERT_GE(post2, 0) << "a second POST";
  EXPECT_EQ(ScriptServer::header(ScriptServer::read_until(post2, "\r\n\r\n"), "x-sessioncookie"), cookie);
  std::string too_big(RTSP_TUNNEL_REQUEST_MAX + 1, 'x');
  EXPECT_EQ(t->send_msg(too_big.data(), (int)too_big.size()), -1);
  t->close();
  delete t;
}

TEST_F(RtspTunnel, WebSocketUpgradeChecksTheAcceptValue) {
  for (bool right : {true, false}) {
    ScriptServer srv;
    RTSP_TRANSPORT_ARGS a = args_for(srv.port(), "ws");
    CRtspTransport* t = rtsp_ws_transport_create(&a);
    auto opened = std::async(std::launch::async, [t] { return t->open(); });
    int c = srv.accept_one();
    std::string req = ScriptServer::read_until(c, "\r\n\r\n");
    EXPECT_EQ(req.rfind("GET /cam/live HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(ScriptServer::header(req, "Upgrade"), "websocket");
    EXPECT_EQ(ScriptServer::header(req, "Sec-WebSocket-Protocol"), "rtsp.onvif.org");
    EXPECT_EQ(ScriptServer::header(req, "Sec-WebSocket-Version"), "13");
    std::string key = ScriptServer::header(req, "Sec-WebSocket-Key");
    EXPECT_EQ(key.size(), 24u);
    char accept[64];
    rtsp_ws_accept_value(right ? key.c_str() : "dGhlIHNhbXBsZSBub25jZQ==", accept, sizeof(accept));
    ScriptServer::write_all(c, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                           "Connection: Upgrade\r\nSec-WebSocket-Protocol: rtsp.onvif.org\r\n"
                                           "Sec-WebSocket-Accept: ") +
                                   accept + "\r\n\r\n" + ws_server_frame(WS_OP_BINARY, "RTSP/1.0 2"));
    EXPECT_EQ(opened.get(), right ? RTSP_TP_OPEN_OK : RTSP_TP_OPEN_FAILED);
    if (!right) {
      delete t;
      continue;
    }
    // Requests: one masked binary frame each.
    ASSERT_EQ(t->send_msg(kOptions, (int)strlen(kOptions)), (int)strlen(kOptions));
    int op = 0;
    std::string payload;
    ASSERT_TRUE(ws_read_client_frame(c, &op, &payload));
    EXPECT_EQ(op, WS_OP_BINARY);
    EXPECT_EQ(payload, kOptions);
    // An answer split over frames (the first part came with the 101), a
    // ping in between, then media.
    std::string media("$\x01\x00\x02zz", 6);
    ScriptServer::write_all(c, ws_server_frame(WS_OP_PING, "abc") + ws_server_frame(WS_OP_BINARY, "00 OK\r\nCSeq: 1\r\n\r\n") +
                                   ws_server_frame(WS_OP_PONG, "") + ws_server_frame(WS_OP_BINARY, media));
    std::string want = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n" + media;
    EXPECT_EQ(take(t, want.size()), want);
    ASSERT_TRUE(ws_read_client_frame(c, &op, &payload));
    EXPECT_EQ(op, WS_OP_PONG);
    EXPECT_EQ(payload, "abc");
    ScriptServer::write_all(c, ws_server_frame(WS_OP_CLOSE, ""));
    char buf[32];
    int n = RTSP_TP_AGAIN;
    for (int i = 0; i < 50 && n == RTSP_TP_AGAIN; i++) {
      if (t->wait_readable(50) > 0) n = t->recv_data(buf, sizeof(buf));
    }
    EXPECT_EQ(n, 0) << "a close frame ends the stream";
    t->close();
    delete t;
  }
}

TEST(RtspWsReader, FramesToBytes) {
  CRtspWsReader r;
  ASSERT_TRUE(r.init(64));
  int pings = 0;
  auto on_ping = [](const uint8_t*, int len, void* user) { *static_cast<int*>(user) += len; };
  auto feed = [&r](const std::string& s) {
    int room = 0;
    char* dst = r.space(&room);
    ASSERT_LE((int)s.size(), room);
    memcpy(dst, s.data(), s.size());
    r.commit((int)s.size());
  };
  char out[16];
  std::string f = ws_server_frame(WS_OP_TEXT, "hello world, 20 b!") + ws_server_frame(WS_OP_PING, "pp");
  feed(f.substr(0, 5));  // a frame cut short
  EXPECT_EQ(r.take(out, sizeof(out), on_ping, &pings), 0);
  EXPECT_FALSE(r.ready());
  feed(f.substr(5));
  EXPECT_TRUE(r.ready());
  std::string got;
  for (int n; (n = r.take(out, sizeof(out), on_ping, &pings)) > 0;) got.append(out, (size_t)n);
  EXPECT_EQ(got, "hello world, 20 b!");
  EXPECT_EQ(pings, 2);
  feed(ws_server_frame(11, "?"));
  EXPECT_EQ(r.take(out, sizeof(out), on_ping, &pings), CRtspWsReader::RX_ERROR);
  ASSERT_TRUE(r.init(256));
  feed(ws_server_frame(WS_OP_PING, std::string(130, 'x')));
  EXPECT_EQ(r.take(out, sizeof(out), on_ping, &pings), CRtspWsReader::RX_ERROR) << "a ping over 125 bytes";
  ASSERT_TRUE(r.init(64));
  // A frame larger than the buffer can never complete.
  std::string big = ws_server_frame(WS_OP_BINARY, std::string(100, 'b'));
  feed(big.substr(0, 64));
  EXPECT_EQ(r.take(out, sizeof(out), on_ping, &pings), CRtspWsReader::RX_ERROR);
  r.reset();
  feed(ws_server_frame(WS_OP_CLOSE, "\x03\xe8"));
  EXPECT_EQ(r.take(out, sizeof(out), on_ping, &pings), CRtspWsReader::RX_CLOSED);
}

TEST_F(RtspTunnel, ProbeReportsTheContentTypeAndRetriesWithCredentials) {
  LogCapture log(HT_LOG_DBG);
  struct Case {
    std::string first;   // answer to the first GET
    std::string second;  // answer to a second GET, "" when none is expected
    int found;
    int status;
    uint32_t ctt;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n", "", 1, 200, CTT_RTSP_TUNNELLED},
      {"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n--b\r\n", "", 1, 200,
       CTT_MULTIPART},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n", 1, 200, CTT_MULTIPART},
      {"HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n", "", 0, 426, 0},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", 0, 404, 0},
  };
  for (const Case& c : cases) {
    ScriptServer srv;
    std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/video";
    HTTP_TEST_RESULT r;
    auto probed = std::async(std::launch::async, [&] { return http_test(url.c_str(), "viewer", "probePW", 1, &r); });
    int c1 = srv.accept_one();
    std::string req = ScriptServer::read_until(c1, "\r\n\r\n");
    EXPECT_FALSE(ScriptServer::header(req, "x-sessioncookie").empty());
    ScriptServer::write_all(c1, c.first);
    if (!c.second.empty()) {
      int c2 = srv.accept_one();
      std::string req2 = ScriptServer::read_until(c2, "\r\n\r\n");
      EXPECT_EQ(ScriptServer::header(req2, "Authorization"), "Basic dmlld2VyOnByb2JlUFc=");
      ScriptServer::write_all(c2, c.second);
    }
    EXPECT_EQ(probed.get(), c.found) << c.first;
    EXPECT_EQ(r.status, c.status);
    if (c.found) {
      EXPECT_EQ(r.ctt_type, c.ctt);
    }
  }
  // Nobody listening: not found, no answer.
  HTTP_TEST_RESULT r;
  EXPECT_EQ(http_test("http://127.0.0.1:1/x", nullptr, nullptr, 1, &r), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(http_test("rtsp://127.0.0.1/x", nullptr, nullptr, 1, &r), 0);
  EXPECT_FALSE(log.contains("probePW"));
}
