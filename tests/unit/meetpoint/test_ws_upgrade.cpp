// Validation of WebSocket upgrade requests and the answers to them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../common/test_util.h"
#include "http/http_parse.h"
#include "meet_fake.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"

namespace {

// The sample nonce from RFC 6455. The server appends the fixed WebSocket GUID, hashes with SHA-1
// and encodes in Base64, so this key must give the accept value s3pPLMBiTxaQ9kYGzzhZRbK+xOo=
// expected in AcceptsAndAnswers101.
const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// The last "\r\n" is the empty line that ends the header block. Headers passed in must therefore
// be empty or end with their own "\r\n"; otherwise the block would not be closed.
std::string request(const std::string& first_line, const std::string& headers) {
  return first_line + "\r\nHost: 127.0.0.1:8080\r\n" + headers + "\r\n";
}

// extra goes after the version header and must bring its own "\r\n" for each header line.
std::string good_headers(const std::string& extra = "") {
  return std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ") + kKey +
         "\r\nSec-WebSocket-Version: 13\r\n" + extra;
}

class MeetUpgrade : public MeetCore {
 protected:
  void SetUp() override {
    // Header and message buffers are set up before the base fixture and before a test asks
    // http_get_msg_buf() for a message.
    hdrv_buf_init(SIG_HDRV_NUM);
    http_msg_buf_init(SIG_HTTPMSG_NUM);
    MeetCore::SetUp();
  }

  // Runs the upgrade on a fresh fake connection; returns its result and
  // leaves what was written in fake_wires().
  int upgrade(const std::string& text, HTTPCLN** out = nullptr) {
    // Zeroed memory means p_userdata starts null and flags starts at 0, so a test that finds them
    // set knows the upgrade did it.
    auto* c = static_cast<HTTPCLN*>(calloc(1, sizeof(HTTPCLN)));
    // clns_ takes ownership, so the pointer handed out through out stays valid after upgrade()
    // returns.
    clns_.emplace_back(c, &free);
    // No real socket stands behind the connection; output is read back with take_raw().
    c->cfd = -1;
    // One reference stands for the listener. A successful upgrade adds a second, which is why
    // AcceptsAndAnswers101 expects 2.
    c->use_count = 1;
    // One byte more than the text, for the terminating zero written below.
    HTTPMSG* msg = http_get_msg_buf(static_cast<int>(text.size()) + 1);
    EXPECT_NE(msg, nullptr);
    memcpy(msg->msg_buf, text.data(), text.size());
    msg->msg_buf[text.size()] = '\0';
    // The requests have no body, so the parser must consume exactly the whole text.
    EXPECT_EQ(http_msg_parse_part1(msg->msg_buf, static_cast<int>(text.size()), msg), static_cast<int>(text.size()));
    int ret = ws_msg_process(c, msg);
    // ws_msg_process() leaves the message to its caller, on success and on refusal alike.
    // signal_msg_callback() differs: it frees the message itself.
    http_free_msg(msg);
    if (out) *out = c;
    return ret;
  }
};

}  // namespace

