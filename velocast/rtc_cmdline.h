// The command line of the program.
#pragma once
#include <cstdio>

enum {
  RTC_ARGS_RUN = 0,    // start with the configuration path found
  RTC_ARGS_USAGE = 1,  // print the usage text and exit
  RTC_ARGS_LIST = 2,   // print the listing named by list_word and exit
};

constexpr int RTC_CONFIG_PATH_SIZE = 256;

// Reads the options; fills path (RTC_CONFIG_PATH_SIZE bytes, empty when
// -c was not given) and, for -l, list_word (list_size bytes).
int rtc_parse_args(int argc, char** argv, char* path, char* list_word, int list_size);
void rtc_print_usage(FILE* out);
// Prints the list for "device", "videodevice", "audiodevice" or "window";
// 0 for another word.
int rtc_print_list(FILE* out, const char* word);
