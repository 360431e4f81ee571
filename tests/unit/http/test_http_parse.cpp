// Message parser: first line, header lines, content information, body and
// Digest credentials.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/http_msg.h"
#include "http/http_parse.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "tests/unit/common/test_util.h"

namespace {

// Feeds literal message texts to the HTTP parser and checks the return value, the fields of the
// message and the log lines. The message and header-line pools are set up once for the suite, so
// the tests share them. Helper parse() copies a text into a pooled message, runs part 1 on it and
// records the message in msgs_, from which TearDown() gives it back. A test that needs more
// messages than the pool of eight holds calls TearDown() itself between cases, and the exhaustion
// tests count the pools to prove that nothing stays behind.
class HttpParse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hdrv_buf_init(64);
    http_msg_buf_init(8);
  }
  // Also called from inside tests. Clearing the list keeps the framework's own call at the end
  // from freeing the same messages twice.
  void TearDown() override {
    for (HTTPMSG* m : msgs_) http_free_msg(m);
    msgs_.clear();
  }
  // Copies text into a pooled message and runs part 1 on it.
  HTTPMSG* parse(const std::string& text, int* result) {
    // One byte more than the text, for the terminating NUL. The length given to the parser leaves
    // that byte out.
    HTTPMSG* msg = http_get_msg_buf(int(text.size()) + 1);
    EXPECT_NE(msg, nullptr);
    memcpy(msg->msg_buf, text.data(), text.size());
    msg->msg_buf[text.size()] = '\0';
    *result = http_msg_parse_part1(msg->msg_buf, int(text.size()), msg);
    // Recorded even when the parse failed, so the message and the header lines already attached to
    // it go back to their pools.
    msgs_.push_back(msg);
    return msg;
  }
  // Part 1 returns the number of bytes it used, blank line included. Comparing that with the whole
  // size means this helper fits only texts without a body.
  HTTPMSG* parse_ok(const std::string& text) {
    int result = 0;
    HTTPMSG* msg = parse(text, &result);
    EXPECT_EQ(result, int(text.size())) << text;
    return msg;
  }
  std::vector<HTTPMSG*> msgs_;
};

