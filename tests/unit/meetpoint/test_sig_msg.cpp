// Message texts, escaping, identifiers, ICE server objects and the
// handshake helpers shared by both programs.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <string>
#include <vector>

#include "signaling/sig_handshake.h"
#include "signaling/sig_ice.h"
#include "signaling/sig_json.h"
#include "signaling/sig_msg.h"

namespace {

std::string text_of(SIG_TXBUF* b) { return std::string(sig_txbuf_text(b), b->len); }

struct Built {
  Built() { sig_txbuf_init(&b); }
  ~Built() { sig_txbuf_free(&b); }
  std::string str() { return text_of(&b); }
  SIG_TXBUF b;
};

ICE_SERVER ice(const char* url, const char* user = "", const char* cred = "") {
  ICE_SERVER s{};
  snprintf(s.url, sizeof(s.url), "%s", url);
  snprintf(s.username, sizeof(s.username), "%s", user);
  snprintf(s.credential, sizeof(s.credential), "%s", cred);
  return s;
}

}  // namespace

TEST(SigMsg, IdFromTickAndRandom) {
  char id[32];
  sig_make_id(id, sizeof(id), 1234567, 16838);
  EXPECT_STREQ(id, "0012D687-41C6");
  sig_make_id(id, sizeof(id), 0xFFFFFFFFu, 0x12345u);  // random taken to 16 bits
  EXPECT_STREQ(id, "FFFFFFFF-2345");
}

TEST(SigMsg, RegisterResultHasTwoBlanksAfterResult) {
  Built m;
  ASSERT_TRUE(sig_build_register_res(&m.b, "0012D687-41C6", 1));
  EXPECT_EQ(m.str(), "{\"jsonrpc\": \"2.0\", \"result\":  { \"id\": \"0012D687-41C6\" }, \"id\": 1}");
}

