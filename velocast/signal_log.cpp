// Signaling messages in the debug log, without their secrets: ICE
// passwords, TURN credentials, tickets and tokens are shown as "***".
#include <memory>

#include "runtime/sys_log.h"
#include "signaling/sig_redact.h"
#include "velocast/signal_internal.h"
#include "webrtc/sdp_mask.h"

namespace {

// A logged message is cut here; offers and answers fit.
constexpr size_t LOG_TEXT_MAX = 16 * 1024;

}  // namespace

void signal_log_msg(const char* caller, const char* text, int len) {
  if (log_get_level() > HT_LOG_DBG || !text || len < 0) return;
  std::unique_ptr<char[]> redacted(new (std::nothrow) char[LOG_TEXT_MAX]);
  std::unique_ptr<char[]> masked(new (std::nothrow) char[LOG_TEXT_MAX]);
  if (!redacted || !masked) return;
  sig_redact_json(text, (size_t)len, redacted.get(), LOG_TEXT_MAX);
  sdp_mask_secrets(redacted.get(), masked.get(), (int)LOG_TEXT_MAX);
  log_print(HT_LOG_DBG, "%s, buff=%s, len=%d\r\n", caller, masked.get(), len);
}
