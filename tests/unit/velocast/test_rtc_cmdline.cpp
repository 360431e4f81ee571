#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "velocast/rtc_cmdline.h"

namespace {

struct ArgsCase {
  std::vector<std::string> args;
  int result;
  std::string path;
  std::string list;
};

TEST(Cmdline, OptionTable) {
  // Options start with "-" or "/", and a value may be attached or follow as the next argument.
  // Parsing stops at the first argument that is not an option, so "-h" after "bare.cfg" has no
  // effect, and it also stops at "-l" once that has its word. A path read before a bad option is
  // kept: "-c a.cfg -x" asks for usage but still yields a.cfg.
  const ArgsCase cases[] = {
      {{}, RTC_ARGS_RUN, "", ""},
      {{"-c", "my.cfg"}, RTC_ARGS_RUN, "my.cfg", ""},
      {{"-cmy.cfg"}, RTC_ARGS_RUN, "my.cfg", ""},
      {{"/c", "a.cfg"}, RTC_ARGS_RUN, "a.cfg", ""},
      {{"-c", "a.cfg", "-c", "b.cfg"}, RTC_ARGS_RUN, "b.cfg", ""},
      {{"-c"}, RTC_ARGS_USAGE, "", ""},
      {{"-c", "a.cfg", "-x"}, RTC_ARGS_USAGE, "a.cfg", ""},
      {{"-h"}, RTC_ARGS_USAGE, "", ""},
      {{"-:"}, RTC_ARGS_USAGE, "", ""},
      {{"-z"}, RTC_ARGS_USAGE, "", ""},
      {{"bare.cfg", "-h"}, RTC_ARGS_RUN, "", ""},
      {{"-", "-h"}, RTC_ARGS_RUN, "", ""},
      {{"--", "-h"}, RTC_ARGS_RUN, "", ""},
      {{"-c", "a.cfg", "rest", "-x"}, RTC_ARGS_RUN, "a.cfg", ""},
      {{"-l", "window"}, RTC_ARGS_LIST, "", "window"},
      {{"/l", "window"}, RTC_ARGS_LIST, "", "window"},
      {{"-ldevice"}, RTC_ARGS_LIST, "", "device"},
      {{"-l", "camera"}, RTC_ARGS_LIST, "", "camera"},
      {{"-l"}, RTC_ARGS_USAGE, "", ""},
      {{"-l", "window", "-x"}, RTC_ARGS_LIST, "", "window"},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    std::string prog = "velocast";
    argv.push_back(prog.data());
    // The parser takes writable char pointers, so it gets copies and the table stays const. The
    // copies must outlive the call, as argv only points into them. No null pointer ends argv, so
    // argc alone marks its end.
    std::vector<std::string> copy = c.args;
    for (auto& a : copy) argv.push_back(a.data());
    char path[RTC_CONFIG_PATH_SIZE];
    char list[64];
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(c.result, rtc_parse_args((int)argv.size(), argv.data(), path, list, sizeof(list))) << joined;
    EXPECT_EQ(c.path, path) << joined;
    // The list buffer starts uninitialised and is compared only for a list result. The path is
    // compared for every row, so the parser has to set it even without "-c".
    if (c.result == RTC_ARGS_LIST) {
      EXPECT_EQ(c.list, list) << joined;
    }
  }
}

TEST(Cmdline, PathIsCutTo255Characters) {
  std::string long_path(400, 'p');
  std::string opt = "-c";
  // The first entry only fills the program name slot, which is skipped; the second is the real
  // option.
  char* argv[] = {opt.data(), opt.data(), long_path.data()};
  char path[RTC_CONFIG_PATH_SIZE];
  char list[8];
  ASSERT_EQ(RTC_ARGS_RUN, rtc_parse_args(3, argv, path, list, sizeof(list)));
  EXPECT_EQ(std::string(255, 'p'), path);
}

std::string capture(void (*fn)(FILE*, const char*), const char* word) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  fn(out, word);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(Cmdline, UsageText) {
  std::string text = capture([](FILE* f, const char*) { rtc_print_usage(f); }, nullptr);
  EXPECT_EQ(
      "Usage : velocast {option}\r\n\r\n-c config\t\t\t\tspecify the configuration file\r\n"
      "-l [device|videodevice|audiodevice]\tlist available video or audio capture device\r\n"
      "-l [window]\t\t\t\tlist available application window\r\n"
      "-t \t\t\t\t\tcheck the configuration file and exit\r\n"
      "-e \t\t\t\t\talso write the log to standard error\r\n"
      "-h \t\t\t\t\tprint this information\r\n\r\n",
      text);
}

TEST(Cmdline, ListingHeaders) {
  struct {
    const char* word;
    std::vector<std::string> headers;
  } cases[] = {
      {"videodevice", {"\r\nAvailable video capture device : \r\n\r\n"}},
      {"audiodevice", {"\r\nAvailable audio capture device : \r\n\r\n"}},
      {"device", {"\r\nAvailable video capture device : \r\n\r\n", "\r\nAvailable audio capture device : \r\n\r\n"}},
      {"window", {"\r\nAvailable window name : \r\n\r\n"}},
  };
  for (const auto& c : cases) {
    std::string text = capture([](FILE* f, const char* w) { rtc_print_list(f, w); }, c.word);
    // Moving past each header found makes the order count: for "device" the video header must come
    // before the audio one, with whatever devices exist listed in between.
    size_t pos = 0;
    for (const auto& h : c.headers) {
      size_t at = text.find(h, pos);
      ASSERT_NE(std::string::npos, at) << c.word;
      pos = at + h.size();
    }
    EXPECT_EQ(0u, text.find(c.headers[0])) << c.word;
  }
  FILE* null_out = fopen("/dev/null", "w");
  // The return value tells a known list word (1) from an unknown one (0).
  EXPECT_EQ(0, rtc_print_list(null_out, "camera"));
  EXPECT_EQ(1, rtc_print_list(null_out, "window"));
  fclose(null_out);
}

}  // namespace
