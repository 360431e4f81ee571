// meetpoint.cfg and the command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../common/test_util.h"
#include "signaling/meetpoint/sig_args.h"
#include "signaling/meetpoint/sig_config.h"

namespace {

SIG_CONFIG parse(const std::string& xml) {
  std::string text = xml;
  SIG_CONFIG cfg;
  signal_parse_config(text.data(), static_cast<int>(text.size()), &cfg);
  return cfg;
}

}  // namespace

TEST(SigConfig, MissingOrMalformedFileLeavesDefaults) {
  ScopedTempDir dir;
  SIG_CONFIG cfg;
  memset(&cfg, 0x5A, sizeof(cfg));
  EXPECT_EQ(signal_read_config("nothing.cfg", &cfg), 0);
  EXPECT_EQ(cfg.flags, 0u);
  EXPECT_EQ(cfg.ice_server_nums, 0u);
  write_file("bad.cfg", "<config><http_enable>1</http_port></config>");
  EXPECT_EQ(signal_read_config("bad.cfg", &cfg), 0);
  EXPECT_EQ(cfg.flags, 0u);
  write_file("empty.cfg", "");
  EXPECT_EQ(signal_read_config("empty.cfg", &cfg), 0);
}

TEST(SigConfig, ReadsEverySetting) {
  ScopedTempDir dir;
  write_file("m.cfg",
             "<?xml version=\"1.0\"?>\n<anyroot>\n"
             "  <HTTP_Enable>1</HTTP_Enable><http_server_ip>127.0.0.1</http_server_ip><http_port>8080</http_port>\n"
             "  <https_enable>3</https_enable><https_server_ip>::1</https_server_ip><https_port>8443</https_port>\n"
             "  <cert_file>c.pem</cert_file><key_file>k.pem</key_file><ipv6_enable>2</ipv6_enable>\n"
             "  <log_enable>1</log_enable><log_level>2</log_level>\n"
             "  <max_sessions_per_address>12</max_sessions_per_address>\n"
             "  <trusted_proxies>10.0.0.1, fd00::/8</trusted_proxies>\n"
             "</anyroot>\n");
  SIG_CONFIG cfg;
  ASSERT_EQ(signal_read_config("m.cfg", &cfg), 1);
  EXPECT_EQ(cfg.flags, SIG_CFG_HTTP | SIG_CFG_HTTPS | SIG_CFG_LOG);  // 2 is off: lowest bit
  EXPECT_STREQ(cfg.http_server_ip, "127.0.0.1");
  EXPECT_EQ(cfg.http_port, 8080u);
  EXPECT_STREQ(cfg.https_server_ip, "::1");
  EXPECT_EQ(cfg.https_port, 8443u);
  EXPECT_STREQ(cfg.cert_file, "c.pem");
  EXPECT_STREQ(cfg.key_file, "k.pem");
  EXPECT_EQ(cfg.log_level, 2);
  EXPECT_EQ(cfg.max_sessions_per_address, 12u);
  EXPECT_STREQ(cfg.trusted_proxies, "10.0.0.1, fd00::/8");
  // Without them: a quarter of the pool, and no proxy.
  ASSERT_EQ(signal_parse_config(nullptr, 0, &cfg), 0);
  EXPECT_EQ(cfg.max_sessions_per_address, SIG_SUA_NUM / 4);
  EXPECT_STREQ(cfg.trusted_proxies, "");
}

TEST(SigConfig, FirstElementWithTextWinsAndNumbersReadLeadingDigits) {
  SIG_CONFIG cfg = parse("<c><http_port></http_port><http_port> 81x</http_port><http_port>82</http_port>"
                         "<log_level>abc</log_level></c>");
  EXPECT_EQ(cfg.http_port, 81u);
  EXPECT_EQ(cfg.log_level, 0);
}

