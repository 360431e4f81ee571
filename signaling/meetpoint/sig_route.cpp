/*
 * Looks a session up by id and admits a sender only by pointer match with a permitted end; callers
 * hold the core lock, since none is taken here.
 */
#include "signaling/meetpoint/sig_route.h"

#include "runtime/sys_log.h"
#include "signaling/meetpoint/sig_pool.h"

SigRoute sig_route_session(SIG_RUA* sender, const char* id, int ends, SIG_SUA** out) {
  *out = nullptr;
  SIG_SUA* sua = sig_sua_find_by_id(id);
  if (sua == nullptr) return SigRoute::Gone;
  bool allowed =
      ((ends & SIG_END_BROWSER) && sua->p_browser == sender) || ((ends & SIG_END_DEVICE) && sua->p_device == sender);
  if (!allowed) return SigRoute::Foreign;
  *out = sua;
  return SigRoute::Found;
}

SIG_RUA* sig_route_other(const SIG_SUA* sua, const SIG_RUA* sender) {
  // Null when the other end is on another meetpoint; a sender that is neither end gets the
  // browser.
  return sua->p_browser == sender ? sua->p_device : sua->p_browser;
}

int sig_route_gone(const char* handler, const char* id) {
  log_print(HT_LOG_DBG, "%s, session %s has ended, message dropped\r\n", handler, id ? id : "");
  return 1;
}
