// libsrtp's process-wide set-up and shut-down, through the SRTP layer's own
// guard, which the peer connections also use (libsrtp refuses a second
// srtp_init).
#include "velocast/rtc_srtp.h"

#include "webrtc/srtp_session.h"

void rtc_srtp_init() { srtp_lib_init(); }

void rtc_srtp_deinit() { srtp_lib_shutdown(); }
