#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/text_util.h"

namespace {

// ---- base64 ----

std::string encode(const std::string& in) {
  char out[256];
  int n = base64_encode(reinterpret_cast<const uint8_t*>(in.data()), int(in.size()), out, sizeof(out));
  return n > 0 ? std::string(out, size_t(n)) : std::string();
}

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"abc", "YWJj"},          {"ab", "YWI="},         {"a", "YQ=="},
      {"foobar", "Zm9vYmFy"},   {"fooba", "Zm9vYmE="},  {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, encode(c.in)) << c.out;
}

TEST(Base64, EncodeNeedsRoomForTextAndTerminator) {
  char out[8];
  memset(out, 'x', sizeof(out));
  const uint8_t abcd[] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(0, base64_encode(abcd, 4, out, 8));  // needs 8 + 1
  EXPECT_EQ('x', out[0]);                        // nothing written
  EXPECT_EQ(0, base64_encode(abcd, 3, out, 4));
  EXPECT_EQ(4, base64_encode(abcd, 3, out, 5));
  EXPECT_STREQ("YWJj", out);
  EXPECT_EQ(0, base64_encode(abcd, 0, out, 1));
  EXPECT_STREQ("", out);
}

TEST(Base64, DecodesSkippingForeignCharacters) {
  struct Case {
    const char* in;
    int len;  // -1: strlen
    int out_size;
    int result;
    const char* bytes;
  } cases[] = {
      {"YWJj", -1, 16, 3, "abc"},
      {"YW\r\nJj", -1, 16, 3, "abc"},
      {" Y W J j \t", -1, 16, 3, "abc"},
      {"YWI=", -1, 16, 2, "ab"},
      {"YQ==", -1, 16, 1, "a"},
      {"YWI", -1, 16, 2, "ab"},             // partial group: its complete bytes
      {"YQ==YWJj", -1, 16, 4, "aabc"},      // "=" ends a group, decoding goes on
      {"Zm9v\xc3\xa9YmFy", -1, 16, 6, "foobar"},  // bytes of 128 and more skipped
      {"YWJjZGVm", 4, 16, 3, "abc"},        // stops at the length
      {"YWJj\0ZGVm", 9, 16, 3, "abc"},      // stops at NUL
      {"YWJj", -1, 2, -1, ""},              // output too small
      {"YWJj", -1, 3, 3, "abc"},            // exactly full
      {"YWJj\r\n", -1, 3, 3, "abc"},        // only skipped characters remain
      {"YWJjYQ==", -1, 3, -1, ""},
      {"", -1, 0, 0, ""},
      {"Y", -1, 16, 0, ""},
  };
  for (const Case& c : cases) {
    uint8_t out[16] = {};
    int len = c.len < 0 ? int(strlen(c.in)) : c.len;
    int r = base64_decode(c.in, len, out, c.out_size);
    EXPECT_EQ(c.result, r) << c.in;
    if (r > 0) { EXPECT_EQ(std::string(c.bytes), std::string(reinterpret_cast<char*>(out), size_t(r))) << c.in; }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  uint8_t data[64];
  for (int i = 0; i < 64; i++) data[i] = uint8_t(i * 37 + 11);
  for (int len = 1; len <= 64; len++) {
    char text[100];
    int n = base64_encode(data, len, text, sizeof(text));
    ASSERT_EQ(4 * ((len + 2) / 3), n);
    uint8_t back[64];
    ASSERT_EQ(len, base64_decode(text, n, back, len));
    EXPECT_EQ(0, memcmp(data, back, size_t(len)));
  }
}

// ---- url_decode ----

TEST(UrlDecode, PlusPercentAndPlainCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b", "a b"},        {"%41%62c", "Abc"}, {"%4a%4A", "JJ"}, {"100%", "100%"},
      {"%4", "%4"},          // fewer than three characters remain
      {"%4G!", "\x04G!"},    // one hex digit
      {"%zz", "%zz"},        {"p%40ss", "p@ss"}, {"", ""},
  };
  for (const Case& c : cases) {
    char out[32];
    memset(out, 'x', sizeof(out));
    int n = url_decode(out, c.in, int(strlen(c.in)));
    EXPECT_EQ(int(strlen(c.out)), n) << c.in;
    EXPECT_STREQ(c.out, out) << c.in;
  }
}

TEST(UrlDecode, StopsAtTheLength) {
  char out[8];
  EXPECT_EQ(2, url_decode(out, "ab%41", 2));
  EXPECT_STREQ("ab", out);
  EXPECT_EQ(3, url_decode(out, "%41%42", 5));  // "%4" at the end is copied
  EXPECT_STREQ("A%4", out);
}

// ---- url_split ----

struct Split {
  char scheme[12], user[64], pass[64], host[64];
  int port;
};

