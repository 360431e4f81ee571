/*
 * Checks the banner text character for character. Each test loads an XML configuration into the
 * process-wide settings, fills listener records by hand and compares what rtc_print_banner writes
 * with the text built by expected(). The configuration has to be read before the banner is
 * printed, since application names and proxy keys come from it, while addresses and ports come
 * from the listener records.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "velocast/rtc_banner.h"
#include "velocast/rtc_config.h"

namespace {

std::string banner(const RTC_BANNER_LISTENER* http, const RTC_BANNER_LISTENER* https) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  rtc_print_banner(out, http, https);
  // Closing the memory stream brings buf and len up to date, so the copy has to come after it. The
  // buffer then belongs to the caller, hence the free.
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Each of the six device streams gives one URL per base followed by its description, so with no
// bases only the six descriptions remain.
std::string groups(const std::string& app, const std::vector<std::string>& bases) {
  const char* names[] = {"screenlive", "videodevice", "audiodevice", "screenlive+audiodevice",
                         "videodevice+audiodevice", "window=[window title]"};
  const char* texts[] = {"stream from live screen.\r\n", "stream from camera device.\r\n",
                         "stream from audio device.\r\n", "stream from live screen and audio device\r\n",
                         "stream from camera device and audio device.\r\n", "stream from application window.\r\n"};
  std::string s;
  for (int i = 0; i < 6; i++) {
    for (const auto& b : bases) s += "\t" + b + "?streamid=" + app + "/" + names[i] + "\r\n";
    s += texts[i];
  }
  return s;
}

// Bases vary fastest: two applications and three bases give six URL lines, three for the first
// application and then three for the second. An empty proxy list drops the proxy heading as well.
std::string expected(const std::vector<std::string>& apps, const std::vector<std::string>& bases,
                     const std::vector<std::string>& proxies) {
  std::string s = "Corvane Velocast V1.5\r\nPlay streams from this server using the URL:\r\n";
  for (const auto& a : apps)
    for (const auto& b : bases) s += "\t" + b + "?streamid=" + a + "/<filename>\r\n";
  s += "where <filename> is a file present in the current directory.\r\n\r\n";
  for (const auto& a : apps) s += groups(a, bases);
  if (!proxies.empty()) {
    s += "\r\nplay proxy streams from this server using the URL:\r\n";
    for (const auto& p : proxies)
      for (const auto& b : bases) s += "\t" + b + "?streamid=" + p + "\r\n";
  }
  s += "\r\nSee the log file velocast.log for additional information.\r\n";
  return s;
}

class BannerTest : public ::testing::Test {
 protected:
  void SetUp() override { rtc_config_clear(); }
  void TearDown() override { rtc_config_clear(); }
  void read(const std::string& xml) { ASSERT_EQ(1, rtc_read_config(xml.data(), (int)xml.size())); }
};

TEST_F(BannerTest, HttpOnPort80OverIpv4WithDefaultApplication) {
  read("<c/>");
  // The fields are an on/off flag, the port, the IPv4 address and the IPv6 address. A null address
  // gives no URL.
  RTC_BANNER_LISTENER http = {1, 80, "192.168.1.10", nullptr};
  RTC_BANNER_LISTENER https = {0, 443, nullptr, nullptr};
  EXPECT_EQ(expected({"myapp"}, {"http://192.168.1.10/velocast"}, {}), banner(&http, &https));
}

TEST_F(BannerTest, HttpsOnOtherPortWithIpv6AddsBracketedLines) {
  read("<c><application><name>live</name></application><application><name>demo</name></application></c>");
  RTC_BANNER_LISTENER http = {1, 8080, "127.0.0.1", nullptr};
  RTC_BANNER_LISTENER https = {1, 8443, "127.0.0.1", "::1"};
  EXPECT_EQ(expected({"live", "demo"},
                     {"http://127.0.0.1:8080/velocast", "https://127.0.0.1:8443/velocast", "https://[::1]:8443/velocast"},
                     {}),
            banner(&http, &https));
}

TEST_F(BannerTest, DefaultPortsAreOmittedPerScheme) {
  read("<c/>");
  // Port 443 stays in the http URL but is dropped from the https one, as each scheme is compared
  // with its own default.
  RTC_BANNER_LISTENER http = {1, 443, nullptr, "::1"};
  RTC_BANNER_LISTENER https = {1, 443, "10.0.0.1", nullptr};
  EXPECT_EQ(expected({"myapp"}, {"http://[::1]:443/velocast", "https://10.0.0.1/velocast"}, {}),
            banner(&http, &https));
}

TEST_F(BannerTest, NoListenerPrintsOnlyFixedLines) {
  read("<c/>");
  // Both addresses are set, so only the zero flag can keep the URLs out.
  RTC_BANNER_LISTENER off = {0, 80, "127.0.0.1", "::1"};
  EXPECT_EQ(expected({"myapp"}, {}, {}), banner(&off, &off));
  EXPECT_EQ(expected({"myapp"}, {}, {}), banner(nullptr, nullptr));
}

TEST_F(BannerTest, ProxiesAreListedUnderTheirKeys) {
  read("<c><application><name>live</name><proxy><suffix>cam1</suffix><url>rtsp://127.0.0.1/x</url></proxy>"
       "<proxy><suffix>cam2</suffix><url>srt://127.0.0.1:9</url></proxy></application></c>");
  RTC_BANNER_LISTENER http = {1, 8000, "127.0.0.1", nullptr};
  EXPECT_EQ(expected({"live"}, {"http://127.0.0.1:8000/velocast"}, {"live/cam1", "live/cam2"}), banner(&http, nullptr));
}

}  // namespace