TEST(SigMsg, EveryTemplateFilledAsPrintfWouldForPlainTexts) {
  // Texts without quotes or backslashes come out as printf makes them.
  char want[1024];
  struct Case {
    std::string got;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Built m;
    sig_build_register_req(&m.b, 3);
    snprintf(want, sizeof(want), SIG_TPL_REGISTER_REQ, 3);
    cases.push_back({m.str(), want});
  }
  {
    Built m;
    sig_build_register_req_auth(&m.b, "tok-1", 4);
    snprintf(want, sizeof(want), SIG_TPL_REGISTER_REQ_AUTH, "tok-1", 4);
    cases.push_back({m.str(), want});
  }
  {
    Built m;
    sig_build_register_req_auth(&m.b, "", 5);  // no token: template 1
    snprintf(want, sizeof(want), SIG_TPL_REGISTER_REQ, 5);
    cases.push_back({m.str(), want});
  }
  {
    Built m;
    sig_build_connect_req(&m.b, "S", "live/screen", "{\"urls\": [\"stun:a:1\"]}", 7);
    snprintf(want, sizeof(want), SIG_TPL_CONNECT_REQ, "S", "live/screen", "{\"urls\": [\"stun:a:1\"]}", 7);
    cases.push_back({m.str(), want});
  }
  {
    Built m;
    sig_build_connect_res(&m.b, "S", "", 2);
    snprintf(want, sizeof(want), SIG_TPL_CONNECT_RES, "S", "", 2);
    cases.push_back({m.str(), want});
  }
  {
    Built m;
    sig_build_connect_ack(&m.b, 9);
    snprintf(want, sizeof(want), SIG_TPL_CONNECT_ACK, 9);
    cases.push_back({m.str(), want});
  }
  {
    Built m;
    sig_build_invite_req(&m.b, "S", "v=0", 4);
    snprintf(want, sizeof(want), SIG_TPL_INVITE_REQ, "S", "v=0", 4);
    cases.push_back({m.str(), want});
  }
  {
    Built m;
    sig_build_invite_relay(&m.b, "S", "v=0", 5);
    snprintf(want, sizeof(want), SIG_TPL_INVITE_RELAY, "S", "v=0", 5);
    cases.push_back({m.str(), want});
  }
  {
    Built m;
    sig_build_answer_relay(&m.b, "S", "v=1", 6);
    snprintf(want, sizeof(want), SIG_TPL_ANSWER_RELAY, "S", "v=1", 6);
    cases.push_back({m.str(), want});
  }
  {
    Built m;
    sig_build_trickle(&m.b, "S", "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
    snprintf(want, sizeof(want), SIG_TPL_TRICKLE, "S", "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
    cases.push_back({m.str(), want});
  }
  {
    Built m;
    sig_build_close(&m.b, "S");
    snprintf(want, sizeof(want), SIG_TPL_CLOSE, "S");
    cases.push_back({m.str(), want});
  }
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SigMsg, InsertedTextIsEscapedAndCannotAddMembers) {
  Built m;
  const char* evil = "x\", \"method\": \"close\\";
  ASSERT_TRUE(sig_build_trickle(&m.b, "S", evil));
  cJSON* root = cJSON_Parse(sig_txbuf_text(&m.b));
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(sig_json_string(root, "method"), "trickle");
  EXPECT_STREQ(sig_json_string(sig_json_object(root, "params"), "candidate"), evil);
  cJSON_Delete(root);
}

TEST(SigMsg, SdpLineEndsAreEscapedAndReadBack) {
  Built m;
  const char* sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
  ASSERT_TRUE(sig_build_invite_relay(&m.b, "S", sdp, 1));
  std::string s = m.str();
  EXPECT_NE(s.find("\"offer\": \"v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\n\" }"), std::string::npos);
  for (char c : s) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << "raw control character in " << s;
  cJSON* root = cJSON_Parse(s.c_str());
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(sig_json_string(sig_json_object(root, "params"), "offer"), sdp);
  cJSON_Delete(root);
}

TEST(SigMsg, CloseRequestAndRelayCarryAnEscapedReasonOnlyWhenGiven) {
  struct {
    const char* reason;
    std::string req;
    std::string relay;
  } cases[] = {
      {nullptr, "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": {\"session\": \"S1\"}}",
       "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": { \"session\": \"S1\" }}"},
      {"", "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": {\"session\": \"S1\"}}",
       "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": { \"session\": \"S1\" }}"},
      {"server busy: 4 viewers",
       "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": {\"session\": \"S1\", \"reason\": \"server busy: 4 viewers\"}}",
       "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": { \"session\": \"S1\", \"reason\": \"server busy: 4 viewers\" }}"},
      {"a\"b\n", "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": {\"session\": \"S1\", \"reason\": \"a\\\"b\\n\"}}",
       "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": { \"session\": \"S1\", \"reason\": \"a\\\"b\\n\" }}"},
  };
  for (auto& c : cases) {
    Built req, relay;
    ASSERT_TRUE(sig_build_close_req(&req.b, "S1", c.reason));
    ASSERT_TRUE(sig_build_close_relay(&relay.b, "S1", c.reason));
    EXPECT_EQ(req.str(), c.req);
    EXPECT_EQ(relay.str(), c.relay);
  }
}

TEST(SigMsg, ConnectRequestCarriesAuthorizationOnlyWhenGiven) {
  Built plain, with;
  ASSERT_TRUE(sig_build_connect_req_auth(&plain.b, "S", "app/x", "", "", 3));
  Built legacy;
  ASSERT_TRUE(sig_build_connect_req(&legacy.b, "S", "app/x", "", 3));
  EXPECT_EQ(plain.str(), legacy.str());
  ASSERT_TRUE(sig_build_connect_req_auth(&with.b, "S", "app/x", "{\"urls\": [\"stun:h:1\"]}", "t\"k", 3));
  EXPECT_EQ(with.str(),
            "{\"jsonrpc\": \"2.0\", \"method\": \"connect\", \"params\": { \"session\": \"S\", \"streamid\": \"app/x\", "
            "\"iceServers\": [{\"urls\": [\"stun:h:1\"]}], \"authorization\": \"t\\\"k\"}, \"id\": 3}");
}

TEST(SigMsg, EscapeTable) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""}, {"abc", "abc"}, {"\"", "\\\""}, {"\\", "\\\\"}, {"a\"b\\c", "a\\\"b\\\\c"}, {"\r\n\t", "\\r\\n\\t"},
      {"\b\f", "\\b\\f"}, {"\x01\x1f", "\\u0001\\u001f"}, {"\x7f\xc3\xa9", "\x7f\xc3\xa9"},
  };
  for (auto& c : cases) {
    char out[32];
    EXPECT_EQ(sig_escape(c.in, out, sizeof(out)), static_cast<int>(strlen(c.out))) << c.in;
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(sig_escaped_len(c.in), strlen(c.out));
  }
  char small[3];
  EXPECT_EQ(sig_escape("\"\"", small, sizeof(small)), -1);
}

TEST(SigMsg, LongMessageIsSentWholeNotCut) {
  std::string sdp;
  while (sdp.size() < 200000) sdp += "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host \"q\"\r\n";
  Built m;
  ASSERT_TRUE(sig_build_invite_relay(&m.b, "S", sdp.c_str(), 1));
  cJSON* root = cJSON_Parse(sig_txbuf_text(&m.b));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(std::string(sig_json_string(sig_json_object(root, "params"), "offer")), sdp);
  cJSON_Delete(root);
}

TEST(SigMsg, LimitFailsInsteadOfCutting) {
  Built m;
  m.b.limit = 64;
  EXPECT_FALSE(sig_build_trickle(&m.b, "S", std::string(100, 'c').c_str()));
  EXPECT_TRUE(m.b.failed);
}

TEST(SigMsg, FormatRejectsMismatchedArguments) {
  Built m;
  SIG_ARG a[] = {sig_arg_esc("x")};
  EXPECT_FALSE(sig_txbuf_format(&m.b, "%d", a, 1));
  Built n;
  EXPECT_FALSE(sig_txbuf_format(&n.b, "%s %s", a, 1));
  Built p;
  EXPECT_TRUE(sig_txbuf_format(&p.b, "100%% %s", a, 1));
  EXPECT_EQ(p.str(), "100% x");
}

TEST(SigIce, ObjectsInOrderSeparatedByOneComma) {
  ICE_SERVER servers[] = {ice("stun:10.0.0.1:3478"), ice("turn:10.0.0.5:3478", "us\"er", "pw")};
  Built m;
  ASSERT_TRUE(sig_build_ice_list(&m.b, servers, 2));
  EXPECT_EQ(m.str(),
            "{\"urls\": [\"stun:10.0.0.1:3478\"]},"
            "{\"urls\": [\"turn:10.0.0.5:3478\"],\"username\": \"us\\\"er\",\"credential\": \"pw\","
            "\"credentialType\": \"password\"}");
  Built none;
  ASSERT_TRUE(sig_build_ice_list(&none.b, servers, 0));
  EXPECT_EQ(none.str(), "");
}

TEST(SigJson, IdFromNumberOrLeadingDigits) {
  struct {
    const char* json;
    int ok;
    int id;
  } cases[] = {
      {"{\"id\": 7}", 1, 7},         {"{\"id\": \"12abc\"}", 1, 12}, {"{\"id\": \"abc\"}", 1, 0},
      {"{\"id\": 1e12}", 1, 2147483647}, {"{\"id\": null}", 0, 0},       {"{\"id\": {}}", 0, 0},
      {"{}", 0, 0},                  {"[1]", 0, 0},
  };
  for (auto& c : cases) {
    cJSON* root = cJSON_Parse(c.json);
    int id = 0;
    EXPECT_EQ(sig_json_id(root, "id", &id), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.json;
    }
    cJSON_Delete(root);
  }
}

TEST(SigJson, MethodComparedWithoutCase) {
  EXPECT_TRUE(sig_method_is("CLOSE", "close"));
  EXPECT_TRUE(sig_method_is("Trickle", "trickle"));
  EXPECT_FALSE(sig_method_is("closed", "close"));
}

TEST(SigHandshake, AcceptKeyOfTheRfcExample) {
  char out[64];
  EXPECT_EQ(sig_ws_accept_key("dGhlIHNhbXBsZSBub25jZQ==", out, sizeof(out)), 28);
  EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(SigHandshake, UpgradeAnswerWithAndWithoutProtocol) {
  char out[1024];
  ASSERT_GT(sig_ws_build_upgrade_answer(out, sizeof(out), "K=", nullptr), 0);
  EXPECT_STREQ(out,
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: K=\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_GT(sig_ws_build_upgrade_answer(out, sizeof(out), "K=", "p1"), 0);
  EXPECT_NE(strstr(out, "Sec-WebSocket-Accept: K=\r\nSec-WebSocket-Protocol: p1\r\nSec-WebSocket-Version: 13\r\n"),
            nullptr);
  EXPECT_EQ(sig_ws_build_upgrade_answer(out, 20, "K=", nullptr), static_cast<int>(strlen(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: K=\r\nSec-WebSocket-Version: 13\r\n\r\n")));  // the length needed
}

TEST(SigHandshake, Refusals) {
  char out[128];
  ASSERT_GT(sig_make_refusal(out, sizeof(out), 480, "Temporary unavailable"), 0);
  EXPECT_STREQ(out, "HTTP/1.1 480 Temporary unavailable\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_GT(sig_make_refusal(out, sizeof(out), 426, "Upgrade Required"), 0);
  EXPECT_STREQ(out, "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n\r\n");
}
