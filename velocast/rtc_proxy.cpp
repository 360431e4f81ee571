// Proxy streams: the media proxy objects come with the media proxy; until
// then no proxy is opened and the configured list only feeds the banner.
#include "velocast/rtc_proxy.h"

#include "velocast/rtc_config.h"

void rtc_proxy_init_all() {}

void rtc_proxy_free_all() {
  for (RTC_PROXY* p = g_rtc_proxy; p; p = p->next) p->proxy = nullptr;
}
