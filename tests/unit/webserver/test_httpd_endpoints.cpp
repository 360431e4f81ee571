// The JSON endpoints over HTTP and HTTPS.
#include "tests/unit/webserver/web_fixture.h"

namespace {

// Asks /getdeviceid and /getmeetpoint for their JSON and compares the exact body and headers. The
// values come from program_ through the hooks, so a test changes them with update() between
// requests to the same running server. Each test calls start() itself, because the TLS ones must
// first create a certificate. The last test sends a large file over TLS.
class WebEndpoints : public WebServerTest {};

TEST_F(WebEndpoints, DeviceId) {
  start();
  // The name is matched in any case, with or without a query.
  for (const char* path : {"/getdeviceid", "/GetDeviceId?x=1", "/getdeviceid?"}) {
    Reply r = curl(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "{\"deviceid\":\"0012D687-41C6\"}") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Server"), "Quillmark");
    EXPECT_EQ(r.header("Connection"), "close");
  }
  program_.update([&] { program_.device_id = ""; });
  EXPECT_EQ(curl("/getdeviceid").body, "{\"deviceid\":\"\"}");
  // The id a"b\c must arrive with a backslash before the quote and before the backslash.
  program_.update([&] { program_.device_id = "a\"b\\c"; });
  EXPECT_EQ(curl("/getdeviceid").body, "{\"deviceid\":\"a\\\"b\\\\c\"}");
}

TEST_F(WebEndpoints, KeepAliveIsEchoed) {
  start();
  // Without this request header the answer is "close", as the DeviceId test expects.
  Reply r = curl("/getdeviceid", "-H 'Connection: keep-alive'");
  EXPECT_EQ(r.header("Connection"), "keep-alive");
}

TEST_F(WebEndpoints, MeetpointUrlOverPlainHttp) {
  start();
  // Over plain HTTP the ws address wins when both are set; the wss one is used when ws is empty.
  struct Case {
    const char* ws;
    const char* wss;
    const char* body;
  } cases[] = {
      {"ws://10.0.0.1:8080/", "", "{\"meetpoint\":\"ws://10.0.0.1:8080/\"}"},
      {"ws://10.0.0.1:8080/", "wss://m.example:443/", "{\"meetpoint\":\"ws://10.0.0.1:8080/\"}"},
      {"", "wss://m.example:443/", "{\"meetpoint\":\"wss://m.example:443/\"}"},
      {"", "", "{\"meetpoint\":\"\"}"},
  };
  for (const Case& c : cases) {
    program_.update([&] {
      program_.ws_url = c.ws;
      program_.wss_url = c.wss;
    });
    Reply r = curl("/getmeetpoint");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "text/json");
  }
}

TEST_F(WebEndpoints, MeetpointUrlOverTlsIsTheSecureOne) {
  // start(true) loads these two files, so they must exist first. -nodes leaves the key without a
  // passphrase.
  ASSERT_EQ(system("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout key.pem "
                   "-out cert.pem 2>/dev/null"),
            0);
  write_file("html/main.html", "<p>tls</p>");
  start(true);
  program_.update([&] {
    program_.ws_url = "ws://10.0.0.1:8080/";
    program_.wss_url = "wss://m.example:443/";
  });
  // curl would refuse the self-signed certificate without -k.
  Reply r = curl("/getmeetpoint", "-k", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"meetpoint\":\"wss://m.example:443/\"}");
  // There is no fall back to ws_url over TLS: it is still set, yet the answer is empty.
  program_.update([&] { program_.wss_url = ""; });
  EXPECT_EQ(curl("/getmeetpoint", "-k", true).body, "{\"meetpoint\":\"\"}");
  r = curl("/", "-k", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>tls</p>");
}

TEST_F(WebEndpoints, LargeFileOverTls) {
  ASSERT_EQ(system("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout key.pem "
                   "-out cert.pem 2>/dev/null"),
            0);
  std::string content(2 * 1024 * 1024 + 3, 'x');
  // Marks the start of each 4096-byte block with a letter, block 0 with 'a', block 1 with 'b',
  // block 26 with 'a' again, so a lost or swapped block is noticed.
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = char('a' + (i / 4096) % 26);
  write_file("html/clip.ts", content);
  start(true);
  Reply r = curl("/clip.ts", "-k", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "video/mp2t");
  // EXPECT_TRUE keeps a failure from printing two megabytes; the size is shown instead.
  EXPECT_TRUE(r.body == content) << r.body.size();
}

}  // namespace
