/*
 * Hands out message records from one shared pool, each paired with a text buffer and two lists for
 * header and body lines. The pool has to be created before the first message is taken, and
 * messages should be returned before it is freed.
 */
#include "http/http_msg.h"

#include <cstring>

#include "runtime/sys_log.h"

namespace {
PPS_CTX* g_http_msg_fl = nullptr;
}

int http_msg_buf_init(uint32_t num) {
  if (g_http_msg_fl) return 1;
  g_http_msg_fl = pps_ctx_fl_init(num, sizeof(HTTPMSG));
  if (!g_http_msg_fl) return 0;
  log_print(HT_LOG_INFO, "%s, num = %lu\r\n", "http_msg_buf_init", (unsigned long)num);
  return 1;
}

void http_msg_buf_deinit() {
  pps_fl_free(g_http_msg_fl);
  g_http_msg_fl = nullptr;
}

PPS_CTX* http_msg_buf_pool() { return g_http_msg_fl; }

HTTPMSG* http_get_msg_buf(int size) {
  auto* msg = static_cast<HTTPMSG*>(pps_fl_pop(g_http_msg_fl));
  if (!msg) {
    log_print(HT_LOG_ERR, "%s, pop null!!!\r\n", "http_get_msg_buf");
    return nullptr;
  }
  memset(msg, 0, sizeof(HTTPMSG));
  // At least one byte is requested so that the terminator below has room.
  msg->msg_buf = net_buf_alloc(size > 0 ? uint32_t(size) : 1);
  if (!msg->msg_buf) {
    log_print(HT_LOG_ERR, "%s, net_buf_get_idle failed\r\n", "http_get_msg_buf");
    // The record goes back, or each failed allocation would shrink the pool by one.
    pps_fl_push(g_http_msg_fl, msg);
    return nullptr;
  }
  msg->msg_buf[0] = '\0';
  if (PPS_CTX* hdrv = hdrv_buf_pool()) {
    pps_ul_init_nm(hdrv, &msg->hdr_ctx, 0);
    pps_ul_init_nm(hdrv, &msg->ctt_ctx, 0);
  }
  return msg;
}

void http_free_msg(HTTPMSG* msg) {
  if (!msg) return;
  hdrv_ctx_free(&msg->hdr_ctx);
  hdrv_ctx_free(&msg->ctt_ctx);
  net_buf_release(msg->msg_buf);
  msg->msg_buf = nullptr;
  // Pushed last: from here on another thread may take the record, so its lists and buffer must
  // already be released.
  pps_fl_push(g_http_msg_fl, msg);
}
