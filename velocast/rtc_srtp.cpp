// Process-wide WebRTC security set-up: libsrtp, through the SRTP layer's own
// guard, which the peer connections also use (libsrtp refuses a second
// srtp_init), and the stock of DTLS keys that keeps key generation off the
// path of a new browser connection.
#include "velocast/rtc_srtp.h"

#include "webrtc/dtls_cert_stock.h"
#include "webrtc/srtp_session.h"

namespace {
// Enough for two browsers arriving together; the stock refills in the background.
constexpr int kReadyCertificates = 2;
}  // namespace

void rtc_srtp_init() {
  srtp_lib_init();
  dtls_cert_stock_start(kReadyCertificates);
}

void rtc_srtp_deinit() {
  dtls_cert_stock_stop();
  srtp_lib_shutdown();
}
