/*
 * Plays the signaling server against the client and checks the frames it sends, the state it keeps
 * and the lines it logs. Most tests give the client one end of a socket pair: feed() puts server
 * frames straight into its receive buffer and processes them, and sent() decodes what came out at
 * the other end. The connect tests instead run the HTTP upgrade against a scripted local server.
 * All of them share the one object signal_cln() returns, so it is closed and zeroed before each
 * test. A link has to be open before feed() or sent(), and most message tests call register_as()
 * first.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/http_msg.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "runtime/ws_frame.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/velocast/fake_ws_server.h"
#include "velocast/signal_client.h"
#include "velocast/signal_internal.h"

namespace {

// A server frame (unmasked) as bytes.
std::string server_frame(int opcode, const std::string& payload) {
  // 0x80 is the FIN bit: the message is whole in this one frame. The length byte's top bit stays
  // clear because servers do not mask.
  std::string f;
  f.push_back((char)(0x80 | opcode));
  // Up to 125 the length fits in the second byte. Above that, 126 announces two length bytes, high
  // byte first: 300 is sent as 0x01 0x2C. Payloads over 65535 need long_header().
  if (payload.size() < 126) {
    f.push_back((char)payload.size());
  } else {
    f.push_back((char)126);
    f.push_back((char)(payload.size() >> 8));
    f.push_back((char)(payload.size() & 0xFF));
  }
  return f + payload;
}

// One decoded client frame. The payload is already unmasked; masked keeps whether it was masked on
// the wire, as WebSocket demands of a client.
struct Frame {
  int opcode;
  bool masked;
  std::string payload;
};

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_buf_init(16, 0);
    http_msg_buf_init(64);
    cln_ = signal_cln();
    // Closed before it is zeroed: memset would wipe the descriptor and the buffer pointer of a
    // link the last user left open, and nobody could release them afterwards.
    signal_close_link(cln_);
    memset(cln_, 0, sizeof(*cln_));
  }
  void TearDown() override {
    signal_close_link(cln_);
    if (peer_ > 0) close(peer_);
  }

  // Gives the client a connected socket pair and a receive buffer.
  void open_pair() {
    // The client owns sv[0] and closes it with the link; the test owns sv[1]. An earlier peer_ has
    // to be closed first, as it is overwritten here.
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    cln_->http.cfd = sv[0];
    peer_ = sv[1];
    cln_->ws.data = (char*)malloc(SIGNAL_RBUF_SIZE + 1);
    cln_->ws_cap = SIGNAL_RBUF_SIZE;
  }

  // Appends behind what is already buffered, so a frame can be fed in pieces. The socket is not
  // read. Once the link is closed there is no buffer to write to, and open_pair() has to come
  // first.
  void feed(const std::string& bytes) {
    ASSERT_LE(cln_->ws.rlen + bytes.size(), cln_->ws_cap);
    memcpy(cln_->ws.data + cln_->ws.rlen, bytes.data(), bytes.size());
    cln_->ws.rlen += (uint32_t)bytes.size();
    signal_data_process(cln_);
  }

  // Every frame the client sent so far.
  std::vector<Frame> sent() {
    std::vector<Frame> out;
    char buf[65536];
    // Does not block, so an empty result means nothing was sent. Bytes of an unfinished frame wait
    // in pending_ for the next call.
    ssize_t n = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) pending_.append(buf, (size_t)n);
    for (;;) {
      WS_FRAME f = {};
      // Decoding unmasks the payload inside the buffer it is given. It works on a copy so that
      // pending_ keeps the raw bytes of whatever is not yet consumed.
      std::string copy = pending_;
      f.data = copy.data();
      f.rlen = (uint32_t)copy.size();
      if (ws_decode_data(&f) != 1) break;
      out.push_back({(int)f.opcode, f.mask == 1, std::string(f.data + f.header_len, f.payload_len)});
      pending_.erase(0, f.header_len + f.payload_len);
    }
    return out;
  }

  // The answer has to carry the request's id, which is 1 only as the first request on a new link.
  // The call to sent() also removes the register frame, so a test's next sent() starts with what
  // follows registration.
  void register_as(const std::string& id) {
    ASSERT_EQ(1, signal_register(cln_));
    auto frames = sent();
    ASSERT_EQ(1u, frames.size());
    feed(server_frame(1, "{\"jsonrpc\": \"2.0\", \"result\":  { \"id\": \"" + id + "\" }, \"id\": 1}"));
    ASSERT_EQ(SIGNAL_REG_DONE, cln_->reg_state);
  }

  SIGNAL_CLN* cln_ = nullptr;
  int peer_ = -1;
  std::string pending_;
};

// One URL and the parts expected from it. With ok at 0 the other fields are not compared.
struct UrlCase {
  const char* url;
  int ok;
  const char* host;
  int port;
  const char* path;
  bool tls;
};

TEST_F(SignalTest, ParseUrl) {
  // The rules behind the less plain rows: the scheme is read in any case and sets the default port
  // (80 or 443); user info ends at the last '@', so "a@b@host" gives "host"; the port stops at the
  // first non-digit, so "12ab" is 12; a query without a path is kept as it is, while nothing at
  // all becomes "/".
  const UrlCase cases[] = {
      {"wss://[::1]:9443/signal", 1, "::1", 9443, "/signal", true},
      {"ws://example", 1, "example", 80, "/", false},
      {"wss://example", 1, "example", 443, "/", true},
      {"WS://127.0.0.1:9000", 1, "127.0.0.1", 9000, "/", false},
      {"ws://user:pw@host:81?x=1", 1, "host", 81, "?x=1", false},
      {"ws://a@b@host/p/q", 1, "host", 80, "/p/q", false},
      {"ws://[::1]/p", 1, "::1", 80, "/p", false},
      {"ws://host:12ab/p", 1, "host", 12, "/p", false},
      {"http://host", 0, "", 0, "", false},
      {"", 0, "", 0, "", false},
      {"host:80", 0, "", 0, "", false},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so a port or TLS flag left by the row before cannot make this one
    // pass.
    memset(&cln_->http, 0, sizeof(cln_->http));
    EXPECT_EQ(c.ok, signal_parse_url(cln_, c.url)) << c.url;
    if (!c.ok) continue;
    EXPECT_STREQ(c.host, cln_->http.host) << c.url;
    EXPECT_EQ((uint32_t)c.port, cln_->http.port) << c.url;
    EXPECT_STREQ(c.path, cln_->http.url) << c.url;
    EXPECT_EQ(c.tls, (cln_->http.flags & HTTP_CLIENT_F_TLS) != 0) << c.url;
  }
  LogCapture log;
  EXPECT_EQ(0, signal_parse_url(cln_, "http://host"));
  EXPECT_TRUE(log.contains("signal_parse_url, invalid proto http\r\n"));
}

TEST_F(SignalTest, RegisterStoresDeviceId) {
  open_pair();
  ASSERT_EQ(1, signal_register(cln_));
  // Sending is not enough: the state stays at SENT until a result with the same id arrives.
  EXPECT_EQ(SIGNAL_REG_SENT, cln_->reg_state);
  auto frames = sent();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(WS_OP_TEXT, frames[0].opcode);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ("{\"jsonrpc\": \"2.0\", \"method\": \"register\", \"params\": {\"authorization\": \"\"}, \"id\": 1}",
            frames[0].payload);
  feed(server_frame(1, "{\"jsonrpc\": \"2.0\", \"result\":  { \"id\": \"0012D687-41C6\" }, \"id\": 1}"));
  EXPECT_EQ(SIGNAL_REG_DONE, cln_->reg_state);
  char id[128];
  EXPECT_EQ(13, signal_get_device_id(id, sizeof(id)));
  EXPECT_STREQ("0012D687-41C6", id);
  // Room for four characters and the terminator: the id is cut to fit and still ends properly.
  char small[5];
  signal_get_device_id(small, sizeof(small));
  EXPECT_STREQ("0012", small);
}

TEST_F(SignalTest, ConnectIsAcknowledgedOnlyAfterRegistration) {
  open_pair();
  const std::string connect =
      "{\"jsonrpc\": \"2.0\", \"method\": \"connect\", \"params\": { \"session\": \"S1\", \"streamid\": "
      "\"myapp/screenlive\", \"iceServers\": []}, \"id\": 7}";
  // Not registered yet, so the message gets no answer at all, not even an error. The same text is
  // fed again after registration.
  feed(server_frame(1, connect));
  EXPECT_TRUE(sent().empty());
  register_as("DEV-1");
  feed(server_frame(1, connect));
  auto frames = sent();
  // The acknowledgement, then the refusal of a stream this test cannot open.
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ("{\"jsonrpc\": \"2.0\", \"result\": { }, \"id\": 7}", frames[0].payload);
  EXPECT_NE(std::string::npos, frames[1].payload.find("\"method\": \"close\"")) << frames[1].payload;
  EXPECT_EQ(7, cln_->last_connect_id);
  // An id sent as text is read by its leading digits; the method in any case.
  feed(server_frame(1, "{\"method\": \"CONNECT\", \"params\": {}, \"id\": \"12x\"}"));
  frames = sent();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ("{\"jsonrpc\": \"2.0\", \"result\": { }, \"id\": 12}", frames[0].payload);
}

TEST_F(SignalTest, MalformedAndIncompleteMessagesAreLoggedAndDropped) {
  open_pair();
  // Registration leaves the last request id at 1. That is the second number in "id dismatch, 5 1",
  // and it lets the results with id 1 get past the id check to the session checks.
  register_as("DEV-1");
  LogCapture log;
  struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"not json", "signal_msg_handler, message parse failed\r\n"},
      {"{\"method\": \"connect\", \"id\": 3}", "signal_handle_connect, without params\r\n"},
      {"{\"method\": \"connect\", \"params\": {}}", "signal_handle_connect, without id\r\n"},
      {"{\"method\": \"close\"}", "signal_handle_close, without params\r\n"},
      {"{\"method\": \"close\", \"params\": {}}", "signal_handle_close, without session\r\n"},
      {"{\"method\": \"Close\", \"params\": {\"session\": \"abc\"}}", "signal_handle_close, invalid session abc\r\n"},
      {"{\"id\": 1}", "signal_handle_result, without result\r\n"},
      {"{\"result\": {}}", "signal_handle_result, without id\r\n"},
      {"{\"result\": {}, \"id\": 5}", "signal_handle_result, id dismatch, 5 1\r\n"},
      {"{\"result\": {\"answer\": \"v=0\"}, \"id\": 1}", "signal_handle_result, without session\r\n"},
      {"{\"result\": {\"session\": \"zz\", \"answer\": \"v=0\"}, \"id\": 1}",
       "signal_handle_result, invalid session zz\r\n"},
  };
  // The expected lines all differ, so a line logged by an earlier case cannot satisfy a later one.
  for (const auto& c : cases) {
    feed(server_frame(1, c.text));
    EXPECT_TRUE(log.contains(c.line)) << c.text;
  }
  // Trickle and unknown methods are ignored; the link stays up.
  feed(server_frame(1, "{\"method\": \"trickle\", \"params\": {\"session\": \"x\", \"candidate\": \"c\"}}"));
  EXPECT_EQ(SIGNAL_REG_DONE, cln_->reg_state);
  // Nothing goes back to the server for any of these, the malformed ones included.
  EXPECT_TRUE(sent().empty());
  EXPECT_GT(cln_->http.cfd, 0);
}

TEST_F(SignalTest, PingIsAnsweredWithPong) {
  open_pair();
  // A pong has to return the ping's payload unchanged, also when it is empty. It works before
  // registration.
  feed(server_frame(9, "abc"));
  auto frames = sent();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(WS_OP_PONG, frames[0].opcode);
  EXPECT_EQ("abc", frames[0].payload);
  feed(server_frame(9, ""));
  frames = sent();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ("", frames[0].payload);
}

TEST_F(SignalTest, FramesInOneBufferAndPartialFrames) {
  open_pair();
  LogCapture log;
  // Three frames in one buffer: a single call has to work through all of them. The pong is only
  // logged, so two answers are expected.
  std::string two = server_frame(10, "") + server_frame(9, "p1") + server_frame(9, "p2");
  feed(two);
  EXPECT_TRUE(log.contains("signal_data_process, recv pong message\r\n"));
  EXPECT_EQ(2u, sent().size());
  EXPECT_EQ(0u, cln_->ws.rlen);
  std::string f = server_frame(9, "later");
  // Three bytes are the two-byte header and the "l" of "later". The frame needs seven, so they
  // stay in the buffer until the other four arrive.
  feed(f.substr(0, 3));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(3u, cln_->ws.rlen);
  feed(f.substr(3));
  EXPECT_EQ(1u, sent().size());
  // Opcode 3 is reserved in WebSocket; it is logged and otherwise ignored.
  feed(server_frame(3, "x"));
  EXPECT_TRUE(log.contains("signal_data_process, recv unkonw message 3\r\n"));
}

// A header with the 8-byte length (claim: the length it announces).
std::string long_header(int opcode, uint64_t claim) {
  std::string f;
  f.push_back((char)(0x80 | opcode));
  f.push_back((char)127);
  // Highest byte first, as on the wire. With the two bytes before it the header is 10 bytes long.
  for (int i = 7; i >= 0; i--) f.push_back((char)((claim >> (8 * i)) & 0xFF));
  return f;
}

TEST_F(SignalTest, TheLargestFrameArrivesWholeOverTheSocket) {
  open_pair();
  register_as("DEV-1");
  // A trickle as large as the signaling server relays, then a ping: read
  // as the receive thread reads, the link stays and both are handled.
  std::string head = "{\"method\":\"trickle\",\"params\":{\"session\":\"none\",\"candidate\":\"";
  // The 3 stands for the closing "}} that is added after the filler, so the message comes to
  // exactly WS_MAXMESSAGE bytes, the largest still accepted.
  std::string json = head + std::string(WS_MAXMESSAGE - head.size() - 3, 'c') + "\"}}";
  ASSERT_EQ(json.size(), (size_t)WS_MAXMESSAGE);
  std::string bytes = long_header(1, json.size()) + json + server_frame(9, "after");
  // Written from a second thread because the message may not fit in the socket's buffers: send()
  // would then block until the client reads, and one thread doing both would hang.
  std::thread writer([&] {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(peer_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += (size_t)n;
    }
  });
  LogCapture log;
  bool pong = false;
  int broke = 0;
  // The ping lies behind the large message, so its pong shows that the message was consumed to its
  // last byte. The count bounds the loop, and broke holds the read's number from 1 up, so 0 can
  // mean that the link held.
  for (int i = 0; i < 10000 && !pong && !broke; i++) {
    if (signal_data_rx(cln_) <= 0) broke = i + 1;
    signal_data_process(cln_);
    for (auto& f : sent()) pong = pong || (f.opcode == 10 && f.payload == "after");
  }
  shutdown(peer_, SHUT_RDWR);  // a writer still blocked gives up
  // join() would wait forever on a writer blocked in send() if the loop ended early, so the
  // shutdown has to come before it.
  writer.join();
  EXPECT_EQ(0, broke) << "the link broke at read " << broke;
  EXPECT_TRUE(pong);
  EXPECT_TRUE(log.contains("signal_handle_trickle, invalid session none\r\n"));
  EXPECT_EQ(SIGNAL_REG_DONE, signal_reg_state(cln_));
}

TEST_F(SignalTest, AFrameAnnouncedOverTheLimitEndsTheLinkAtOnce) {
  // One byte over the limit, and the largest 64-bit value. For the latter, adding the 10-byte
  // header wraps round to 9, so a limit tested on the sum alone would let it through.
  for (uint64_t claim : {(uint64_t)WS_MAXMESSAGE + 1, (uint64_t)~0ull}) {
    open_pair();
    register_as("DEV-2");
    // Only the header: waiting for the rest would stall the link for good.
    feed(long_header(1, claim));
    EXPECT_EQ(0, cln_->http.cfd) << claim;
    EXPECT_EQ(SIGNAL_REG_NONE, signal_reg_state(cln_)) << claim;
    EXPECT_EQ(nullptr, cln_->ws.data) << claim;
    // The client has closed its own end only. The test's end is closed here before the next
    // open_pair() overwrites it, and -1 keeps TearDown from closing it twice.
    close(peer_);
    peer_ = -1;
    pending_.clear();
  }
}

TEST_F(SignalTest, CloseFrameForgetsTheRegistration) {
  open_pair();
  register_as("DEV-9");
  LogCapture log;
  // The ping sits in the same buffer behind the close frame. Processing has to stop at the close,
  // since the buffer is released with the link.
  feed(server_frame(8, "closing") + server_frame(9, "never"));
  EXPECT_TRUE(log.contains("signal_data_process, recv close message\r\n"));
  EXPECT_EQ(SIGNAL_REG_NONE, cln_->reg_state);
  EXPECT_EQ(0, cln_->http.cfd);
  EXPECT_EQ(nullptr, cln_->ws.data);
  // Request ids start again, so the next registration is sent with id 1 once more.
  EXPECT_EQ(0, cln_->req_id);
  char id[64];
  EXPECT_EQ(0, signal_get_device_id(id, sizeof(id)));
  EXPECT_TRUE(sent().empty());  // nothing after the close frame was handled
}

TEST_F(SignalTest, SendCloseSendsClosingWhenRegistered) {
  open_pair();
  register_as("DEV-2");
  int peer = peer_;
  signal_send_close(cln_);
  auto frames = sent();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(WS_OP_CLOSE, frames[0].opcode);
  EXPECT_EQ("closing", frames[0].payload);
  char b;
  // A return of 0 is end of stream: the client closed its socket after the close frame, not just
  // sent it.
  EXPECT_EQ(0, recv(peer, &b, 1, 0));  // the connection is closed
  EXPECT_EQ(SIGNAL_REG_NONE, cln_->reg_state);
  // Not registered: no frame, only the close of the connection.
  close(peer_);
  open_pair();
  signal_send_close(cln_);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SignalTest, InviteCarriesTheOfferAsStrictJson) {
  open_pair();
  register_as("DEV-3");
  // The quote in the session and the line ends in the offer have to be escaped, or the JSON would
  // break. The id is 2 because registration took 1.
  ASSERT_EQ(1, signal_send_invite_msg(cln_, "S\"1", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"));
  auto frames = sent();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(
      "{\"jsonrpc\": \"2.0\", \"method\": \"invite\", \"params\": {\"session\": \"S\\\"1\", \"offer\": "
      "\"v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\n\"}, \"id\": 2}",
      frames[0].payload);
}

TEST_F(SignalTest, SendOnClosedConnectionFails) {
  LogCapture log;
  char buf[WS_MAX_HEADER + 8] = {0};
  // The payload starts WS_MAX_HEADER bytes into the buffer, which leaves room in front of it for
  // the frame header.
  EXPECT_EQ(0, signal_send_frame(cln_, buf + WS_MAX_HEADER, 2, WS_OP_TEXT, "tester"));
  EXPECT_TRUE(log.contains("signal_send_msg, message send failed. slen=-1\r\n"));
  EXPECT_TRUE(log.contains("tester, send msg failed\r\n"));
  EXPECT_EQ(0, signal_register(cln_));
  // A register that could not be sent must not leave the state at SENT, where it would wait for an
  // answer that cannot come.
  EXPECT_EQ(SIGNAL_REG_NONE, cln_->reg_state);
}

// Upgrade against a scripted server.
class ConnectTest : public SignalTest {};

// The blank line ends the HTTP part; whatever a test appends after it already belongs to the
// WebSocket stream.
const char* kSwitch = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

TEST_F(ConnectTest, UpgradeRequestAndFramesBehindTheAnswer) {
  // The ping travels right behind the upgrade answer, so the client may read both at once. Its 4
  // bytes (two of header, then "hi") have to be moved to the receive buffer, still unprocessed, or
  // the first frame would be lost.
  std::string first = server_frame(9, "hi");
  FakeWsServer srv({std::string(kSwitch) + first});
  std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/signal?x=1";
  ASSERT_EQ(1, signal_connect(cln_, url.c_str()));
  auto reqs = srv.requests();
  ASSERT_EQ(1u, reqs.size());
  const std::string& r = reqs[0];
  EXPECT_EQ(0u, r.find("GET /signal?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "));
  // 19 is the length of "Sec-WebSocket-Key: ", so key points at the value itself.
  size_t key = r.find("Sec-WebSocket-Key: ") + 19;
  EXPECT_EQ(24u, r.find("\r\n", key) - key);  // 16 bytes in base64
  EXPECT_NE(std::string::npos, r.find("\r\nSec-WebSocket-Protocol: " SIGNAL_WS_PROTOCOL "\r\n"));
  EXPECT_NE(std::string::npos, r.find("\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  EXPECT_EQ(std::string::npos, r.find("Authorization"));
  EXPECT_EQ(first.size(), cln_->ws.rlen);
  EXPECT_EQ(SIGNAL_RBUF_SIZE, cln_->ws_cap);
}

TEST_F(ConnectTest, NonUpgradeAnswersFail) {
  LogCapture log;
  FakeWsServer srv({"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"});
  std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/";
  EXPECT_EQ(0, signal_connect(cln_, url.c_str()));
  EXPECT_TRUE(log.contains("signal_connect, msg_sub_type=200, ctt_type=2\r\n"));
  // A failed upgrade also closes the connection, so the caller has no link to clean up.
  EXPECT_EQ(0, cln_->http.cfd);
}

TEST_F(ConnectTest, UnauthorizedRetriesOnceWithCredentials) {
  const char* basic = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
  {
    // Trace level, so that the request lines are captured at all. The "TX >>" check proves it, and
    // without that the missing "Authorization" would show nothing.
    LogCapture log(HT_LOG_TRC);
    FakeWsServer srv({basic, kSwitch});
    std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/s";
    ASSERT_EQ(1, signal_connect(cln_, url.c_str()));
    auto reqs = srv.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_NE(std::string::npos, reqs[1].find("\r\nAuthorization: Basic Og==\r\n\r\n"));
    EXPECT_TRUE(log.contains("TX >> GET /s HTTP/1.1\r\n"));
    EXPECT_FALSE(log.contains("Authorization"));  // credentials stay out of the log
    // The next block connects with the same client object, so this link is closed first.
    signal_close_link(cln_);
  }
  {
    const char* digest =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"sig\", nonce=\"n1\", qop=\"auth\"\r\n"
        "Content-Length: 0\r\n\r\n";
    FakeWsServer srv({digest, kSwitch});
    std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/s";
    ASSERT_EQ(1, signal_connect(cln_, url.c_str()));
    auto reqs = srv.requests();
    ASSERT_EQ(2u, reqs.size());
    // The response and cnonce values are not fixed here, so only the text around them is compared.
    // nc is 1 because this is the first use of the nonce.
    EXPECT_NE(std::string::npos,
              reqs[1].find("\r\nAuthorization: Digest username=\"\", realm=\"sig\", nonce=\"n1\", uri=\"/s\", response=\""));
    EXPECT_NE(std::string::npos, reqs[1].find(", qop=\"auth\", cnonce=\""));
    EXPECT_NE(std::string::npos, reqs[1].find(", nc=00000001\r\n"));
    signal_close_link(cln_);
  }
  {
    LogCapture log;
    // A second 401 has to end the attempt. Exactly two requests show that the credentials were
    // tried once and not in a loop.
    FakeWsServer srv({basic, basic});
    std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/s";
    EXPECT_EQ(0, signal_connect(cln_, url.c_str()));
    EXPECT_EQ(2u, srv.requests().size());
    EXPECT_TRUE(log.contains("signal_connect, msg_sub_type=401"));
  }
}

TEST_F(ConnectTest, UnreachableServer) {
  LogCapture log;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname() then reports. The socket never
  // listens, and after close() a connect to that port is refused at once.
  bind(fd, (sockaddr*)&a, sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, (sockaddr*)&a, &len);
  int port = ntohs(a.sin_port);
  close(fd);  // nobody listens on it now
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(0, signal_connect(cln_, url.c_str()));
  EXPECT_TRUE(log.contains("signal_connect, connect 127.0.0.1:" + std::to_string(port) + " failed\r\n"));
}

}  // namespace

namespace {

TEST(SignalIce, ReadsTheConnectParams) {
  const std::string text = R"({"session": "S", "iceServers": [{"urls": ["stun:127.0.0.1:3478", "stun:x"]},
      {"urls": []},
      {"urls": ["turn:127.0.0.1:3478"], "username": "u", "credential": "c", "credentialType": "password"},
      {"urls": ["turn:h:1"], "username": 5, "credential": ")" + std::string(70, 'k') + R"("},
      {"urls": ["a:1"]}, {"urls": ["b:2"]}, {"urls": ["c:3"]}]})";
  cJSON* params = cJSON_Parse(text.c_str());
  ASSERT_NE(nullptr, params);
  ICE_SERVER s[5];
  // An entry gives its first URL, so "stun:x" is dropped, and the entry with no URLs is skipped
  // without using a slot. That leaves six for five places, and "c:3" is left out.
  ASSERT_EQ(5, signal_read_ice_servers(params, s, 5));
  EXPECT_STREQ("stun:127.0.0.1:3478", s[0].url);
  EXPECT_STREQ("", s[0].username);
  EXPECT_STREQ("turn:127.0.0.1:3478", s[1].url);
  EXPECT_STREQ("u", s[1].username);
  EXPECT_STREQ("c", s[1].credential);
  // A username that is not a string is read as empty; the entry itself is kept.
  EXPECT_STREQ("", s[2].username);
  EXPECT_EQ(std::string(ICE_SERVER_TEXT_MAX, 'k'), s[2].credential);  // meetpoint's limit passes whole
  EXPECT_STREQ("a:1", s[3].url);
  EXPECT_STREQ("b:2", s[4].url);
  cJSON_Delete(params);
  // A value that is not a list counts as no servers, not as a failure.
  cJSON* none = cJSON_Parse("{\"iceServers\": 3}");
  EXPECT_EQ(0, signal_read_ice_servers(none, s, 5));
  cJSON_Delete(none);
}

}  // namespace
