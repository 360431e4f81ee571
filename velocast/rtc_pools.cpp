// Shared pools: B = 2P + 32 base units, plus per-user shares.
#include "velocast/rtc_pools.h"

#include "http/http_msg.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "sources/rtsp_msg.h"

// Creates the pools with sizes from two counts (10 proxies and 100 users make base 52, so 252 HTTP
// units and 52 RTSP units), goes on past a pool that fails, and releases them in reverse order.
void rtc_pools_init(int max_users, int proxy_count) {
  uint32_t base = 2u * (uint32_t)proxy_count + 32u;
  sys_buf_init(max_users, proxy_count);
  if (!http_msg_buf_init(base + 2u * (uint32_t)max_users))
    log_print(HT_LOG_ERR, "%s, http_msg_buf_init failed!!!\r\n", "sys_buf_init");
  if (!rtsp_msg_buf_init(base)) log_print(HT_LOG_ERR, "%s, rtsp_msg_buf_init failed!!!\r\n", "sys_buf_init");
}

void rtc_pools_deinit() {
  rtsp_msg_buf_deinit();
  http_msg_buf_deinit();
  sys_buf_deinit();
}
