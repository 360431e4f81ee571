// The check of velocast.cfg (-t): every finding with its line, for broken
// XML, values out of range, unknown, repeated and scattered elements,
// listeners without their port or certificate, signaling URLs, users and
// proxy entries; the shipped file passes clean; the -t verdict and exit
// value.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/unit/common/test_util.h"
#include "velocast/rtc_cmdline.h"
#include "velocast/rtc_config_check.h"

namespace {

// One reported finding. The message is copied into a string, so it does not depend on the
// checker's buffer once the callback has returned.
struct Found {
  int line;
  int severity;
  std::string message;
};

// The callback gets severity before line while Found begins with line, so the order is swapped
// here. Both are int, and the compiler would not notice a mix-up.
void keep(void* user, int severity, int line, const char* message) {
  static_cast<std::vector<Found>*>(user)->push_back({line, severity, message});
}

// Checks a text in memory and collects the findings through keep, with the vector as its user
// pointer. The return value of the checker counts errors only; warnings show up just in the
// vector.
std::vector<Found> check(const std::string& text, int* errors = nullptr) {
  std::vector<Found> found;
  int e = rtc_config_check(text.data(), (int)text.size(), keep, &found, nullptr);
  if (errors) *errors = e;
  return found;
}

// Used in failure messages. A severity of 0 prints as E and any other as W.
std::string dump(const std::vector<Found>& found) {
  std::string s;
  for (const auto& f : found) s += std::to_string(f.line) + (f.severity ? " W " : " E ") + f.message + "\n";
  return s;
}

// A minimal good file; body goes before </config>.
std::string cfg(const std::string& body, bool signaling = true) {
  return std::string("<?xml version=\"1.0\"?>\n<config>\n<http_enable>1</http_enable>\n<http_port>8000</http_port>\n") +
         (signaling ? "<ws_signal_server>ws://127.0.0.1:8080/</ws_signal_server>\n" : "") + body + "</config>\n";
}

// One broken text and the single finding it must give.
struct Case {
  const char* name;
  std::string text;
  int line;          // of the one finding expected
  int severity;      // XML_CHECK_ERROR or XML_CHECK_WARNING
  const char* part;  // text the message holds
};

// Each text has exactly one thing wrong, so the test also catches follow-up findings. A new case
// must therefore be complete in every other respect, for example bring a port along with a
// switched-on listener.
TEST(ConfigCheck, OneFindingPerBrokenFile) {
  const Case cases[] = {
      {"end tag of another element", "<config>\n<http_port>80</http_prt>\n</config>", 2, XML_CHECK_ERROR,
       "end tag does not match the open element (inside <http_port> from line 2)"},
      {"root not closed", "<config>\n<http_enable>1</http_enable>\n\n", 2, XML_CHECK_ERROR,
       "element not closed (inside <config> from line 1)"},
      {"unclosed comment", "<config>\n<!-- note\n<a>1</a>\n</config>", 4, XML_CHECK_ERROR, "comment not closed"},
      {"attribute without its quote", "<config>\n<a x=\"1>2</a>\n</config>", 3, XML_CHECK_ERROR,
       "attribute value not closed"},
      {"text and elements", "<config>\n<application>app<name>a</name></application>\n</config>", 2,
       XML_CHECK_ERROR, "text and elements mixed"},
      {"empty file", "", 0, XML_CHECK_ERROR, "not well-formed XML"},
      {"port above range", cfg("<https_port>70000</https_port>\n"), 6, XML_CHECK_ERROR,
       "<https_port> value 70000 is out of range (1 to 65535)"},
      {"port zero", cfg("<https_port>0</https_port>\n"), 6, XML_CHECK_ERROR, "value 0 is out of range (1 to 65535)"},
      {"shared UDP port above range", cfg("<rtc_udp_port>70000</rtc_udp_port>\n"), 6, XML_CHECK_ERROR,
       "<rtc_udp_port> value 70000 is out of range (0 to 65535)"},
      {"given twice", cfg("<log_level>2</log_level>\n<log_level>3</log_level>\n"), 7, XML_CHECK_WARNING,
       "<log_level> is given again: only the one on line 6 is read"},
      {"port not a number", cfg("<https_port>8443x</https_port>\n"), 6, XML_CHECK_ERROR,
       "<https_port> value \"8443x\" is not a number"},
      {"negative count", cfg("<loop_nums>-1</loop_nums>\n"), 6, XML_CHECK_ERROR, "out of range (0 to"},
      {"no sessions", cfg("<max_sessions>0</max_sessions>\n"), 6, XML_CHECK_ERROR,
       "<max_sessions> value 0 is out of range (1 to 256)"},
      {"too many sessions", cfg("<max_sessions>257</max_sessions>\n"), 6, XML_CHECK_ERROR,
       "<max_sessions> value 257 is out of range (1 to 256)"},
      {"log level", cfg("<log_level>9</log_level>\n"), 6, XML_CHECK_ERROR, "(0 to 5)"},
      {"switch of 2", cfg("<need_auth>2</need_auth>\n<user><username>u</username></user>\n"), 6, XML_CHECK_ERROR,
       "must be 0 or 1"},
      {"empty number", cfg("<http_max_user></http_max_user>\n"), 6, XML_CHECK_WARNING, "empty: the default is used"},
      {"unknown element", cfg("<http_prot>80</http_prot>\n"), 6, XML_CHECK_WARNING,
       "unknown element <http_prot> inside <config> is not read"},
      {"unknown element in a proxy",
       cfg("<application><name>a</name>\n<proxy><suffix>s</suffix><url>rtmp://h/a/s</url>\n<on_demand>1</on_demand>"
           "</proxy></application>\n"),
       8, XML_CHECK_WARNING, "unknown element <on_demand> inside <proxy>"},
      {"text cut", cfg("<register_token>" + std::string(130, 't') + "</register_token>\n"), 6, XML_CHECK_WARNING,
       "longer than 127 characters"},
      {"no signaling server", cfg("", false), 2, XML_CHECK_ERROR, "no signaling server"},
      {"signaling scheme", cfg("<wss_signal_server>https://m.example/</wss_signal_server>\n"), 6, XML_CHECK_ERROR,
       "is not a ws:// or wss:// URL"},
      {"https without key",
       cfg("<https_enable>1</https_enable>\n<https_port>8443</https_port>\n<cert_file>c.pem</cert_file>\n"
           "<key_file>nowhere.key</key_file>\n"),
       9, XML_CHECK_ERROR, "<key_file> nowhere.key cannot be read"},
      {"http without port", "<config>\n<http_enable>1</http_enable>\n<ws_signal_server>ws://h/</ws_signal_server>\n"
                            "</config>",
       2, XML_CHECK_ERROR, "<http_enable> is 1 but <http_port> is not set"},
      {"listen address out of range", cfg("<http_server_ip>999.1.1.1</http_server_ip>\n"), 6, XML_CHECK_ERROR,
       "<http_server_ip> 999.1.1.1 is not an IPv4 or IPv6 address nor a name that resolves"},
      {"users apart",
       cfg("<user><username>a</username></user>\n<need_auth>1</need_auth>\n<user><username>b</username></user>\n"), 8,
       XML_CHECK_WARNING, "<user> is not read: entries of <user> must follow one another (the first is on line 6)"},
      {"need_auth without users", cfg("<need_auth>1</need_auth>\n"), 6, XML_CHECK_WARNING, "nobody can open the pages"},
      {"proxy without url", cfg("<application><name>a</name>\n<proxy><suffix>s</suffix></proxy>\n</application>\n"),
       7, XML_CHECK_ERROR, "a <proxy> without <url> is not read"},
      {"proxy scheme", cfg("<application><name>a</name><proxy><suffix>s</suffix>\n<url>ftp://h/x</url></proxy>"
                           "</application>\n"),
       7, XML_CHECK_ERROR, "no source client for this scheme"},
      {"audio codec", cfg("<application><name>a</name><output><audio>\n<codec>AAC</codec></audio></output>"
                          "</application>\n"),
       7, XML_CHECK_WARNING, "audio <codec> AAC is not known: PCMU is used"},
      {"channels", cfg("<application><name>a</name><output><audio><channels>6</channels></audio></output>"
                       "</application>\n"),
       6, XML_CHECK_ERROR, "<channels> value 6 is out of range (0 to 2)"},
      {"html_dir missing", cfg("<html_dir>/nonexistent/pages</html_dir>\n"), 6, XML_CHECK_ERROR, "is not a folder"},
      {"text after the root", cfg("") + "<config/>\n", 7, XML_CHECK_WARNING, "text after the root element"},
      {"announced garbage", cfg("<announced_ip>10.0.0.1/24</announced_ip>\n"), 6, XML_CHECK_ERROR,
       "<announced_ip> 10.0.0.1/24 is neither an address nor a host name"},
      {"announced IPv6 without ipv6_enable", cfg("<announced_ip>2001:db8::5</announced_ip>\n"), 6,
       XML_CHECK_WARNING, "is IPv6 but <ipv6_enable> is not 1"},
      {"announced name that does not resolve", cfg("<announced_ip>no-such-host.invalid</announced_ip>\n"), 6,
       XML_CHECK_WARNING, "cannot be resolved now"},
      {"too many announced",
       cfg("<announced_ip>10.0.0.1</announced_ip><announced_ip>10.0.0.2</announced_ip>"
           "<announced_ip>10.0.0.3</announced_ip><announced_ip>10.0.0.4</announced_ip>\n"
           "<announced_ip>10.0.0.5</announced_ip>\n"),
       7, XML_CHECK_WARNING, "only the first 4 <announced_ip> are read"},
      {"public URL scheme", cfg("<public_wss_signal_server>ws://m.example/</public_wss_signal_server>\n"), 6,
       XML_CHECK_ERROR, "<public_wss_signal_server> ws://m.example/ is not a wss:// URL"},
  };
  ScopedTempDir dir;
  // The https case names c.pem and nowhere.key. Only the first is created, so the key remains the
  // one finding.
  write_file("c.pem", "x");
  for (const Case& c : cases) {
    int errors = 0;
    std::vector<Found> found = check(c.text, &errors);
    // Stops the test if the number is wrong, because found[0] is read next. The dump then lists
    // what was reported instead.
    ASSERT_EQ(1u, found.size()) << c.name << "\n" << dump(found);
    EXPECT_EQ(c.line, found[0].line) << c.name << "\n" << dump(found);
    EXPECT_EQ(c.severity, found[0].severity) << c.name;
    // The table holds only a part of each message, so the rest of the wording may change without
    // touching the case.
    EXPECT_NE(std::string::npos, found[0].message.find(c.part)) << c.name << "\n" << dump(found);
    // Warnings must not add to the returned count: it is 1 for an error case and 0 for a warning
    // case, although both have one finding.
    EXPECT_EQ(c.severity == XML_CHECK_ERROR ? 1 : 0, errors) << c.name;
  }
}

// The counterpart to the table of broken files: settings that look unusual but are valid must give
// no finding at all.
TEST(ConfigCheck, GoodFilesPassClean) {
  ScopedTempDir dir;
  write_file("c.pem", "x");
  // The key is created here as well, since <key_file> is reported when it cannot be read.
  write_file("k.pem", "x");
  // The second text keeps its users next to each other and has <Application> right after
  // <application>, which counts as one run. It also shows that a frame rate may have decimals. In
  // the third text the <announced_ip> elements stand apart, which is allowed for them, and the
  // IPv6 address passes because <ipv6_enable> is 1. That text also needs localhost to resolve on
  // the machine running the test.
  const std::string texts[] = {
      cfg(""),
      cfg("<https_enable>1</https_enable><https_port>8443</https_port><cert_file>c.pem</cert_file>"
          "<key_file>k.pem</key_file>\n<log_stderr>1</log_stderr><html_dir>.</html_dir>\n"
          "<user><username>a</username><password>p</password></user><user><username>b</username></user>\n"
          "<need_auth>1</need_auth><gop_cache>0</gop_cache>\n"
          "<application><name>myapp</name><output><url>*.mp4</url><video><codec>H264</codec>"
          "<framerate>29.97</framerate></video><audio><codec>opus</codec></audio></output>"
          "<proxy><suffix>cam</suffix><url>rtsp://h/x</url><transfer>udp</transfer><ondemand>1</ondemand>"
          "<tls_verify>0</tls_verify><output><video><width>640</width></video></output></proxy>"
          "<proxy><suffix>srt</suffix><url>srt://h:9000</url></proxy></application>\n"
          "<Application><name>two</name></Application>\n"),
      cfg("<announced_ip>10.2.0.100</announced_ip>\n<ipv6_enable>1</ipv6_enable><announced_ip>2001:db8::5"
          "</announced_ip>\n<announced_ip>localhost</announced_ip>\n"
          "<public_ws_signal_server>ws://m.example:8080/</public_ws_signal_server>\n"
          "<public_wss_signal_server>wss://m.example/</public_wss_signal_server>\n"),
  };
  for (const auto& t : texts) {
    int errors = 0;
    std::vector<Found> found = check(t, &errors);
    EXPECT_EQ(0, errors) << dump(found);
    // An error count of 0 would still let warnings through, so the list itself must be empty.
    EXPECT_TRUE(found.empty()) << dump(found);
  }
}

TEST(ConfigCheck, ShippedFileIsClean) {
  std::string here = __FILE__;
  // Cuts the path of this source file at /tests/unit/ to get the top folder:
  // /src/tests/unit/velocast/x.cpp leads to /src/config/velocast.cfg. This needs the sources to be
  // in place at run time and compiled under a path with a folder before /tests/unit/.
  std::string text = read_file(here.substr(0, here.rfind("/tests/unit/")) + "/config/velocast.cfg");
  // Ends the test here if nothing was read; an empty text would only give the less helpful finding
  // that it is not well-formed.
  ASSERT_FALSE(text.empty());
  std::vector<Found> found = check(text);
  EXPECT_TRUE(found.empty()) << dump(found);
}

// Runs the -t check on a file and returns the report as a string; the exit value goes to rc. The
// report is written to a memory stream, so nothing has to be read back from disk.
std::string test_file(const std::string& path, int* rc) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  *rc = rtc_config_test_file(path.c_str(), out);
  // Must come before buf and len are used: a memory stream brings them up to date only when it is
  // flushed or closed.
  fclose(out);
  std::string s(buf, len);
  // The buffer belongs to the caller of open_memstream and is released with free, after its
  // content has been copied into s.
  free(buf);
  return s;
}

