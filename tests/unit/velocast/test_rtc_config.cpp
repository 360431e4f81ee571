/*
 * Feeds short XML texts to rtc_read_config and checks what ends up in g_rtc_cfg and in the
 * g_rtc_proxy list. The lookups that read this state afterwards are tested as well: users,
 * signaling URL, output rules and ICE options. Because the state is global, the fixture clears it
 * around each test, and loops that read several texts clear it again so that each case starts from
 * the defaults. Most tests are tables that pair an input text with the value it must give.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/common/test_util.h"
#include "velocast/rtc_config.h"
#include "webrtc/ice_agent.h"

namespace {

// The configuration outlives a single test, so it is cleared on both sides: before, so that
// nothing left behind counts as a default, and after, so that other tests in the same program do
// not see these users and proxies.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { rtc_config_clear(); }
  void TearDown() override { rtc_config_clear(); }
  // The length goes along explicitly, as the reader takes a buffer and a size. The result is 1 for
  // a text that was read and 0 for one that was refused.
  int read(const std::string& xml) { return rtc_read_config(xml.data(), (int)xml.size()); }
};

// A count of 1 does not prove that the file held an <application>: the reader puts in one named
// myapp when there is none.
int count_apps() {
  int n = 0;
  for (RTC_APP* a = g_rtc_cfg.apps; a; a = a->next) n++;
  return n;
}

// Keys come in list order, so comparing the whole vector checks the order of the entries too. A
// key is the application name, a slash and the suffix, such as live/cam1.
std::vector<std::string> proxy_keys() {
  std::vector<std::string> keys;
  for (RTC_PROXY* p = g_rtc_proxy; p; p = p->next) keys.push_back(p->key);
  return keys;
}

struct SwitchCaseInt {
  const char* text;
  int value;
};

// An empty root is a valid file, not a failure. The values checked here are what an operator gets
// for each element left out.
TEST_F(ConfigTest, EmptyRootGivesDefaults) {
  ASSERT_EQ(1, read("<config></config>"));
  EXPECT_EQ(0u, g_rtc_cfg.flags);
  EXPECT_STREQ("", g_rtc_cfg.http_server_ip);
  EXPECT_EQ(0, g_rtc_cfg.http_port);
  // Not all defaults are zero: 16 users, 4 sessions and feedback on. Clearing the structure to
  // zero bytes would not be enough.
  EXPECT_EQ(16, g_rtc_cfg.http_max_user);
  EXPECT_EQ(4, g_rtc_cfg.max_sessions);
  EXPECT_EQ(0, g_rtc_cfg.log_level);
  EXPECT_STREQ("", g_rtc_cfg.ws_signal_server);
  // With no URL set the result is an empty string and not null, which EXPECT_STREQ would tell
  // apart.
  EXPECT_STREQ("", rtc_signal_url());
  // Must stop the test on failure, because the next lines follow the apps pointer.
  ASSERT_EQ(1, count_apps());
  EXPECT_STREQ("myapp", g_rtc_cfg.apps->name);
  EXPECT_EQ(nullptr, g_rtc_cfg.apps->output);
  EXPECT_EQ(nullptr, g_rtc_proxy);
  EXPECT_STREQ("", g_rtc_cfg.users[0].username);
  EXPECT_EQ(1, g_rtc_cfg.rtcp_feedback);
  EXPECT_EQ(0, g_rtc_cfg.rtc_udp_port) << "a port per session";
}

// A port outside 0 to 65535 is not clamped but falls back to 0, which means a port per session:
// 70000 gives 0, not 65535. An empty element gives 0 as well.
TEST_F(ConfigTest, SharedUdpPort) {
  const struct {
    const char* text;
    int port;
  } cases[] = {{"40000", 40000}, {"0", 0}, {"65535", 65535}, {"70000", 0}, {"-5", 0}, {"", 0}};
  for (const auto& c : cases) {
    rtc_config_clear();
    ASSERT_EQ(1, read(std::string("<c><rtc_udp_port>") + c.text + "</rtc_udp_port></c>"));
    EXPECT_EQ(c.port, g_rtc_cfg.rtc_udp_port) << c.text;
  }
}

// The default is 1, so only the texts 0 and 2 show that the element was really read. The text 2
// turns feedback off, which a test for non-zero would get wrong.
TEST_F(ConfigTest, RtcpFeedbackSwitch) {
  for (const SwitchCaseInt& c : {SwitchCaseInt{"0", 0}, SwitchCaseInt{"1", 1}, SwitchCaseInt{"2", 0}}) {
    rtc_config_clear();
    ASSERT_EQ(1, read(std::string("<c><rtcp_feedback>") + c.text + "</rtcp_feedback></c>"));
    EXPECT_EQ(c.value, g_rtc_cfg.rtcp_feedback) << c.text;
  }
}

// The three texts fail in different ways: an element still open when the root ends, text without
// any element, and end tags in crossed order.
TEST_F(ConfigTest, MalformedXmlFails) {
  for (const char* bad : {"<config><http_port>1</config>", "not xml at all <", "<a><b></a></b>"}) {
    rtc_config_clear();
    EXPECT_EQ(0, read(bad)) << bad;
  }
  // No buffer at all is an ordinary failure with result 0.
  EXPECT_EQ(0, rtc_read_config(nullptr, 0));
}

struct SwitchCase {
  const char* text;
  bool on;
};

// The text is read as an integer and bit 0 decides: 3 is binary 11, so on; 2 is binary 10, so off;
// -1 has all bits set, so on. The text yes holds no number and counts as 0, while 11abc reads as
// 11, which is odd.
TEST_F(ConfigTest, SwitchesUseTheLowestBit) {
  const SwitchCase cases[] = {{"1", true}, {"3", true}, {"0", false}, {"2", false}, {" 1", true},
                              {"-1", true}, {"yes", false}, {"", false}, {"11abc", true}};
  for (const auto& c : cases) {
    rtc_config_clear();
    ASSERT_EQ(1, read(std::string("<c><http_enable>") + c.text + "</http_enable></c>"));
    EXPECT_EQ(c.on, (g_rtc_cfg.flags & RTC_CFG_HTTP_ENABLE) != 0) << c.text;
  }
}

// Element names match in any case, as HTTP_ENABLE shows, and the name of the root does not matter:
// it is velocast here and c in other tests. An unknown element is passed over without failing the
// read.
TEST_F(ConfigTest, TopLevelSettings) {
  ASSERT_EQ(1, read("<?xml version=\"1.0\"?><velocast>"
                    "<HTTP_ENABLE>1</HTTP_ENABLE><http_server_ip>127.0.0.1</http_server_ip><http_port>8080</http_port>"
                    "<https_enable>1</https_enable><https_server_ip>::1</https_server_ip><https_port>8443</https_port>"
                    "<cert_file>c.pem</cert_file><key_file>k.pem</key_file><http_max_user>5</http_max_user><max_sessions>16</max_sessions>"
                    "<need_auth>1</need_auth><ipv6_enable>1</ipv6_enable><loop_nums>3</loop_nums>"
                    "<log_enable>1</log_enable><log_level>4</log_level>"
                    "<ws_signal_server>ws://127.0.0.1:9000/</ws_signal_server>"
                    "<wss_signal_server>wss://[::1]:9443/signal</wss_signal_server>"
                    "<unknown>x</unknown><http_port>1</http_port></velocast>"));
  // Compares the whole word, so a bit set by mistake fails the test just as a missing one does.
  EXPECT_EQ(RTC_CFG_HTTP_ENABLE | RTC_CFG_HTTPS_ENABLE | RTC_CFG_NEED_AUTH | RTC_CFG_IPV6_ENABLE | RTC_CFG_LOG_ENABLE,
            g_rtc_cfg.flags);
  EXPECT_STREQ("127.0.0.1", g_rtc_cfg.http_server_ip);
  EXPECT_EQ(8080, g_rtc_cfg.http_port);  // the first element wins
  EXPECT_STREQ("::1", g_rtc_cfg.https_server_ip);
  EXPECT_EQ(8443, g_rtc_cfg.https_port);
  EXPECT_STREQ("c.pem", g_rtc_cfg.cert_file);
  EXPECT_STREQ("k.pem", g_rtc_cfg.key_file);
  EXPECT_EQ(5, g_rtc_cfg.http_max_user);
  EXPECT_EQ(16, g_rtc_cfg.max_sessions);
  EXPECT_EQ(3, g_rtc_cfg.loop_nums);
  EXPECT_EQ(4, g_rtc_cfg.log_level);
  EXPECT_STREQ("ws://127.0.0.1:9000/", g_rtc_cfg.ws_signal_server);
  // Both signaling URLs are set here, and the wss one is preferred.
  EXPECT_STREQ("wss://[::1]:9443/signal", rtc_signal_url());
}

// Announced addresses: every <announced_ip> in file order, at most four;
// at start, names are resolved and what cannot be is left out.
TEST_F(ConfigTest, AnnouncedAddressesAndPublicUrls) {
  ASSERT_EQ(1, read("<c><announced_ip>203.0.113.5</announced_ip><log_level>1</log_level>"
                    "<announced_ip>localhost</announced_ip><announced_ip></announced_ip>"
                    "<announced_ip>2001:db8::7</announced_ip><announced_ip>no-such-host.invalid</announced_ip>"
                    "<announced_ip>198.51.100.1</announced_ip>"
                    "<public_ws_signal_server>ws://m.example:8080/</public_ws_signal_server>"
                    "<public_wss_signal_server>wss://m.example/</public_wss_signal_server></c>"));
  ASSERT_EQ(4, g_rtc_cfg.announced_count);
  EXPECT_STREQ("203.0.113.5", g_rtc_cfg.announced_ip[0]);
  EXPECT_STREQ("localhost", g_rtc_cfg.announced_ip[1]);
  EXPECT_STREQ("2001:db8::7", g_rtc_cfg.announced_ip[2]);
  EXPECT_STREQ("no-such-host.invalid", g_rtc_cfg.announced_ip[3]);
  EXPECT_STREQ("ws://m.example:8080/", g_rtc_cfg.public_ws_signal_server);
  EXPECT_STREQ("wss://m.example/", g_rtc_cfg.public_wss_signal_server);

  // Without IPv6 the address 2001:db8::7 is left out along with the name that does not resolve, so
  // two of the four remain; with IPv6 there are three, still in file order.
  struct Case {
    bool ipv6;
    std::vector<std::string> want;
  } cases[] = {{false, {"203.0.113.5", "127.0.0.1"}}, {true, {"203.0.113.5", "127.0.0.1", "2001:db8::7"}}};
  for (const Case& c : cases) {
    // The flag is only ever set in this loop, so the case without IPv6 has to come first.
    if (c.ipv6) g_rtc_cfg.flags |= RTC_CFG_IPV6_ENABLE;
    // A new capture for each pass, so a line logged in the first pass cannot satisfy the check in
    // the second.
    LogCapture log;
    EXPECT_EQ((int)c.want.size(), rtc_apply_ice_options());
    const ICE_OPTIONS* o = ice_get_options();
    EXPECT_EQ(c.ipv6 ? 1 : 0, o->ipv6);
    // Guards the loop below, which indexes announced[] up to the expected count.
    ASSERT_EQ((int)c.want.size(), o->announced_count);
    for (size_t i = 0; i < c.want.size(); i++) {
      char text[64];
      EXPECT_EQ(c.want[i], transport_addr_ip_text(&o->announced[i], text, sizeof(text)));
    }
    EXPECT_TRUE(log.contains("announced_ip no-such-host.invalid cannot be resolved"));
  }
  // The loop changed options shared through ice_get_options, and the fixture itself calls nothing
  // but rtc_config_clear.
  ice_set_options(nullptr);
}

struct IntCase {
  const char* text;
  int value;
};

// Leading blanks and a sign are accepted, and reading stops at the first character that is no
// digit: 12abc gives 12 and 0x10 gives 0. A number too large stays at 2147483647, the highest
// 32-bit int. There is no range check here: -7 is kept as a port, unlike with <rtc_udp_port>.
TEST_F(ConfigTest, NumbersReadTheLeadingInteger) {
  const IntCase cases[] = {{"8080", 8080}, {"  42", 42}, {"-7", -7}, {"+9", 9},       {"12abc", 12},
                           {"abc", 0},     {"0x10", 0},  {"", 0},    {"99999999999", 2147483647}};
  for (const auto& c : cases) {
    rtc_config_clear();
    ASSERT_EQ(1, read(std::string("<c><http_port>") + c.text + "</http_port></c>"));
    EXPECT_EQ(c.value, g_rtc_cfg.http_port) << c.text;
  }
}

// A text that is too long is shortened and the read still succeeds. The kept lengths 127, 255 and
// 63 are each one below a power of two, which leaves room for the terminating zero.
TEST_F(ConfigTest, LongTextsAreCut) {
  std::string ip(300, 'a');
  std::string url(400, 'u');
  ASSERT_EQ(1, read("<c><http_server_ip>" + ip + "</http_server_ip><ws_signal_server>" + url +
                    "</ws_signal_server><application><name>" + std::string(100, 'n') + "</name></application></c>"));
  EXPECT_EQ(std::string(127, 'a'), g_rtc_cfg.http_server_ip);
  EXPECT_EQ(std::string(255, 'u'), g_rtc_cfg.ws_signal_server);
  EXPECT_EQ(std::string(63, 'n'), g_rtc_cfg.apps->name);
}

// An explicit 0 replaces the default of 16, so code that uses the value after reading has to
// expect zero.
TEST_F(ConfigTest, MaxUserNonPositiveIsKeptForTheStartToFix) {
  ASSERT_EQ(1, read("<c><http_max_user>0</http_max_user></c>"));
  EXPECT_EQ(0, g_rtc_cfg.http_max_user);
}

// The entries follow one another with nothing between, so they count as one run for the reader.
// Names and passwords are numbered from 0.
std::string users_xml(int n) {
  std::string s;
  for (int i = 0; i < n; i++)
    s += "<user><username>u" + std::to_string(i) + "</username><password>p" + std::to_string(i) + "</password></user>";
  return s;
}

struct UserCase {
  const char* name;
  std::string xml;
  std::vector<std::string> names;
};

// Users are read as one unbroken run of <user>. Another element ends it for good, and so does
// <User>, since case counts here. An entry without a username is skipped but does not end the run.
// Only the first ten are kept.
TEST_F(ConfigTest, UserRuns) {
  const UserCase cases[] = {
      {"eleven keep ten", "<c>" + users_xml(11) + "</c>", {"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9"}},
      {"capital after run ends it", "<c>" + users_xml(1) + "<User><username>x</username></User>" + users_xml(1) + "</c>",
       {"u0"}},
      {"first capital gives none", "<c><User><username>x</username></User>" + users_xml(2) + "</c>", {}},
      {"other element ends run", "<c>" + users_xml(1) + "<gap/>" + users_xml(1) + "</c>", {"u0"}},
      {"without username skipped",
       "<c><user><password>x</password></user><user><username>a</username></user></c>",
       {"a"}},
  };
  for (const auto& c : cases) {
    rtc_config_clear();
    ASSERT_EQ(1, read(c.xml)) << c.name;
    std::vector<std::string> got;
    // The array has a fixed size and its unused places hold an empty username, so only filled ones
    // are collected.
    for (const auto& u : g_rtc_cfg.users)
      if (u.username[0]) got.push_back(u.username);
    EXPECT_EQ(c.names, got) << c.name;
  }
}

TEST_F(ConfigTest, UserLookup) {
  ASSERT_EQ(1, read("<c><need_auth>1</need_auth><user><username>admin</username><password>secret</password></user>"
                    "<user><username>nopass</username></user></c>"));
  int need = 0;
  char pw[32] = "x";
  EXPECT_EQ(1, rtc_user_lookup("admin", &need, pw, sizeof(pw)));
  EXPECT_EQ(1, need);
  EXPECT_STREQ("secret", pw);
  // pw still holds secret from the lookup above, so an empty result proves that the buffer is
  // written for a user without a password.
  EXPECT_EQ(1, rtc_user_lookup("nopass", &need, pw, sizeof(pw)));
  EXPECT_STREQ("", pw);
  EXPECT_EQ(0, rtc_user_lookup("Admin", &need, pw, sizeof(pw)));  // case-sensitive
  // Unused places in the user array have an empty name too, so an empty name must be refused and
  // not compared.
  EXPECT_EQ(0, rtc_user_lookup("", &need, pw, sizeof(pw)));
  EXPECT_EQ(0, rtc_user_lookup(nullptr, &need, pw, sizeof(pw)));
  rtc_config_clear();
  ASSERT_EQ(1, read("<c/>"));
  EXPECT_EQ(0, rtc_user_lookup("admin", &need, pw, sizeof(pw)));
  // The first lookup gave 1; without <need_auth> the value comes back as 0.
  EXPECT_EQ(0, need);
}

// Applications and their proxies are read as runs too: <gap/> hides the application after it and
// <other/> hides the proxy late. A proxy without suffix or url is dropped but does not end the
// run, so m is still read. Unlike <User>, <Application> continues its run.
TEST_F(ConfigTest, ApplicationsAndProxies) {
  ASSERT_EQ(1, read("<c><application><name>live</name>"
                    "<proxy><suffix>cam1</suffix><url>rtsp://127.0.0.1/a</url><user>u</user><pass>p</pass>"
                    "<transfer>udp</transfer><ondemand>1</ondemand>"
                    "<output><video><codec>h264</codec><width>640</width></video></output>"
                    "<output><audio><codec>opus</codec></audio></output></proxy>"
                    "<proxy><suffix>nourl</suffix></proxy>"
                    "<proxy><url>rtsp://127.0.0.1/b</url></proxy>"
                    "<proxy><suffix>m</suffix><url>srt://127.0.0.1:1</url><transfer>Multicast</transfer></proxy>"
                    "<other/><proxy><suffix>late</suffix><url>x</url></proxy>"
                    "</application>"
                    "<Application><proxy><suffix>cam1</suffix><url>rtmp://127.0.0.1/x</url>"
                    "<transfer>tcp</transfer></proxy></Application>"
                    "<gap/><application><name>ignored</name></application></c>"));
  ASSERT_EQ(2, count_apps());
  EXPECT_STREQ("live", g_rtc_cfg.apps->name);
  EXPECT_STREQ("", g_rtc_cfg.apps->next->name);
  // The second application has no name, so its key begins with the slash. That keeps it apart from
  // live/cam1 although the suffix is the same.
  EXPECT_EQ((std::vector<std::string>{"live/cam1", "live/m", "/cam1"}), proxy_keys());
  RTC_PROXY* p = g_rtc_proxy;
  EXPECT_STREQ("rtsp://127.0.0.1/a", p->url);
  EXPECT_STREQ("u", p->user);
  EXPECT_STREQ("p", p->pass);
  EXPECT_EQ(RTC_TRANSFER_UDP, p->transfer);
  EXPECT_EQ(RTC_PROXY_HAS_OUTPUT | RTC_PROXY_ONDEMAND, p->flags);
  EXPECT_EQ(RTC_OUTPUT_VIDEO, p->output_flags);  // first output element only
  EXPECT_EQ(1, p->video.codec);
  EXPECT_EQ(640, p->video.width);
  // Stays 0 because opus is named only in the second <output>, which is not merged into the first.
  EXPECT_EQ(0, p->audio.codec);
  EXPECT_EQ(RTC_TRANSFER_MULTICAST, p->next->transfer);
  EXPECT_EQ(0u, p->next->flags);
  EXPECT_EQ(RTC_TRANSFER_TCP, p->next->next->transfer);
}

struct AudioCase {
  const char* codec;
  int number;
};

// Codec names match in any case, and G711 alone means the same as PCMA. A name that is not known,
// such as AAC or xyz, falls back to 2, the number of PCMU.
TEST_F(ConfigTest, OutputParameters) {
  const AudioCase codecs[] = {{"G711", 1}, {"g711a", 1}, {"PCMA", 1}, {"G711U", 2}, {"pcmu", 2},
                              {"Opus", 6}, {"AAC", 2},   {"xyz", 2}};
  for (const auto& c : codecs) {
    rtc_config_clear();
    ASSERT_EQ(1, read(std::string("<c><application><name>a</name><output><audio><codec>") + c.codec +
                      "</codec></audio></output></application></c>"));
    RTC_AUDIO_PARAMS ap = {};
    // The <output> has no <url>, so it applies to whatever stream name is asked for.
    ASSERT_EQ(1, rtc_get_audio_output("a", "x", &ap));
    EXPECT_EQ(c.number, ap.codec) << c.codec;
  }
  rtc_config_clear();
  // Values out of range are pulled in without failing the read: width -5 and bitrate -1 become 0,
  // and 6 channels become 2.
  ASSERT_EQ(1, read("<c><application><name>a</name><output>"
                    "<video><codec>H265</codec><width>-5</width><height>480</height><framerate>25</framerate>"
                    "<bitrate>-1</bitrate></video>"
                    "<audio><samplerate>48000</samplerate><channels>6</channels><bitrate>64</bitrate></audio>"
                    "</output></application></c>"));
  RTC_VIDEO_PARAMS vp = {};
  RTC_AUDIO_PARAMS ap = {};
  // The file says a and the lookup says A: application names match in any case.
  ASSERT_EQ(1, rtc_get_video_output("A", "s", &vp));
  EXPECT_EQ(1, vp.codec);
  EXPECT_EQ(0, vp.width);
  EXPECT_EQ(480, vp.height);
  EXPECT_DOUBLE_EQ(25.0, vp.framerate);
  EXPECT_EQ(0, vp.bitrate);
  ASSERT_EQ(1, rtc_get_audio_output("a", "s", &ap));
  // A missing <codec> leaves 0, which differs from an unknown name, which gives 2.
  EXPECT_EQ(0, ap.codec);
  EXPECT_EQ(48000, ap.samplerate);
  EXPECT_EQ(2, ap.channels);
  EXPECT_EQ(64, ap.bitrate);
  rtc_config_clear();
  ASSERT_EQ(1, read("<c><application><name>a</name><output><audio><channels>-1</channels></audio>"
                    "</output></application></c>"));
  // ap still holds 2 channels from the lookup before, so the 0 must have been written by this one.
  ASSERT_EQ(1, rtc_get_audio_output("a", "s", &ap));
  EXPECT_EQ(0, ap.channels);
}

struct PatternCase {
  const char* pattern;
  const char* stream;
  int match;
};

// A pattern that starts with *. compares the end of the stream name and needs something before it,
// so .mp4 alone does not match. Other patterns are looked for as plain text anywhere in the name:
// in *x the star is an ordinary character, found in a*xb. Case counts in both forms, and an empty
// pattern matches everything.
TEST_F(ConfigTest, OutputPatterns) {
  const PatternCase cases[] = {
      {"", "anything", 1},         {"*.mp4", "clip.mp4", 1},      {"*.mp4", "clip.MP4", 0},
      {"*.mp4", ".mp4", 0},        {"*.mp4", "a.mp4.bak", 0},     {"screen", "screenlive", 1},
      {"live", "screenlive", 1},   {"Live", "screenlive", 0},     {"*x", "a*xb", 1},
      {"videodevice", "video", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.match, rtc_output_pattern_match(c.pattern, c.stream)) << c.pattern;
}

// The rule without <url> matches everything, so it only works as the last one. x.mp4 fits the
// first and the third rule and gets width 1 from the first.
TEST_F(ConfigTest, OutputRuleLookupTakesFirstMatchInFileOrder) {
  ASSERT_EQ(1, read("<c><application><name>a</name>"
                    "<output><url>*.mp4</url><video><width>1</width></video></output>"
                    "<output><url>screen</url><video><width>2</width></video></output>"
                    "<output><video><width>3</width></video></output>"
                    "</application><application><name>b</name></application></c>"));
  struct {
    const char* app;
    const char* stream;
    int result;
    int width;
  } cases[] = {{"a", "x.mp4", 1, 1}, {"a", "screenlive", 1, 2}, {"a", "other", 1, 3},
               {"b", "x.mp4", 0, -1}, {"zz", "x.mp4", 0, -1}};
  for (const auto& c : cases) {
    RTC_VIDEO_PARAMS vp = {};
    // A width of -1 shows that the parameters stay untouched when no rule is found, whether the
    // application has no outputs (b) or does not exist (zz).
    vp.width = -1;
    EXPECT_EQ(c.result, rtc_get_video_output(c.app, c.stream, &vp)) << c.app << " " << c.stream;
    EXPECT_EQ(c.width, vp.width) << c.app << " " << c.stream;
  }
}

}  // namespace
