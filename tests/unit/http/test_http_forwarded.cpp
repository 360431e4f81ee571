// Trusted proxies and the client their forwarding headers name: the list as
// configured, then which entry is the client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_forwarded.h"

namespace {

// Gives the chosen client address as text, or "-" when the lookup reports failure, so a table row
// can state either result as one string. `forwarded` selects the "for=" syntax instead of a plain
// address list.
std::string client(const HTTP_TRUSTED& t, const std::vector<const char*>& lines, bool forwarded) {
  uint8_t ip[16];
  // `ip` is only read after a success, since nothing sets it beforehand.
  if (!http_forwarded_client_values(&t, lines.data(), int(lines.size()), forwarded ? 1 : 0, ip)) return "-";
  char text[64];
  http_ip_text(ip, text, sizeof(text));
  return text;
}

// A refused text fails the test, but `t` is still returned: ASSERT_GE can't be used in a function
// that returns a value.
HTTP_TRUSTED list(const char* text) {
  HTTP_TRUSTED t;
  EXPECT_GE(http_trusted_parse(text, &t, nullptr, 0), 0) << text;
  return t;
}

}  // namespace

TEST(HttpForwarded, TrustedList) {
  struct {
    const char* text;
    int count;  // -1: refused
    const char* bad;
  } cases[] = {
      {"", 0, ""},
      {"127.0.0.1", 1, ""},
      {" 10.0.0.0/8, 192.168.1.0/24\n::1  fd00::/8 ", 4, ""},
      {"10.0.0.0/33", -1, "10.0.0.0/33"},
      {"10.0.0.1, proxy.example", -1, "proxy.example"},
      {"::1/129", -1, "::1/129"},
      {"10.0.0.1:80", -1, "10.0.0.1:80"},
      {"10.0.0.0/", -1, "10.0.0.0/"},
      {"1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5 6.6.6.6 7.7.7.7 8.8.8.8 9.9.9.9 10.1.1.1 11.1.1.1 12.1.1.1 "
       "13.1.1.1 14.1.1.1 15.1.1.1 16.1.1.1 17.1.1.1",
       -1, "17.1.1.1"},
  };
  for (auto& c : cases) {
    HTTP_TRUSTED t;
    // Not initialised, so the parser must also write an empty string on success for the comparison
    // with "" to hold.
    char bad[64];
    EXPECT_EQ(http_trusted_parse(c.text, &t, bad, sizeof(bad)), c.count) << c.text;
    EXPECT_STREQ(bad, c.bad) << c.text;
  }
  HTTP_TRUSTED t = list("10.1.0.0/16 192.168.7.7 fd00::/8");
  struct {
    const char* ip;
    bool in;
  } members[] = {{"10.1.2.3", true}, {"10.2.0.1", false}, {"192.168.7.7", true}, {"192.168.7.8", false},
                 {"fd12::1", true},  {"fe80::1", false},  {"::ffff:10.1.9.9", true}};
  for (auto& m : members) {
    uint8_t ip[16];
    ASSERT_TRUE(http_ip_parse(m.ip, strlen(m.ip), ip)) << m.ip;
    EXPECT_EQ(http_trusted_has(&t, ip) != 0, m.in) << m.ip;
  }
}

TEST(HttpForwarded, ClientIsTheLastEntryNotAProxy) {
  HTTP_TRUSTED t = list("127.0.0.1 10.0.0.0/8");
  struct {
    const char* name;
    // Header lines in order of arrival, treated as one list, so the last line is considered first.
    std::vector<const char*> lines;
    bool forwarded;
    const char* want;  // "-": none can be read
  } cases[] = {
      {"one entry", {"203.0.113.5"}, false, "203.0.113.5"},
      {"what the client wrote is left of ours", {"6.6.6.6, 203.0.113.5"}, false, "203.0.113.5"},
      {"proxies of ours are passed", {"198.51.100.7, 10.0.0.2, 10.9.9.9"}, false, "198.51.100.7"},
      {"over several lines", {"1.2.3.4", "198.51.100.8, 10.0.0.3"}, false, "198.51.100.8"},
      {"a port, IPv6 and blanks", {" 198.51.100.9:4711 ,  [2001:db8::5]:80 "}, false, "2001:db8::5"},
      {"IPv6 without brackets", {"2001:db8::6"}, false, "2001:db8::6"},
      {"every entry a proxy of ours", {"10.0.0.7, 10.0.0.8"}, false, "10.0.0.7"},
      {"a broken entry where the client should be", {"203.0.113.5, bogus"}, false, "-"},
      {"garbage left of the client is not read", {"<script>, 203.0.113.6"}, false, "203.0.113.6"},
      {"empty", {""}, false, "-"},
      {"forwarded", {"for=192.0.2.60;proto=http;by=203.0.113.43"}, true, "192.0.2.60"},
      {"forwarded, quoted IPv6 with port", {"for=\"[2001:db8:cafe::17]:4711\""}, true, "2001:db8:cafe::17"},
      {"forwarded chain", {"for=6.6.6.6, For=198.51.100.1;proto=https, for=10.0.0.1"}, true, "198.51.100.1"},
      {"forwarded over lines", {"for=1.1.1.1", "for=192.0.2.61"}, true, "192.0.2.61"},
      {"forwarded, obfuscated", {"for=_hidden"}, true, "-"},
      {"forwarded without for", {"proto=https;by=10.0.0.1"}, true, "-"},
  };
  for (auto& c : cases) EXPECT_EQ(client(t, c.lines, c.forwarded), c.want) << c.name;
}