// Errors decide the exit value: 1 as soon as there is one, 0 with warnings alone. Findings of both
// kinds are printed in one list by line, not grouped by severity.
TEST(ConfigCheck, TestFileReportsInLineOrderAndExitsOneOnErrors) {
  ScopedTempDir dir;
  write_file("bad.cfg", "<config>\n<foo/>\n<http_enable>1</http_enable>\n<http_port>99999</http_port>\n</config>\n");
  int rc = -1;
  std::string out = test_file("bad.cfg", &rc);
  EXPECT_EQ(1, rc);
  EXPECT_EQ("bad.cfg:1: error: no signaling server: set <ws_signal_server> or <wss_signal_server>\n"
            "bad.cfg:2: warning: unknown element <foo> inside <config> is not read\n"
            "bad.cfg:4: error: <http_port> value 99999 is out of range (1 to 65535)\n"
            "velocast: configuration file bad.cfg test failed (2 errors, 1 warnings)\n",
            out);
  // cfg brings a port and a signaling URL, so <foo/> is all there is to report.
  write_file("warn.cfg", cfg("<foo/>\n"));
  out = test_file("warn.cfg", &rc);
  EXPECT_EQ(0, rc) << out;
  EXPECT_NE(std::string::npos, out.find("test is successful (1 warnings)")) << out;
  // This file was never written. Failing to read it gives 1, the same exit value as a file with
  // errors.
  out = test_file("missing.cfg", &rc);
  EXPECT_EQ(1, rc);
  EXPECT_NE(std::string::npos, out.find("missing.cfg: error: cannot be read")) << out;
}

