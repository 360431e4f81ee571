#pragma once

// Initialises libsrtp; a failure is logged and the program goes on.
void rtc_srtp_init();
void rtc_srtp_deinit();
