// The command line of the program.
#pragma once
#include <cstdio>

enum {
  RTC_ARGS_RUN = 0,    // start with the configuration path found
  RTC_ARGS_USAGE = 1,  // print the usage text and exit
  RTC_ARGS_LIST = 2,   // print the listing named by list_word and exit
  RTC_ARGS_TEST = 3,   // -t: check the configuration file and exit
};

// Switches of the command line (the optional flags of rtc_parse_args).
enum : unsigned {
  RTC_ARGF_LOG_STDERR = 1u << 0,  // -e: log lines also go to standard error
};

constexpr int RTC_CONFIG_PATH_SIZE = 256;

// Reads the options; fills path (RTC_CONFIG_PATH_SIZE bytes, empty when
// -c was not given) and, for -l, list_word (list_size bytes). -t and -e take
// no value; flags (optional) receives RTC_ARGF_* bits.
int rtc_parse_args(int argc, char** argv, char* path, char* list_word, int list_size, unsigned* flags = nullptr);
void rtc_print_usage(FILE* out);
// Prints the list for "device", "videodevice", "audiodevice" or "window";
// 0 for another word.
int rtc_print_list(FILE* out, const char* word);