Split split(const char* url) {
  Split s;
  memset(&s, 'x', sizeof(s));
  url_split(url, s.scheme, sizeof(s.scheme), s.user, sizeof(s.user), s.pass, sizeof(s.pass), s.host, sizeof(s.host),
            &s.port);
  return s;
}

TEST(UrlSplit, Table) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* user;
    const char* pass;
    const char* host;
    int port;
  } cases[] = {
      {"rtsp://admin:p%40ss@192.168.1.10:554/live/ch1", "rtsp", "admin", "p@ss", "192.168.1.10", 554},
      {"rtsp://[fe80::1]:8554/x", "rtsp", "", "", "fe80::1", 8554},
      {"rtsp://u:p@[::1]/x", "rtsp", "u", "p", "::1", -1},
      {"http://example.com/index.html", "http", "", "", "example.com", -1},
      {"http://example.com?q=1", "http", "", "", "example.com", -1},
      {"srt://127.0.0.1:9000?mode=caller", "srt", "", "", "127.0.0.1", 9000},
      {"turn:user:secret@turn.example.org:3478", "turn", "user", "secret", "turn.example.org", 3478},
      {"stun:stun.example.org", "stun", "", "", "stun.example.org", -1},
      {"rtsp://a@b:pw@host:1/", "rtsp", "a@b", "pw", "host", 1},  // the last at sign ends the credentials
      {"rtsp://us%3Aer:a+b@host", "rtsp", "us:er", "a b", "host", -1},
      {"rtsp://user@host", "rtsp", "user", "", "host", -1},
      {"rtsp://host:", "rtsp", "", "", "host", -1},
      {"rtsp://host:99999", "rtsp", "", "", "host", -1},  // not a port
      {"rtsp://host:12ab", "rtsp", "", "", "host", -1},
      {"rtsp://[::1", "rtsp", "", "", "::1", -1},         // unclosed bracket
      {"rtsp:///path", "rtsp", "", "", "", -1},
      {"verylongschemename://h", "verylongsch", "", "", "h", -1},
      {"no-colon-here", "", "", "", "", -1},
      {"", "", "", "", "", -1},
  };
  for (const Case& c : cases) {
    Split s = split(c.url);
    EXPECT_STREQ(c.scheme, s.scheme) << c.url;
    EXPECT_STREQ(c.user, s.user) << c.url;
    EXPECT_STREQ(c.pass, s.pass) << c.url;
    EXPECT_STREQ(c.host, s.host) << c.url;
    EXPECT_EQ(c.port, s.port) << c.url;
  }
}

TEST(UrlSplit, CutsLongFieldsAndSkipsNullOutputs) {
  std::string long_host(200, 'h');
  std::string url = "http://" + std::string(100, 'u') + ":" + std::string(100, 'p') + "@" + long_host + ":80/";
  Split s = split(url.c_str());
  EXPECT_EQ(std::string(63, 'u'), s.user);
  EXPECT_EQ(std::string(63, 'p'), s.pass);
  EXPECT_EQ(std::string(63, 'h'), s.host);
  EXPECT_EQ(80, s.port);

  char host[64];
  int port = 0;
  url_split("rtsp://u:p@h:5/", nullptr, 0, nullptr, 0, nullptr, 0, host, sizeof(host), &port);
  EXPECT_STREQ("h", host);
  EXPECT_EQ(5, port);
  url_split(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, host, sizeof(host), &port);
  EXPECT_STREQ("", host);
  EXPECT_EQ(-1, port);
}

// ---- get_param_value ----

TEST(ParamValue, Table) {
  const char* digest =
      "username=\"admin\", realm=\"Velocast\", nonce=\"abc,def\", uri=\"/a?b=c\", "
      "qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae4\", opaque=\"\"";
  const char* digest_unquoted = "realm=Velocast ,nonce=xyz";
  const char* transport = "RTP/AVP;unicast;client_port=5000-5001;mode=\"PLAY\"";
  const char* query = "a=1&flag&b=two%20words&c=";
  struct Case {
    const char* text;
    const char* name;
    int found;
    const char* value;
  } cases[] = {
      {digest, "realm", 1, "Velocast"},
      {digest, "nonce", 1, "abc,def"},
      {digest, "uri", 1, "/a?b=c"},
      {digest, "qop", 1, "auth"},
      {digest, "nc", 1, "00000001"},
      {digest, "opaque", 1, ""},
      {digest, "Realm", 0, ""},  // case-sensitive
      {digest, "algorithm", 0, ""},
      {digest_unquoted, "realm", 1, "Velocast"},  // blanks before the separator are not value
      {digest_unquoted, "nonce", 1, "xyz"},
      {transport, "unicast", 1, ""},  // present without a value
      {transport, "client_port", 1, "5000-5001"},
      {transport, "mode", 1, "PLAY"},
      {transport, "RTP", 0, ""},  // "RTP" is followed by "/"
      {query, "b", 1, "two%20words"},
      {query, "flag", 1, ""},
      {query, "c", 1, ""},
      {query, "d", 0, ""},
      {"flag&b=2", "b", 1, "2"},      // "&" ends a name without a value
      {"a&&b", "b", 1, ""},
      {"  a = \"x y\" ; b=2", "b", 1, "2"},
      {"a=1,,b=2", "b", 1, "2"},      // empty items are skipped
      {"a=\"open, b=2", "b", 0, ""},  // unclosed quote ends the search
      {"a=\"q\" x, b=2", "b", 0, ""}, // only a separator may follow a quoted value
      {"b=\"open", "b", 0, ""},
      {"b x", "b", 0, ""},
      {"b", "b", 1, ""},
      {"[b]=v", "b", 1, "v"},
      {"", "b", 0, ""},
      {"x=1", "", 0, ""},
  };
  for (const Case& c : cases) {
    char out[64];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(c.found, get_param_value(c.text, int(strlen(c.text)), c.name, out, sizeof(out))) << c.text << " / "
                                                                                                 << c.name;
    EXPECT_STREQ(c.value, out) << c.text << " / " << c.name;
  }
}

