// libsrtp's process-wide set-up and shut-down.
#include <srtp2/srtp.h>

#include "runtime/sys_log.h"
#include "velocast/rtc_srtp.h"

void rtc_srtp_init() {
  if (srtp_init() != srtp_err_status_ok) log_print(HT_LOG_ERR, "libsrtp init failed\r\n");
}

void rtc_srtp_deinit() { srtp_shutdown(); }
