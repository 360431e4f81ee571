// Proxy streams as session sources. The media proxy is not wired in yet: the
// opener fails with a log line, so a session for a proxy stream is not
// created.
#include "runtime/sys_log.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"

int rtc_media_proxy_init(RTC_SUA* sua, const RTC_PROXY* proxy) {
  log_print(HT_LOG_WARN, "%s, proxy uninit, key = %s, url = %s\r\n", "rtc_media_proxy_init", proxy->key, proxy->url);
  return 0;
}

void rtc_media_proxy_send(RTC_SUA* sua) {
  log_print(HT_LOG_ERR, "%s, proxy object is null\r\n", "rtc_media_proxy_send");
}