TEST_F(MeetUpgrade, AcceptsAndAnswers101) {
  HTTPCLN* c = nullptr;
  ASSERT_EQ(upgrade(request("GET /signal HTTP/1.1", good_headers()), &c), 1);
  EXPECT_EQ(take_raw(c),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // Success leaves three marks on the connection: user data attached, the raw flag set, and a
  // second reference held.
  EXPECT_NE(c->p_userdata, nullptr);
  EXPECT_TRUE(c->flags & HTTP_CLN_RAW);
  EXPECT_EQ(c->use_count, 2);
}

// The request line is in lower case on purpose: method and version must match regardless of case.
// The protocol is expected between the accept and version headers.
TEST_F(MeetUpgrade, EchoesTheSubprotocol) {
  HTTPCLN* c = nullptr;
  ASSERT_EQ(upgrade(request("get / http/1.1", good_headers("Sec-WebSocket-Protocol: webrtc.example.org\r\n")), &c), 1);
  EXPECT_NE(take_raw(c).find("\r\nSec-WebSocket-Protocol: webrtc.example.org\r\nSec-WebSocket-Version: 13\r\n\r\n"),
            std::string::npos);
}

// The searched text runs from the protocol header to the closing empty line, so a value cut short
// of its 3000 characters, or a lost version header after it, fails the test.
TEST_F(MeetUpgrade, LongSubprotocolEchoedWhole) {
  HTTPCLN* c = nullptr;
  std::string proto(3000, 'p');
  ASSERT_EQ(upgrade(request("GET / HTTP/1.1", good_headers("Sec-WebSocket-Protocol: " + proto + "\r\n")), &c), 1);
  EXPECT_NE(take_raw(c).find("\r\nSec-WebSocket-Protocol: " + proto + "\r\nSec-WebSocket-Version: 13\r\n\r\n"),
            std::string::npos);
}

// Each row breaks the handshake in one place, and the expected log line tells which check refused
// it. In the last row the key header is present but empty, and that counts as having no key.
TEST_F(MeetUpgrade, RefusedRequests) {
  struct {
    std::string text;
    const char* log;
  } cases[] = {
      {request("POST / HTTP/1.1", good_headers()), "ws_msg_process, The request method (POST) is invalid.\r\n"},
      {request("GET / HTTP/1.0", good_headers()), "ws_msg_process, The http version (HTTP/1.0) is invalid.\r\n"},
      {request("GET /", good_headers()), "ws_msg_process, Can't parse request /\r\n"},
      {request("GET / HTTP/1.1",
               std::string("Upgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n")),
       "ws_msg_process, Unknown upgrade value, h2c\r\n"},
      {request("GET / HTTP/1.1", std::string("Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                                             "Sec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n")),
       "ws_msg_process, Unknown connection value, keep-alive, Upgrade\r\n"},
      {request("GET / HTTP/1.1", std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n")),
       "ws_msg_process, without version\r\n"},
      {request("GET / HTTP/1.1", std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key:\r\n"
                                             "Sec-WebSocket-Version: 13\r\n")),
       "ws_msg_process, without key\r\n"},
  };
  for (auto& c : cases) {
    // A new capture for each row keeps a message logged by an earlier row from satisfying this
    // one.
    LogCapture log(HT_LOG_ERR);
    HTTPCLN* cln = nullptr;
    EXPECT_EQ(upgrade(c.text, &cln), 0) << c.log;
    EXPECT_TRUE(log.contains(c.log)) << c.log << log.text();
    EXPECT_EQ(take_raw(cln), "") << c.log;  // dropped without an answer
    EXPECT_EQ(cln->p_userdata, nullptr);
  }
}

// The values "WebSocket" and "upgrade" differ from the usual spelling in case alone and must still
// match.
TEST_F(MeetUpgrade, LowerCaseUpgradeAccepted) {
  EXPECT_EQ(upgrade(request("GET / HTTP/1.1", std::string("Upgrade: WebSocket\r\nConnection: upgrade\r\n"
                                                           "Sec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n"))),
            1);
}

// A wrong version is refused with 0 like the other bad requests, but here the client gets an
// answer, which names version 13 so that it can retry.
TEST_F(MeetUpgrade, Version8Gets426) {
  LogCapture log(HT_LOG_ERR);
  HTTPCLN* c = nullptr;
  std::string h = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 8\r\n";
  EXPECT_EQ(upgrade(request("GET / HTTP/1.1", h), &c), 0);
  EXPECT_EQ(take_raw(c), "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_TRUE(log.contains("ws_msg_process, version 8 mismatch\r\n"));
}

TEST_F(MeetUpgrade, MessageCallbackIgnoresPlainRequests) {
  auto* c = static_cast<HTTPCLN*>(calloc(1, sizeof(HTTPCLN)));
  clns_.emplace_back(c, &free);
  std::string text = request("GET /index.html HTTP/1.1", "");
  HTTPMSG* msg = http_get_msg_buf(static_cast<int>(text.size()) + 1);
  // Copies size() + 1 bytes so the terminating zero comes along.
  memcpy(msg->msg_buf, text.c_str(), text.size() + 1);
  ASSERT_GT(http_msg_parse_part1(msg->msg_buf, static_cast<int>(text.size()), msg), 0);
  EXPECT_EQ(signal_msg_callback(c, msg, nullptr), 1);  // no key: freed, no answer, kept open
  EXPECT_EQ(take_raw(c), "");
  EXPECT_EQ(fake_wires()[c].released, 0);
  // A null message signals the end of the connection. It raises the release count from 0 to 1,
  // while the plain request before it left the count alone.
  EXPECT_EQ(signal_msg_callback(c, nullptr, nullptr), 1);  // the end: the listener's reference goes
  EXPECT_EQ(fake_wires()[c].released, 1);
}

// An upgraded connection holds two references. The end callback gives back the listener's at once
// (released is 1) and queues the rest; drain() handles that one item, gives back the second
// (released is 2) and clears p_userdata.
TEST_F(MeetUpgrade, ConnectionEndQueuesTheRelease) {
  HTTPCLN* c = nullptr;
  ASSERT_EQ(upgrade(request("GET / HTTP/1.1", good_headers()), &c), 1);
  // Takes the 101 answer away, so the last check sees just what was written after the end.
  take_raw(c);
  c->p_srv = nullptr;
  EXPECT_EQ(signal_msg_callback(c, nullptr, nullptr), 1);
  EXPECT_EQ(fake_wires()[c].released, 1);
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(fake_wires()[c].released, 2);
  EXPECT_EQ(c->p_userdata, nullptr);
  EXPECT_EQ(take_raw(c), "");  // the socket is gone: no close frame
}
