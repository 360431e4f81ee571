// The signaling URL "getmeetpoint" hands out: the public setting, and the
// Host rule for a configured loopback URL, with good hosts, IPv6 literals
// and hostile Host values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "velocast/rtc_config.h"
#include "velocast/rtc_web.h"

namespace {

std::string url(const char* configured, const char* host, const char* public_url = "") {
  char out[300];
  EXPECT_EQ(1, rtc_meetpoint_url(configured, public_url, host, out, sizeof(out)));
  return out;
}

TEST(RtcMeetpointUrl, HostRuleTable) {
  const char* loop = "ws://127.0.0.1:8080/";
  const std::string long_label = std::string(64, 'a') + ".org";
  struct Case {
    const char* configured;
    const char* host;
    const char* want;
  } cases[] = {
      // Good hosts: the configured scheme, port and path with the browser's host.
      {loop, "10.2.0.100:8000", "ws://10.2.0.100:8080/"},
      {loop, "10.2.0.100", "ws://10.2.0.100:8080/"},
      {loop, "media.example.org:8000", "ws://media.example.org:8080/"},
      {loop, "  Media-1.example.org  ", "ws://Media-1.example.org:8080/"},
      {loop, "[fd00::5]:8000", "ws://[fd00::5]:8080/"},
      {loop, "[2001:db8::1]", "ws://[2001:db8::1]:8080/"},
      {"wss://localhost:8443/sig?x=1", "box.lan:443", "wss://box.lan:8443/sig?x=1"},
      {"ws://127.0.0.2", "box.lan", "ws://box.lan"},
      {"WS://[::1]:8080/", "box.lan", "WS://box.lan:8080/"},
      {"ws://user:pw@127.0.0.1:8080/", "box.lan", "ws://box.lan:8080/"},
      // A configured host that is not loopback stays as it is.
      {"ws://10.1.0.2:8080/", "10.2.0.100:8000", "ws://10.1.0.2:8080/"},
      {"ws://signal.example.org/", "10.2.0.100", "ws://signal.example.org/"},
      // Hostile or broken Host values: the configured URL unchanged.
      {loop, nullptr, loop},
      {loop, "", loop},
      {loop, "evil.org\"}", loop},
      {loop, "evil.org/path", loop},
      {loop, "user@evil.org", loop},
      {loop, "evil.org:80:80", loop},
      {loop, "evil.org:99999", loop},
      {loop, "evil.org:", loop},
      {loop, "evil.org:8x", loop},
      {loop, "-evil.org", loop},
      {loop, "evil-.org", loop},
      {loop, "evil..org", loop},
      {loop, ".evil.org", loop},
      {loop, "ev il.org", loop},
      {loop, "evil.org\r\nX: y", loop},
      {loop, "<script>", loop},
      {loop, "[fd00::5", loop},
      {loop, "[not:v6]", loop},
      {loop, "[fd00::5%eth0]", loop},
      {loop, "[fd00::5]x", loop},
      {loop, "fd00::5", loop},
      {loop, "\xc3\xa9vil.org", loop},
      {loop, long_label.c_str(), loop},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, url(c.configured, c.host)) << (c.host ? c.host : "(none)");
  }
  std::string long_name;
  for (int i = 0; i < 4; i++) long_name += std::string(63, 'a' + i) + ".";
  long_name += "b";  // 257 characters
  EXPECT_EQ(loop, url(loop, long_name.c_str()));
}

TEST(RtcMeetpointUrl, PublicSettingWins) {
  EXPECT_EQ("wss://sig.example.org/", url("ws://127.0.0.1:8080/", "10.2.0.100", "wss://sig.example.org/"));
  EXPECT_EQ("ws://203.0.113.5:8080/", url("ws://10.0.0.1:8080/", nullptr, "ws://203.0.113.5:8080/"));
}

TEST(RtcMeetpointUrl, ChoiceFromTheConfiguration) {
  memset(&g_rtc_cfg, 0, sizeof(g_rtc_cfg));
  snprintf(g_rtc_cfg.ws_signal_server, sizeof(g_rtc_cfg.ws_signal_server), "ws://127.0.0.1:8080/");
  snprintf(g_rtc_cfg.wss_signal_server, sizeof(g_rtc_cfg.wss_signal_server), "wss://127.0.0.1:8443/");
  char out[300];
  rtc_meetpoint_for_request(0, "box.lan:8000", out, sizeof(out));
  EXPECT_STREQ("ws://box.lan:8080/", out);
  rtc_meetpoint_for_request(1, "box.lan:8443", out, sizeof(out));
  EXPECT_STREQ("wss://box.lan:8443/", out);
  snprintf(g_rtc_cfg.public_wss_signal_server, sizeof(g_rtc_cfg.public_wss_signal_server), "wss://sig.example.org/");
  rtc_meetpoint_for_request(1, "box.lan:8443", out, sizeof(out));
  EXPECT_STREQ("wss://sig.example.org/", out);
  rtc_meetpoint_for_request(0, "box.lan", out, sizeof(out));
  EXPECT_STREQ("ws://box.lan:8080/", out);
  g_rtc_cfg.ws_signal_server[0] = '\0';  // only the secure one: handed to plain pages too
  rtc_meetpoint_for_request(0, "box.lan", out, sizeof(out));
  EXPECT_STREQ("wss://sig.example.org/", out);
  // A list of servers: one of them, with the Host rule (not registered: the first).
  g_rtc_cfg.public_wss_signal_server[0] = '\0';
  snprintf(g_rtc_cfg.ws_signal_server, sizeof(g_rtc_cfg.ws_signal_server), "ws://127.0.0.1:8080/ ws://10.0.0.2:8080/");
  rtc_meetpoint_for_request(0, "box.lan", out, sizeof(out));
  EXPECT_STREQ("ws://box.lan:8080/", out);
  memset(&g_rtc_cfg, 0, sizeof(g_rtc_cfg));
}

}  // namespace
