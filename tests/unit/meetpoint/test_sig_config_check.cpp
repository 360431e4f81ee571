// The check of meetpoint.cfg (-t): findings with their lines for broken
// XML, ports out of range, unknown elements, a TLS listener without its
// certificate, ICE server URLs browsers would refuse; the shipped file
// passes clean; -t and -e on the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "signaling/meetpoint/sig_args.h"
#include "signaling/meetpoint/sig_config_check.h"
#include "tests/unit/common/test_util.h"

namespace {

struct Found {
  int line;
  int severity;
  std::string message;
};

void keep(void* user, int severity, int line, const char* message) {
  static_cast<std::vector<Found>*>(user)->push_back({line, severity, message});
}

std::vector<Found> check(const std::string& text, int* errors = nullptr) {
  std::vector<Found> found;
  int e = signal_check_config(text.data(), (int)text.size(), keep, &found, nullptr);
  if (errors) *errors = e;
  return found;
}

std::string dump(const std::vector<Found>& found) {
  std::string s;
  for (const auto& f : found) s += std::to_string(f.line) + (f.severity ? " W " : " E ") + f.message + "\n";
  return s;
}

std::string cfg(const std::string& body) {
  return "<config>\n<http_enable>1</http_enable>\n<http_port>8080</http_port>\n" + body + "</config>\n";
}

TEST(SigConfigCheck, OneFindingPerBrokenFile) {
  struct Case {
    const char* name;
    std::string text;
    int line;
    int severity;
    const char* part;
  } cases[] = {
      {"bad XML", "<config>\n<http_enable>1</http_enable>\n<http_port>80\n</config>", 4, XML_CHECK_ERROR,
       "end tag does not match the open element (inside <http_port> from line 3)"},
      {"port out of range", cfg("<https_port>65536</https_port>\n"), 4, XML_CHECK_ERROR,
       "<https_port> value 65536 is out of range (1 to 65535)"},
      {"unknown element", cfg("<ice_server><url>stun://h</url></ice_server>\n"), 4, XML_CHECK_WARNING,
       "unknown element <ice_server> inside <config>"},
      {"unknown element in the ICE list", cfg("<ice_servers>\n<uri>stun://h</uri></ice_servers>\n"), 5,
       XML_CHECK_WARNING, "unknown element <uri> inside <ice_servers>"},
      {"missing certificate",
       cfg("<https_enable>1</https_enable><https_port>8443</https_port>\n<cert_file>none.crt</cert_file>"
           "<key_file>k.pem</key_file>\n"),
       5, XML_CHECK_ERROR, "<cert_file> none.crt cannot be read"},
      {"no listener", "<config>\n<http_enable>0</http_enable>\n</config>", 1, XML_CHECK_ERROR, "no listener"},
      {"listener without port", "<config>\n<http_enable>1</http_enable>\n</config>", 2, XML_CHECK_ERROR,
       "<http_enable> is 1 but <http_port> is not set"},
      {"address that is none", cfg("<http_server_ip>999.1.1.1</http_server_ip>\n"), 4, XML_CHECK_ERROR,
       "<http_server_ip> 999.1.1.1 is not an IPv4 or IPv6 address"},
      {"ICE scheme", cfg("<ice_servers><url>stun://h:3478</url>\n<b:url>http://h/</b:url></ice_servers>\n"), 5,
       XML_CHECK_ERROR, "ICE server http://h/ is not stun://"},
      {"session limit", cfg("<max_sessions_per_connection>-3</max_sessions_per_connection>\n"), 4, XML_CHECK_ERROR,
       "out of range"},
      {"switch", cfg("<log_stderr>yes</log_stderr>\n"), 4, XML_CHECK_ERROR, "is not a number"},
      {"pool of none", cfg("<max_connections>0</max_connections>\n"), 4, XML_CHECK_ERROR, "out of range"},
      {"pool beyond the open files",
       cfg("<max_sessions>10</max_sessions>\n<max_connections>999999</max_connections>\n"), 5,
       XML_CHECK_WARNING, "needs 1000063 open files"},
      {"address share of a larger pool", cfg("<max_sessions>1000</max_sessions>\n<max_sessions_per_address>600"
           "</max_sessions_per_address>\n"), 5, XML_CHECK_WARNING, "take most of the 1000 sessions"},
      {"Redis URL", cfg("<redis_url>http://r:6379</redis_url>\n"), 4, XML_CHECK_ERROR,
       "is not redis://[:password@]host[:port][/db] (not redis:// or rediss://)"},
      {"Redis port", cfg("<redis_url>rediss://:pw@r:0/2</redis_url>\n"), 4, XML_CHECK_ERROR, "port is not 1 to 65535"},
      {"drain alone", cfg("<drain_seconds>5</drain_seconds>\n"), 4, XML_CHECK_WARNING, "only with <redis_url>"},
      {"drain too long", cfg("<redis_url>redis://r</redis_url><drain_seconds>9999</drain_seconds>\n"), 4,
       XML_CHECK_ERROR, "out of range"},
      {"TURN lifetime", cfg("<turn_ttl>0</turn_ttl>\n"), 4, XML_CHECK_ERROR, "out of range"},
      {"secret without TURN", cfg("<ice_servers><url>stun://h</url></ice_servers>\n<turn_secret>s</turn_secret>\n"),
       5, XML_CHECK_WARNING, "<turn_secret> without a TURN server"},
  };
  ScopedTempDir dir;
  write_file("k.pem", "x");
  for (const auto& c : cases) {
    int errors = 0;
    std::vector<Found> found = check(c.text, &errors);
    ASSERT_EQ(1u, found.size()) << c.name << "\n" << dump(found);
    EXPECT_EQ(c.line, found[0].line) << c.name << "\n" << dump(found);
    EXPECT_EQ(c.severity, found[0].severity) << c.name;
    EXPECT_NE(std::string::npos, found[0].message.find(c.part)) << c.name << "\n" << dump(found);
    EXPECT_EQ(c.severity == XML_CHECK_ERROR ? 1 : 0, errors) << c.name;
  }
}

TEST(SigConfigCheck, GoodAndShippedFilesPassClean) {
  ScopedTempDir dir;
  write_file("c.pem", "x");
  write_file("k.pem", "x");
  std::string good = cfg(
      "<https_enable>1</https_enable><https_port>8443</https_port><cert_file>c.pem</cert_file>"
      "<key_file>k.pem</key_file><log_stderr>1</log_stderr><log_level>0</log_level>\n"
      "<ice_servers><url>stun://127.0.0.1:3478</url><a:url>turn://u:p@h:5349</a:url><url>turns://h</url>"
      "</ice_servers>\n<turn_secret>s3cret</turn_secret><turn_ttl>3600</turn_ttl>\n");
  std::vector<Found> found = check(good);
  EXPECT_TRUE(found.empty()) << dump(found);
  std::string here = __FILE__;
  std::string shipped = read_file(here.substr(0, here.rfind("/tests/unit/")) + "/config/meetpoint.cfg");
  ASSERT_FALSE(shipped.empty());
  found = check(shipped);
  EXPECT_TRUE(found.empty()) << dump(found);
}

TEST(SigConfigCheck, TestFileVerdict) {
  ScopedTempDir dir;
  write_file("bad.cfg", cfg("<http_port>0</http_port>\n"));
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  int rc = signal_test_config_file("bad.cfg", out);
  fclose(out);
  std::string text(buf, len);
  free(buf);
  EXPECT_EQ(1, rc);
  EXPECT_EQ("bad.cfg:4: warning: <http_port> is given again: only the one on line 3 is read\n"
            "bad.cfg:4: error: <http_port> value 0 is out of range (1 to 65535)\n"
            "meetpoint: configuration file bad.cfg test failed (1 errors, 1 warnings)\n",
            text);
}

TEST(SigConfigCheck, CommandLineTestAndStderrSwitches) {
  struct {
    std::vector<std::string> args;
    int result;
    unsigned flags;
    std::string path;
  } cases[] = {
      {{"-t"}, SIG_ARGS_TEST, 0, ""},
      {{"-t", "-c", "m.cfg"}, SIG_ARGS_TEST, 0, "m.cfg"},
      {{"-c", "m.cfg", "-t"}, SIG_ARGS_TEST, 0, "m.cfg"},
      {{"-e", "-c", "m.cfg"}, 1, SIG_ARGF_LOG_STDERR, "m.cfg"},
      {{"-te"}, -1, 0, ""},
      {{"-t", "-x"}, -1, 0, ""},
      {{"-h"}, -1, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> copy = c.args;
    std::vector<char*> argv;
    std::string prog = "meetpoint";
    argv.push_back(prog.data());
    for (auto& a : copy) argv.push_back(a.data());
    char path[64] = "";
    unsigned flags = 99;
    EXPECT_EQ(c.result, signal_parse_args((int)argv.size(), argv.data(), path, sizeof(path), &flags)) << c.args[0];
    if (c.result > 0) {
      EXPECT_EQ(c.flags, flags) << c.args[0];
      EXPECT_EQ(c.path, path) << c.args[0];
    }
  }
}

}  // namespace
