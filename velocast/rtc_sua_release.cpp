// Ending a session, the one path: the main task takes it off the lookups by
// id, tells the browser why (through the signaling server) and stops its
// media, so nothing sends for it or feeds it any more; a session worker
// then destroys it (its parts go in reverse order of acquisition) and frees
// its slot. The workers also apply answers, whose name look-ups may take
// seconds.
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_feedback.h"
#include "velocast/rtc_job_pool.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"
#include "velocast/rtc_whip.h"
#include "velocast/signal_client.h"

namespace {

RtcJobPool g_workers;

// Every end but the browser's own close is told to the browser.
void tell_browser(RTC_SUA* sua) {
  SuaEnd why = static_cast<SuaEnd>(sua->end.load());
  if (why == SuaEnd::None || why == SuaEnd::BrowserClose) return;
  // A WHEP viewer has no signaling link: its resource keeps the reason.
  if (rtc_whip_viewer_ended(sua->sid, rtc_sua_end_text(why))) return;
  signal_send_close_msg(signal_cln(), sua->sid, rtc_sua_end_text(why));
}

void destroy(void* owner) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(owner);
  // An answer being applied ends within its own bound.
  rtc_sua_forget_jobs(sua);
  sua->release_parts();
  uint32_t idx = rtc_sua_index(sua);
  log_print(HT_LOG_INFO, "%s, p_sua=%p, index[%u]\r\n", "rtc_sua_set_idle_sua", (void*)sua, idx);
  rtc_sua_free_slot(sua);
  delete sua;
}

}  // namespace

void rtc_sua_retire_figures(RTC_SUA* sua) {
  if (!sua->pc) return;
  PC_STATS stats;
  pc_get_stats(sua->pc.get(), &stats);
  RTC_FEEDBACK_FIGURES f;
  rtc_feedback_figures(sua, &stats, &f);
  rtc_metrics_retire_feedback(&f);
}

void rtc_sua_forget_jobs(RTC_SUA* sua) { g_workers.forget(sua); }

int rtc_sua_workers_start(int threads) {
  if (threads <= 0) threads = rtc_pool_threads(4, 2, 4);
  return g_workers.start(threads, "session workers") ? 1 : 0;
}

void rtc_sua_workers_stop() { g_workers.stop(); }

int rtc_sua_workers_pending() { return g_workers.pending(); }

int rtc_sua_post_job(void (*fn)(void*), RTC_SUA* sua) { return g_workers.post(fn, sua) ? 1 : 0; }

void rtc_sua_set_idle_sua(RTC_SUA* sua, SuaEnd why) {
  if (!sua || !(sua->flags.load() & RTC_SUA_IN_USE)) return;
  if (sua->get_phase() == SuaPhase::Releasing) return;
  sua->end.store(static_cast<uint32_t>(why));
  sua->phase.store(static_cast<uint32_t>(SuaPhase::Releasing));
  sua->flags.fetch_and(~RTC_SUA_MEDIA_RUNNING);
  rtc_sua_unlist(sua);
  if (why != SuaEnd::None)
    log_print(HT_LOG_INFO, "%s, sua idx=%u, session %s ended: %s\r\n", __func__, rtc_sua_index(sua), sua->sid,
              rtc_sua_end_text(why));
  tell_browser(sua);
  rtc_media_stop(sua);
  if (!g_workers.post(destroy, sua)) destroy(sua);
}

void rtc_sua_release_all() {
  uint32_t n = rtc_sua_capacity();
  for (uint32_t i = 0; i < n; i++) {
    RTC_SUA* sua = rtc_sua_by_index(i);
    if (sua) rtc_sua_set_idle_sua(sua, SuaEnd::Stopping);
  }
  rtc_sua_workers_stop();
}