TEST_F(HttpParse, RequestLine) {
  HTTPMSG* msg = parse_ok("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(msg->msg_type, HTTP_MSG_REQUEST);
  EXPECT_EQ(msg->msg_sub_type, uint32_t(HTTP_MT_GET));
  EXPECT_STREQ(msg->first_line, "GET");
  // The first line is split once, after its first word; target and version stay together in
  // value_string.
  EXPECT_EQ(std::string(msg->value_string), "/index.html HTTP/1.1");
  ASSERT_NE(http_get_headline(msg, "host"), nullptr);
  EXPECT_STREQ(http_get_headline(msg, "HOST")->value_string, "a");
}

TEST_F(HttpParse, MethodCodes) {
  struct Case {
    const char* method;
    uint32_t code;
  } cases[] = {{"GET", 1},    {"get", 1},      {"POST", 6},      {"HEAD", 2},        {"M-POST", 3},
               {"M-SEARCH", 4}, {"NOTIFY", 5}, {"SUBSCRIBE", 7}, {"UNSUBSCRIBE", 8}, {"PATCH", 11},
               {"OPTIONS", 12}, {"TRACE", 0}};
  // Twelve cases against a pool of eight messages, so each turn must return its message before the
  // next one. TRACE has no code of its own: it yields 0 but still counts as a request.
  for (const auto& c : cases) {
    HTTPMSG* msg = parse_ok(std::string(c.method) + " / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(msg->msg_type, HTTP_MSG_REQUEST) << c.method;
    EXPECT_EQ(msg->msg_sub_type, c.code) << c.method;
    TearDown();
  }
}

TEST_F(HttpParse, StatusLine) {
  HTTPMSG* msg = parse_ok("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(msg->msg_type, HTTP_MSG_RESPONSE);
  EXPECT_EQ(msg->msg_sub_type, 200u);
  EXPECT_EQ(std::string(msg->value_string), "200 OK");

  int result = 0;
  // A status that is not a number fails the parse, and the message type stays at HTTP_MSG_NONE.
  msg = parse("HTTP/1.1 2x0 OK\r\n\r\n", &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(msg->msg_type, HTTP_MSG_NONE);
  msg = parse("HTTP/1.0\r\n\r\n", &result);
  EXPECT_EQ(result, -1);
}

TEST_F(HttpParse, ContentInformation) {
  HTTPMSG* msg = parse_ok("POST /x HTTP/1.1\r\ncontent-length: 5\r\n\r\n");
  EXPECT_EQ(msg->ctt_len, 5u);

  struct Case {
    const char* value;
    uint32_t code;
  } cases[] = {
      {"application/json; charset=utf-8", CTT_JSON},
      {"application/sdp", CTT_SDP},
      {"TEXT/PLAIN", CTT_TXT},
      {"text/html", CTT_HTM},
      {"application/soap+xml", CTT_XML},
      {"text/xml", CTT_XML},
      {"application/xml", CTT_XML},
      {"application/octet-stream", CTT_BIN},
      {"image/jpeg", CTT_JPG},
      {"application/x-rtsp-tunnelled", CTT_RTSP_TUNNELLED},
      {"video/x-flv", CTT_FLV},
      {"video/mp4", CTT_NULL},
  };
  // Parameters after the type and the case of its letters do not matter, and a type without a code
  // gives CTT_NULL. The first TearDown() also frees the message parsed above, so msg must be
  // assigned anew before it is read.
  for (const auto& c : cases) {
    msg = parse_ok(std::string("POST /x HTTP/1.1\r\nContent-Type: ") + c.value + "\r\n\r\n");
    EXPECT_EQ(msg->ctt_type, c.code) << c.value;
    TearDown();
  }

  msg = parse_ok("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=--myboundary\r\n\r\n");
  EXPECT_EQ(msg->ctt_type, uint32_t(CTT_MULTIPART));
  // The leading dashes of the parameter are dropped: "--myboundary" is stored as "myboundary".
  EXPECT_STREQ(msg->boundary, "myboundary");

  msg = parse_ok("GET / HTTP/1.1\r\nConnection: Keep-Alive, x\r\n\r\n");
  // Keep-alive is recognised without regard to case and next to other list entries.
  EXPECT_EQ(msg->keep_alive, 1);
  msg = parse_ok("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(msg->keep_alive, 0);
}

TEST_F(HttpParse, CommaContinuesHeaderLine) {
  HTTPMSG* msg = parse_ok("GET / HTTP/1.1\r\nAccept: a,\r\n b\r\nHost: h\r\n\r\n");
  HDRV* line = http_get_headline(msg, "Accept");
  ASSERT_NE(line, nullptr);
  // CR and LF of the broken line each become a blank and the blank before b stays, which makes
  // three between the comma and b.
  EXPECT_STREQ(line->value_string, "a,   b");
  EXPECT_STREQ(http_get_headline(msg, "Host")->value_string, "h");
}

TEST_F(HttpParse, LfOnlyLineEndsGiveSameHeaders) {
  HTTPMSG* crlf = parse_ok("GET / HTTP/1.1\r\nHost: h\r\nX-A: 1 \r\n\r\n");
  HTTPMSG* lf = parse_ok("GET / HTTP/1.1\nHost: h\nX-A: 1 \n\n");
  for (HTTPMSG* msg : {crlf, lf}) {
    EXPECT_EQ(pps_node_count(&msg->hdr_ctx), 2u);
    EXPECT_STREQ(http_get_headline(msg, "Host")->value_string, "h");
    EXPECT_STREQ(http_get_headline(msg, "X-A")->value_string, "1 ");  // trailing blanks stay
  }
  // A request without header lines ends after two bare line feeds.
  HTTPMSG* bare = parse_ok("GET / HTTP/1.0\n\n");
  EXPECT_EQ(bare->msg_sub_type, uint32_t(HTTP_MT_GET));
}

TEST_F(HttpParse, LongHeaderNameIsCut) {
  std::string name(40, 'N');
  HTTPMSG* msg = parse_ok("GET / HTTP/1.1\r\n" + name + ": v\r\n\r\n");
  // Takes the first header line directly from the list, because the stored name differs from the
  // one sent. The lookup that was started has to be ended as well.
  auto* line = static_cast<HDRV*>(pps_lookup_start(&msg->hdr_ctx));
  pps_lookup_end(&msg->hdr_ctx);
  ASSERT_NE(line, nullptr);
  // Of 40 characters the first 31 are kept; the line itself is not refused.
  EXPECT_EQ(std::string(line->header), std::string(31, 'N'));
}

TEST_F(HttpParse, MalformedInputFails) {
  LogCapture log(HT_LOG_ERR);
  const char* cases[] = {
      "GET / HTTP/1.1\r\nNoColonHere\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h",   // no line end
      "GET / HTTP/1.1",              // first line without end
      "\r\n\r\n",                    // empty first word
      "GET / HTTP/1.1\r\n: v\r\n\r\n",
  };
  // Five cases fit into the pool of eight, so the messages can wait for the final TearDown().
  for (const char* text : cases) {
    int result = 0;
    parse(text, &result);
    EXPECT_EQ(result, -1) << text;
  }
  EXPECT_TRUE(log.contains("[ERROR] http_line_parse, format error!!!\r\n"));
  EXPECT_TRUE(log.contains("http_line_parse, get sip line error!!!"));
}

TEST_F(HttpParse, HdrvExhaustionFailsWithoutLeak) {
  LogCapture log(HT_LOG_ERR);
  uint32_t before = pps_node_count(hdrv_buf_pool());
  // Empties the pool down to one entry. Header line A then takes the last one and B finds none, so
  // the parse fails with one line already attached.
  std::vector<HDRV*> taken;
  while (pps_node_count(hdrv_buf_pool()) > 1) taken.push_back(hdrv_buf_get_idle());
  int result = 0;
  parse("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", &result);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(log.contains("http_line_parse, hdrv_buf_get_idle return NULL!!!\r\n"));
  // The message must be freed before counting, since it still holds the entry used for A. Only
  // then can the pool reach its former size.
  TearDown();
  for (HDRV* h : taken) pps_fl_push(hdrv_buf_pool(), h);
  EXPECT_EQ(pps_node_count(hdrv_buf_pool()), before);
}

TEST_F(HttpParse, BodyPart) {
  LogCapture log(HT_LOG_ERR);
  std::string text = "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"a\":1}";
  HTTPMSG* msg = http_get_msg_buf(int(text.size()) + 1);
  // Recorded before the parse, so a failing ASSERT below still returns the message.
  msgs_.push_back(msg);
  memcpy(msg->msg_buf, text.c_str(), text.size() + 1);
  int hdr = http_msg_parse_part1(msg->msg_buf, int(text.size()), msg);
  ASSERT_GT(hdr, 0);
  char* body = msg->msg_buf + hdr;
  // The text {"a":1} has 7 characters while the header announced 9. The NUL copied along with the
  // text is what ends it.
  EXPECT_EQ(http_msg_parse_part2(body, 9, msg), 7);  // textual: length up to the NUL
  EXPECT_TRUE(log.contains("http_msg_parse_part2, text len[7] != ctx len[9]!!!"));
  // The content pointer leads into the message buffer; the body is not copied.
  EXPECT_EQ(http_get_ctt(msg), body);

  HTTPMSG* bin = parse_ok("POST / HTTP/1.1\r\nContent-Type: image/jpeg\r\n\r\n");
  // The zero in second place would cut a textual body to length 1; for image/jpeg all 4 bytes
  // count.
  char data[4] = {1, 0, 2, 3};
  EXPECT_EQ(http_msg_parse_part2(data, 4, bin), 4);
}

TEST_F(HttpParse, MessageStart) {
  struct Case {
    const char* text;
    int start;
  } cases[] = {{"GET / HTTP/1.1", 1}, {"POST /", 1},     {"HEAD", 1},       {"M-POST", 1},  {"M-SEARCH", 1},
               {"NOTIFY", 1},         {"SUBSCRIBE", 1},  {"UNSUBSCRIBE", 1}, {"DELETE /api", 1}, {"PUT /", 1},
               {"HTTP/1.1 200", 1},
               {"HTTP/1.0 200", 1},   {"get / HTTP/1.1", 0}, {"OPTIONS /", 1}, {"PATCH /", 1},
               {"TRACE /", 0}, {"HTTP/2 200", 0}, {"", 0},
               {"\x16\x03\x01", 0}};
  // Only the beginning is judged, so "HEAD" alone is enough. The check is stricter than the
  // parser: "get" and TRACE are refused here although part 1 accepts both as requests.
  for (const auto& c : cases) EXPECT_EQ(http_is_msg_start(c.text), c.start) << c.text;
  EXPECT_EQ(http_is_msg_start(nullptr), 0);
}

TEST_F(HttpParse, AuthenticateHeadlines) {
  HTTPMSG* msg = parse_ok(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"a\"\r\nServer: s\r\n"
      "www-authenticate: Digest realm=\"b\"\r\n\r\n");
  HDRV* first = http_get_headline(msg, "WWW-Authenticate");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first->value_string), "Basic realm=\"a\"");
  // The search goes on behind the given line, skips Server and ignores the case of the name.
  HDRV* second = http_get_next_auth_headline(msg, first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second->value_string), "Digest realm=\"b\"");
  EXPECT_EQ(http_get_next_auth_headline(msg, second), nullptr);
}

TEST_F(HttpParse, DigestInfo) {
  // Left without a line end so that each variant can append further parameters.
  const std::string base =
      "GET /x HTTP/1.1\r\nAuthorization: Digest username=\"admin\", realm=\"velocast\", nonce=\"abc\", "
      "uri=\"/x\", response=\"0123\", algorithm=MD5";
  DIGEST_INFO info{};
  HTTPMSG* msg = parse_ok(base + ", qop=auth, nc=0000000a, cnonce=\"cn\"\r\n\r\n");
  ASSERT_EQ(http_get_digest_info(msg, &info), 1);
  EXPECT_STREQ(info.auth_name, "admin");
  EXPECT_STREQ(info.auth_realm, "velocast");
  EXPECT_STREQ(info.auth_nonce, "abc");
  EXPECT_STREQ(info.auth_uri, "/x");
  EXPECT_STREQ(info.auth_response, "0123");
  EXPECT_STREQ(info.auth_algorithm, "MD5");
  EXPECT_STREQ(info.auth_qop, "auth");
  EXPECT_STREQ(info.auth_cnonce, "cn");
  EXPECT_STREQ(info.auth_ncstr, "0000000a");
  // The count is read as hexadecimal: 0000000a gives 10. The g in the next message is no hex digit
  // and makes the whole call fail.
  EXPECT_EQ(info.auth_nc, 10u);

  msg = parse_ok(base + ", qop=auth, nc=0000000g, cnonce=\"cn\"\r\n\r\n");
  EXPECT_EQ(http_get_digest_info(msg, &info), 0);

  msg = parse_ok(base + "\r\n\r\n");
  ASSERT_EQ(http_get_digest_info(msg, &info), 1);
  // The first call stored "auth" and "cn" in this same structure, so empty strings here show that
  // old values do not survive.
  EXPECT_STREQ(info.auth_qop, "");
  EXPECT_STREQ(info.auth_cnonce, "");
  EXPECT_EQ(info.auth_nc, 0u);

  // Refused are another scheme, Digest credentials without a response, and a message with no
  // Authorization line.
  const char* refused[] = {
      "GET / HTTP/1.1\r\nAuthorization: Basic YWJj\r\n\r\n",
      "GET / HTTP/1.1\r\nAuthorization: Digest username=\"a\", realm=\"r\", nonce=\"n\", uri=\"/\"\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
  };
  for (const char* text : refused) EXPECT_EQ(http_get_digest_info(parse_ok(text), &info), 0) << text;
}

TEST_F(HttpParse, MessagePoolExhaustion) {
  LogCapture log(HT_LOG_ERR);
  // Takes messages until the pool returns null, which also writes the log line checked below.
  std::vector<HTTPMSG*> taken;
  while (HTTPMSG* m = http_get_msg_buf(16)) taken.push_back(m);
  EXPECT_TRUE(log.contains("http_get_msg_buf, pop null!!!"));
  for (HTTPMSG* m : taken) http_free_msg(m);
  // Must match the number given to http_msg_buf_init(); a message lost by an earlier test would
  // show here too.
  EXPECT_EQ(pps_node_count(http_msg_buf_pool()), 8u);
}

}  // namespace
