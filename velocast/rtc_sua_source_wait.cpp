// Sessions whose proxy source was not there at the connect. The proxy they
// hold goes on trying; each timer tick looks whether the source came, and
// the session's peer connection (and so its offer) is made then. A source
// that does not come within the set-up time-out ends the session with
// "source unavailable".
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"

namespace {

void open_when_ready(RTC_SUA* sua, uint32_t now) {
  int ready = 0;
  {
    // The status endpoint reads the session's media under this lock.
    SysLock lock(rtc_sua_lock());
    ready = rtc_media_proxy_ready(sua);
  }
  if (ready > 0) {
    sua->flags.fetch_and(~RTC_SUA_SOURCE_WAIT);
    sua->times.media = sys_os_get_us();
    log_print(HT_LOG_INFO, "%s, session %s: the source came after %u s\r\n", "rtc_main_task", sua->sid,
              (unsigned)(now - sua->create_time));
    if (rtc_sua_open_peer(sua)) rtc_sua_set_idle_sua(sua, SuaEnd::ServerError);
    return;
  }
  // The time-out counts from the connect: the first wait for the source
  // came before the session was listed.
  uint64_t before_us = sua->create_us > sua->times.connect ? sua->create_us - sua->times.connect : 0;
  uint32_t waited = (uint32_t)(now - sua->create_time) + (uint32_t)(before_us / 1000000);
  if (ready == 0 && waited <= RTC_SUA_SETUP_TIMEOUT_SEC) return;
  rtc_media_proxy_give_up(sua);
  rtc_sua_set_idle_sua(sua, SuaEnd::SourceUnavailable);
}

}  // namespace

void rtc_sua_poll_waiting(uint32_t now) {
  uint32_t n = rtc_sua_capacity();
  for (uint32_t i = 0; i < n; i++) {
    RTC_SUA* sua = rtc_sua_by_index(i);
    if (!sua || sua->get_phase() != SuaPhase::Setup || !(sua->flags.load() & RTC_SUA_SOURCE_WAIT)) continue;
    open_when_ready(sua, now);
  }
}
