// The console banner with the play URLs of every application and proxy.
#pragma once
#include <cstdio>

// One listener as the banner sees it: host4/host6 are the addresses it
// listens on for each family (null when it does not listen there).
struct RTC_BANNER_LISTENER {
  int enabled;
  int port;
  const char* host4;
  const char* host6;
};

// Prints the banner for the configured applications and proxies.
void rtc_print_banner(FILE* out, const RTC_BANNER_LISTENER* http, const RTC_BANNER_LISTENER* https);
// Prints the banner for the running listeners of the program.
void rtc_print_start_banner();