TEST(SigConfig, TurnSecretAndLifetime) {
  struct Case {
    const char* xml;
    const char* secret;
    uint32_t ttl;
  } cases[] = {
      {"<c></c>", "", 86400},
      {"<c><turn_secret>s3cret</turn_secret><turn_ttl>600</turn_ttl></c>", "s3cret", 600},
      {"<c><turn_secret>s</turn_secret><turn_ttl>0</turn_ttl></c>", "s", 86400},
      {"<c><turn_ttl>-5</turn_ttl></c>", "", 86400},
  };
  for (const Case& c : cases) {
    SIG_CONFIG cfg = parse(c.xml);
    EXPECT_STREQ(c.secret, cfg.turn_secret) << c.xml;
    EXPECT_EQ(c.ttl, cfg.turn_ttl) << c.xml;
  }
}

TEST(SigConfig, LongTextsAreCut) {
  std::string ip(300, '1');
  SIG_CONFIG cfg = parse("<c><http_server_ip>" + ip + "</http_server_ip></c>");
  EXPECT_EQ(strlen(cfg.http_server_ip), sizeof(cfg.http_server_ip) - 1);
}

TEST(SigConfig, IceServerUrls) {
  SIG_CONFIG cfg = parse(
      "<c><ice_servers><other>x</other>"
      "<url>turn://us%40er:p+w@10.0.0.5</url>"
      "<url></url>"
      "<x:url>turn://10.0.0.5:5349</x:url>"
      "<URL>stun://[::1]:19302</URL>"
      "</ice_servers></c>");
  ASSERT_EQ(cfg.ice_server_nums, 3u);
  EXPECT_STREQ(cfg.ice_server[0].url, "turn:10.0.0.5:3478");
  EXPECT_STREQ(cfg.ice_server[0].username, "us@er");
  EXPECT_STREQ(cfg.ice_server[0].credential, "p w");
  EXPECT_STREQ(cfg.ice_server[1].url, "turn:10.0.0.5:5349");
  EXPECT_STREQ(cfg.ice_server[1].username, "");
  EXPECT_STREQ(cfg.ice_server[2].url, "stun:::1:19302");
}

TEST(SigConfig, IceRunEndsAtAnotherNameAndHoldsEight) {
  SIG_CONFIG cfg = parse("<c><ice_servers><x:url>stun://1.1.1.1</x:url><url>stun://1.1.1.2</url>"
                         "<foo/><url>stun://1.1.1.3</url></ice_servers></c>");
  ASSERT_EQ(cfg.ice_server_nums, 1u);  // a prefixed name only counts after the first url
  EXPECT_STREQ(cfg.ice_server[0].url, "stun:1.1.1.2:3478");
  std::string many = "<c><ice_servers>";
  for (int i = 1; i <= 9; i++) many += "<url>stun://10.0.0." + std::to_string(i) + "</url>";
  cfg = parse(many + "</ice_servers></c>");
  ASSERT_EQ(cfg.ice_server_nums, 8u);
  EXPECT_STREQ(cfg.ice_server[7].url, "stun:10.0.0.8:3478");
}

TEST(SigArgs, Options) {
  struct {
    std::vector<const char*> argv;
    int ret;
    const char* path;
  } cases[] = {
      {{"meetpoint"}, 1, ""},
      {{"meetpoint", "-c", "a.cfg"}, 1, "a.cfg"},
      {{"meetpoint", "-cb.cfg"}, 1, "b.cfg"},
      {{"meetpoint", "/c", "a.cfg", "-c", "z.cfg"}, 1, "z.cfg"},
      {{"meetpoint", "-c"}, -1, ""},
      {{"meetpoint", "-h"}, -1, ""},
      {{"meetpoint", "-x"}, -1, ""},
      {{"meetpoint", "file", "-h"}, 1, ""},
      {{"meetpoint", "--", "-h"}, 1, ""},
  };
  for (auto& c : cases) {
    char path[256] = "";
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(signal_parse_args(static_cast<int>(argv.size()), argv.data(), path, sizeof(path)), c.ret);
    EXPECT_STREQ(path, c.path);
  }
  char path[8] = "";
  const char* longv[] = {"meetpoint", "-c", "abcdefghijkl"};
  signal_parse_args(3, const_cast<char**>(longv), path, sizeof(path));
  EXPECT_STREQ(path, "abcdefg");
}
