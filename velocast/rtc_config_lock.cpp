// The lock that lets a reload and the stream API change the configuration
// while sessions, the web server and the signaling thread read it.
#include "runtime/sys_os.h"
#include "velocast/rtc_config.h"

void* rtc_config_lock() {
  // Made before any thread runs (first use is the start) and kept to exit.
  static void* mutex = sys_os_create_mutex();
  return mutex;
}

int rtc_config_need_auth() {
  SysLock lock(rtc_config_lock());
  return (g_rtc_cfg.flags & RTC_CFG_NEED_AUTH) ? 1 : 0;
}

int rtc_config_loop_nums() {
  SysLock lock(rtc_config_lock());
  return g_rtc_cfg.loop_nums;
}
