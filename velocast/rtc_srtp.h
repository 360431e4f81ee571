#pragma once

// Initialises libsrtp and starts the DTLS key stock; a failure is logged and
// the program goes on.
void rtc_srtp_init();
void rtc_srtp_deinit();
