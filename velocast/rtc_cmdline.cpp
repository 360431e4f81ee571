// Option parsing: -c config, -l list, -t, -e, -h; "-" or "/" introduces an
// option.
#include "velocast/rtc_cmdline.h"

#include <cstring>

namespace {

const char* const kUsage =
    "Usage : velocast {option}\r\n\r\n"
    "-c config\t\t\t\tspecify the configuration file\r\n"
    "-l [device|videodevice|audiodevice]\tlist available video or audio capture device\r\n"
    "-l [window]\t\t\t\tlist available application window\r\n"
    "-t \t\t\t\t\tcheck the configuration file and exit\r\n"
    "-e \t\t\t\t\talso write the log to standard error\r\n"
    "-h \t\t\t\t\tprint this information\r\n\r\n";

bool is_option(const char* arg) {
  if (arg[0] != '-' && arg[0] != '/') return false;
  // A lone "-" or "--" ends the options.
  return strcmp(arg, "-") != 0 && strcmp(arg, "--") != 0;
}

}  // namespace

void rtc_print_usage(FILE* out) {
  fputs(kUsage, out);
  fflush(out);
}

int rtc_parse_args(int argc, char** argv, char* path, char* list_word, int list_size, unsigned* flags) {
  memset(path, 0, RTC_CONFIG_PATH_SIZE);
  if (list_size > 0) list_word[0] = '\0';
  if (flags) *flags = 0;
  bool test = false;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (!is_option(arg)) break;
    char letter = arg[1];
    if ((letter == 't' || letter == 'e') && arg[2] == '\0') {
      if (letter == 't') test = true;
      if (letter == 'e' && flags) *flags |= RTC_ARGF_LOG_STDERR;
      continue;
    }
    if (letter != 'c' && letter != 'l') return RTC_ARGS_USAGE;  // -h, unknown letters, ':'
    const char* value = arg[2] ? arg + 2 : nullptr;
    if (!value) {
      if (i + 1 >= argc) return RTC_ARGS_USAGE;
      value = argv[++i];
    }
    if (letter == 'l') {
      snprintf(list_word, (size_t)list_size, "%s", value);
      return RTC_ARGS_LIST;
    }
    snprintf(path, RTC_CONFIG_PATH_SIZE, "%s", value);
  }
  return test ? RTC_ARGS_TEST : RTC_ARGS_RUN;
}
