// What a resource's PATCH and DELETE do to the session behind it.
#include <cstring>
#include <mutex>

#include "runtime/sys_log.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_whip_session.h"

namespace {

// Carries out operations on the session behind a resource, going by kind: WHIP calls go to the
// publisher functions with the stored pointer and generation, the others to a viewer record. That
// record is looked up by index and accepted only if its serial is still the stored one, so a
// record reused for another session counts as gone.
RTC_SUA* viewer_of(const RTC_WHIP_RESOURCE* r) {
  RTC_SUA* sua = rtc_sua_by_index(r->sua_index);
  if (!sua || sua->serial.load() != r->sua_serial) return nullptr;
  return sua;
}

int add_to_viewer(const RTC_WHIP_RESOURCE* r, const char* line) {
  RTC_SUA* sua = viewer_of(r);
  if (!sua) return -1;
  std::lock_guard<std::mutex> use(sua->pc_use);
  return sua->pc ? pc_add_remote_candidate(sua->pc.get(), line) : -1;
}

}  // namespace

int rtc_whip_add_candidates(const RTC_WHIP_RESOURCE* r, const char* frag, int len) {
  if (!rtc_whip_alive(r)) return 404;
  int taken = 0, bad = 0;
  for (int pos = 0; pos < len;) {
    const char* line = frag + pos;
    const char* nl = static_cast<const char*>(memchr(line, '\n', size_t(len - pos)));
    int n = nl ? int(nl - line) : len - pos;
    // Steps past the newline before trimming shortens n: for "a=candidate:1\r\n" n is 14, pos
    // moves by 15, and n then drops to 13.
    pos += n + 1;
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == ' ')) n--;
    if (n <= 12 || strncmp(line, "a=candidate:", 12) != 0) continue;
    char cand[256];
    // The "a=" is dropped and a NUL added, so a line of 257 characters just fits and one of 258 is
    // counted as bad.
    if (n - 2 >= int(sizeof(cand))) {
      bad++;
      continue;
    }
    memcpy(cand, line + 2, size_t(n - 2));
    cand[n - 2] = '\0';
    int ok = r->kind == HTTPD_WHEP ? add_to_viewer(r, cand)
                                   : rtc_whip_publish_candidate(r->publisher, r->sua_serial, cand);
    if (ok == 0) taken++;
    else bad++;
  }
  log_print(HT_LOG_DBG, "%s, %d candidates taken, %d not\r\n", __func__, taken, bad);
  return 204;
}

void rtc_whip_end(const RTC_WHIP_RESOURCE* r) {
  if (r->kind == HTTPD_WHIP) {
    rtc_whip_publish_end(r->publisher, r->sua_serial);
    return;
  }
  RTC_SUA* sua = viewer_of(r);
  if (sua) rtc_sua_request_end(sua, SuaEnd::BrowserClose);
}

int rtc_whip_alive(const RTC_WHIP_RESOURCE* r) {
  if (r->kind == HTTPD_WHIP) return rtc_whip_publish_alive(r->publisher, r->sua_serial);
  RTC_SUA* sua = viewer_of(r);
  // A viewer whose end has been requested counts as gone even while its record still exists.
  return sua && static_cast<SuaEnd>(sua->end.load()) == SuaEnd::None;
}