TEST(ParamValue, CutsTheValueAndRespectsTheLength) {
  char out[4];
  EXPECT_EQ(1, get_param_value("nonce=\"0123456789\"", 18, "nonce", out, sizeof(out)));
  EXPECT_STREQ("012", out);
  char big[16];
  EXPECT_EQ(1, get_param_value("a=1234;b=5", 5, "a", big, sizeof(big)));
  EXPECT_STREQ("123", big);
  EXPECT_EQ(0, get_param_value("a=1;b=5", 4, "b", big, sizeof(big)));
  EXPECT_EQ(1, get_param_value("a=1\0b=5", 7, "a", big, sizeof(big)));
  EXPECT_EQ(0, get_param_value("a=1\0b=5", 7, "b", big, sizeof(big)));  // NUL ends the text
}

// ---- word rule ----

TEST(Word, SplitsALineIntoWords) {
  const char* line = "GET  rtsp://host [::1]:554/a?x=1 RTSP/1.0\r\n";
  // "/" is not a delimiter, so "//host" and "554/a" stay whole.
  int pos = 0;
  char word[64];
  std::string got;
  int len = int(strlen(line));
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(1, get_word(line, len, &pos, word, sizeof(word)));
    if (word[0] == '\0') break;
    got += std::string("<") + word + ">";
  }
  EXPECT_EQ("<GET><rtsp><:><//host><::1><:><554/a><?><x><=><1><RTSP/1.0><\r><\n>", got);
  EXPECT_EQ(len, pos);
}

TEST(Word, DelimitersAndLimits) {
  const char delimiters[] = " \t\r\n,:{}()'\"?<>=;";
  for (const char* d = delimiters; *d; d++) EXPECT_TRUE(is_word_delimiter(*d)) << int(*d);
  EXPECT_TRUE(is_word_delimiter('\0'));
  for (char c : std::string("aZ09/.-_&[]@%+*!#"))
    EXPECT_FALSE(is_word_delimiter(c)) << c;

  char word[8];
  int pos = 0;
  EXPECT_EQ(0, get_word("abcdefgh;", 9, &pos, word, sizeof(word)));  // 8 characters into 8: not taken
  EXPECT_STREQ("abcdefg", word);
  EXPECT_EQ(8, pos);
  pos = 0;
  EXPECT_EQ(1, get_word("abcdefg;", 8, &pos, word, sizeof(word)));
  EXPECT_STREQ("abcdefg", word);

  pos = 0;
  EXPECT_EQ(0, get_word("[fe80::1%eth0] x", 16, &pos, word, sizeof(word)));  // bracketed words count too
  char wide[64];
  pos = 0;
  EXPECT_EQ(1, get_word("[fe80::1%eth0] x", 16, &pos, wide, sizeof(wide)));
  EXPECT_STREQ("fe80::1%eth0", wide);
  EXPECT_EQ(14, pos);
  pos = 0;
  EXPECT_EQ(1, get_word("[abc", 4, &pos, wide, sizeof(wide)));  // unclosed: to the end
  EXPECT_STREQ("abc", wide);
  EXPECT_EQ(4, pos);
  pos = 2;
  EXPECT_EQ(1, get_word("ab   ", 5, &pos, wide, sizeof(wide)));  // only blanks left
  EXPECT_STREQ("", wide);
  EXPECT_EQ(5, pos);
  pos = 0;
  EXPECT_EQ(1, get_word("ab\0cd", 5, &pos, wide, sizeof(wide)));
  EXPECT_STREQ("ab", wide);
  EXPECT_EQ(1, get_word("ab\0cd", 5, &pos, wide, sizeof(wide)));  // NUL ends the text
  EXPECT_STREQ("", wide);
  EXPECT_EQ(2, pos);
}

}  // namespace
