// The server against real clients: curl over plain HTTP and over TLS with a
// certificate made here by openssl.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/sys_log.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/http/http_test_server.h"

namespace {

const char* kCurl = "curl -s -S --max-time 30 ";

std::string make_body(size_t n) {
  std::string body(n, ' ');
  for (size_t i = 0; i < n; i++) body[i] = char('A' + i % 23);
  return body;
}

// The server logs a failed handshake after the client may already be gone.
bool wait_log(const LogCapture& log, const std::string& text, int ms = 5000) {
  for (int i = 0; i < ms / 10; i++) {
    if (log.contains(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Self-signed certificate and key in the current folder.
void make_certificate(const std::string& cert, const std::string& key) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
                    " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(HttpCurl, PlainKeepAliveReusesOneConnection) {
  TestServer ts;
  ASSERT_TRUE(ts.start());
  std::string url = base_url("http", ts.port());
  std::string out = run_cmd(std::string(kCurl) + "-H 'Connection: keep-alive' -w ' [%{num_connects}]\\n' " + url +
                            "/first " + url + "/second");
  EXPECT_NE(out.find("got /first 0 [1]"), std::string::npos) << out;
  EXPECT_NE(out.find("got /second 0 [0]"), std::string::npos) << out;  // no new connection
  auto msgs = ts.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].cln, msgs[1].cln);
  EXPECT_EQ(msgs[0].keep_alive, 1);
  EXPECT_EQ(msgs[0].method, uint32_t(HTTP_MT_GET));
}

TEST(HttpCurl, Http10ConnectionIsReleasedAfterTheAnswer) {
  TestServer ts;
  ASSERT_TRUE(ts.start());
  std::string out = run_cmd(std::string(kCurl) + "-0 " + base_url("http", ts.port()) + "/old");
  EXPECT_EQ(out, "got /old 0");
  EXPECT_TRUE(ts.wait_used(0));
  EXPECT_TRUE(ts.closes().empty());  // released by the application, not closed under it
}

TEST(HttpCurl, PostBodiesSmallAndLarge) {
  ScopedTempDir dir;
  TestServer ts;
  ASSERT_TRUE(ts.start());
  for (size_t n : {100u, 2048u, 70000u}) {
    std::string body = make_body(n);
    write_file("body.bin", body);
    std::string out = run_cmd(std::string(kCurl) + "-H 'Content-Type: application/octet-stream' --data-binary @body.bin " +
                              base_url("http", ts.port()) + "/post");
    EXPECT_EQ(out, "got /post " + std::to_string(n));
    auto msgs = ts.messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().body, body) << n;
    EXPECT_EQ(msgs.back().method, uint32_t(HTTP_MT_POST));
  }
}

TEST(HttpCurl, HttpsWithSelfSignedCertificate) {
  ScopedTempDir dir;
  make_certificate("cert.pem", "key.pem");
  TestServer ts;
  ASSERT_TRUE(ts.start(16, true, dir.path() + "/cert.pem", dir.path() + "/key.pem"));
  EXPECT_TRUE(ts.srv.flags & HTTP_SRV_HTTPS);
  std::string url = base_url("https", ts.port());
  std::string out = run_cmd(std::string(kCurl) + "-k -H 'Connection: keep-alive' -w ' [%{num_connects}]\\n' " + url +
                            "/a " + url + "/b");
  EXPECT_NE(out.find("got /a 0 [1]"), std::string::npos) << out;
  EXPECT_NE(out.find("got /b 0 [0]"), std::string::npos) << out;

  // A body larger than the built-in buffer arrives in several TLS records.
  std::string body = make_body(100000);
  write_file("body.bin", body);
  out = run_cmd(std::string(kCurl) + "-k --data-binary @body.bin " + url + "/tls-post");
  EXPECT_EQ(out, "got /tls-post 100000");
  EXPECT_EQ(ts.messages().back().body, body);

  // A plain client on the TLS port fails the handshake and is dropped.
  RawClient plain(ts.port());
  ASSERT_TRUE(plain.send_all("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(plain.closed_by_peer());
  out = run_cmd(std::string(kCurl) + "-k " + url + "/still");
  EXPECT_EQ(out, "got /still 0");
}

TEST(HttpCurl, BadCertificateOrKeyIsLoggedAndServerStarts) {
  ScopedTempDir dir;
  make_certificate("cert.pem", "key.pem");
  make_certificate("cert2.pem", "key2.pem");
  // A key of another type is loaded beside the certificate, then found not to match it.
  ASSERT_EQ(system("openssl ecparam -name prime256v1 -genkey -noout -out ec.pem 2>/dev/null"), 0);
  struct Case {
    const char* cert;
    const char* key;
    const char* log_line;
  } cases[] = {
      {"missing.pem", "key.pem", "[ERROR] http_load_certificates, SSL_CTX_use_certificate_file failed\r\n"},
      {"cert.pem", "missing.pem", "[ERROR] http_load_certificates, SSL_CTX_use_PrivateKey_file failed\r\n"},
      {"cert.pem", "key2.pem", "[ERROR] http_load_certificates, SSL_CTX_use_PrivateKey_file failed\r\n"},
      {"cert.pem", "ec.pem", "http_load_certificates, Private key does not match the public certificate\r\n"},
  };
  for (const auto& c : cases) {
    LogCapture log(HT_LOG_ERR);
    TestServer ts;
    ASSERT_TRUE(ts.start(16, true, dir.path() + "/" + c.cert, dir.path() + "/" + c.key)) << c.log_line;
    EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
    int status = 0;
    run_cmd(std::string(kCurl) + "-k " + base_url("https", ts.port()) + "/x 2>/dev/null", &status);
    EXPECT_NE(status, 0) << c.log_line;
    EXPECT_TRUE(wait_log(log, "http_listen_rx, SSL_accept failed,")) << c.log_line;
  }
}

// A client that connects and never speaks must not hold the accepting
// thread: its handshake is abandoned after a fixed time.
TEST(HttpCurl, StalledTlsHandshakeIsBounded) {
  ScopedTempDir dir;
  make_certificate("cert.pem", "key.pem");
  LogCapture log(HT_LOG_ERR);
  TestServer ts;
  ASSERT_TRUE(ts.start(16, true, dir.path() + "/cert.pem", dir.path() + "/key.pem"));
  RawClient staller(ts.port());
  ASSERT_TRUE(staller.connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string out = run_cmd(std::string(kCurl) + "-k " + base_url("https", ts.port()) + "/after-stall");
  EXPECT_EQ(out, "got /after-stall 0");
  // Abandoned 5 s after the accept, found by the once-a-second scan.
  EXPECT_TRUE(wait_log(log, "http_listen_rx, SSL_accept failed, handshake timed out", 10000));
  EXPECT_TRUE(staller.closed_by_peer(1000));
}

}  // namespace