// The order of the switches does not matter for -t, which may stand before or after -c. A list
// request wins over -t, and -h or an unknown switch such as -tx gives the usage text even when -t
// is there too.
TEST(ConfigCheck, CommandLineTestAndStderrSwitches) {
  struct {
    std::vector<std::string> args;
    int result;
    unsigned flags;
    std::string path;
  } cases[] = {
      {{"-t"}, RTC_ARGS_TEST, 0, ""},
      {{"-t", "-c", "v.cfg"}, RTC_ARGS_TEST, 0, "v.cfg"},
      {{"-c", "v.cfg", "-t", "-e"}, RTC_ARGS_TEST, RTC_ARGF_LOG_STDERR, "v.cfg"},
      {{"-e", "-c", "v.cfg"}, RTC_ARGS_RUN, RTC_ARGF_LOG_STDERR, "v.cfg"},
      {{"-l", "window", "-t"}, RTC_ARGS_LIST, 0, ""},
      {{"-tx"}, RTC_ARGS_USAGE, 0, ""},
      {{"-t", "-h"}, RTC_ARGS_USAGE, 0, ""},
  };
  for (const auto& c : cases) {
    // The parser takes char* arguments and the table is const, so it works on a copy.
    std::vector<std::string> copy = c.args;
    std::vector<char*> argv;
    std::string prog = "velocast";
    argv.push_back(prog.data());
    // argv points into the strings of copy, which must stay unchanged and alive until the call has
    // returned.
    for (auto& a : copy) argv.push_back(a.data());
    char path[RTC_CONFIG_PATH_SIZE];
    char list[16];
    // A value that no case expects, so flags that were not written fail the comparison.
    unsigned flags = 99;
    EXPECT_EQ(c.result, rtc_parse_args((int)argv.size(), argv.data(), path, list, sizeof(list), &flags)) << c.args[0];
    // Path and flags are compared only where the program goes on to use a configuration; for list
    // and usage the table entries are mere fillers.
    if (c.result == RTC_ARGS_RUN || c.result == RTC_ARGS_TEST) {
      EXPECT_EQ(c.flags, flags) << c.args[0];
      EXPECT_EQ(c.path, path) << c.args[0];
    }
  }
}

}  // namespace
