// RTSP message pool, building of requests and serializing.
#include "sources/rtsp_msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"

namespace {
// Takes RTSP message records from one shared pool, fills them and writes them out as text.
// rtsp_msg_buf_init() has to run before a record is requested. The building calls put each
// formatted value into the record's own text buffer and keep pointers to it in the start line and
// the header nodes; rtsp_msg_serialize() then walks these in order. rtsp_free_msg() gives
// everything back, after which none of those pointers may be used.
PPS_CTX* g_rtsp_msg_fl = nullptr;

// Formats at the end of the text buffer; returns the text, or null.
char* format_text(RTSP_MSG* msg, const char* fn, const char* fmt, va_list ap) {
  // Building stops at 1600 bytes even in a larger buffer. With 1590 used, room is 10: nine
  // characters and their NUL fit, ten are refused.
  uint32_t limit = msg->buf_size < RTSP_TX_TEXT_SIZE ? msg->buf_size : RTSP_TX_TEXT_SIZE;
  if (msg->buf_used >= limit) {
    log_print(HT_LOG_ERR, "%s, vsnprintf return %d !!!\r\n", fn, -1);
    return nullptr;
  }
  char* dst = msg->msg_buf + msg->buf_used;
  int room = int(limit - msg->buf_used);
  int n = vsnprintf(dst, size_t(room), fmt, ap);
  if (n < 0 || n >= room) {
    log_print(HT_LOG_ERR, "%s, vsnprintf return %d !!!\r\n", fn, n);
    // buf_used has not moved, so the next value overwrites the cut text.
    dst[0] = '\0';
    return nullptr;
  }
  // Counts the NUL too, so that each value stays a string of its own.
  msg->buf_used += uint32_t(n + 1);
  return dst;
}

}  // namespace

int rtsp_msg_buf_init(uint32_t num) {
  if (g_rtsp_msg_fl) return 1;
  g_rtsp_msg_fl = pps_ctx_fl_init(num, sizeof(RTSP_MSG));
  if (!g_rtsp_msg_fl) return 0;
  log_print(HT_LOG_INFO, "%s, num = %lu\r\n", "rtsp_msg_buf_init", (unsigned long)num);
  return 1;
}

void rtsp_msg_buf_deinit() {
  pps_fl_free(g_rtsp_msg_fl);
  g_rtsp_msg_fl = nullptr;
}

PPS_CTX* rtsp_msg_buf_pool() { return g_rtsp_msg_fl; }

RTSP_MSG* rtsp_get_msg_buf_size(uint32_t size) {
  auto* msg = static_cast<RTSP_MSG*>(pps_fl_pop(g_rtsp_msg_fl));
  if (!msg) return nullptr;
  // A pooled record may still hold what its last user left; pointers and counts must start at
  // zero.
  memset(msg, 0, sizeof(RTSP_MSG));
  if (size < NET_BUF_SIZE) size = NET_BUF_SIZE;
  msg->msg_buf = net_buf_alloc(size);
  if (!msg->msg_buf) {
    pps_fl_push(g_rtsp_msg_fl, msg);
    return nullptr;
  }
  msg->msg_buf[0] = '\0';
  msg->buf_size = size;
  msg->msg_type = RTSP_MSG_NONE;
  if (PPS_CTX* hdrv = hdrv_buf_pool()) {
    pps_ul_init_nm(hdrv, &msg->hdr_ctx, 0);
    pps_ul_init_nm(hdrv, &msg->ctt_ctx, 0);
  }
  return msg;
}

RTSP_MSG* rtsp_get_msg_buf() { return rtsp_get_msg_buf_size(NET_BUF_SIZE); }

void rtsp_free_msg(RTSP_MSG* msg) {
  if (!msg) return;
  hdrv_ctx_free(&msg->hdr_ctx);
  hdrv_ctx_free(&msg->ctt_ctx);
  net_buf_release(msg->msg_buf);
  msg->msg_buf = nullptr;
  pps_fl_push(g_rtsp_msg_fl, msg);
}

int rtsp_add_tx_msg_fline(RTSP_MSG* msg, const char* method, const char* fmt, ...) {
  if (!msg || !method) return 0;
  va_list ap;
  va_start(ap, fmt);
  char* text = format_text(msg, "rtsp_add_tx_msg_fline", fmt, ap);
  va_end(ap);
  if (!text) return 0;
  snprintf(msg->first_line, sizeof(msg->first_line), "%.31s", method);
  msg->value_string = text;
  msg->msg_type = RTSP_MSG_REQUEST;
  return 1;
}

int rtsp_add_tx_msg_line(RTSP_MSG* msg, const char* name, const char* fmt, ...) {
  if (!msg || !name) return 0;
  // The node is taken before the text is formatted, so no buffer space is spent when none is idle;
  // if formatting fails, the node goes back to its pool.
  HDRV* line = hdrv_buf_get_idle();
  if (!line) {
    log_print(HT_LOG_ERR, "%s, hdrv_buf_get_idle return NULL!!!\r\n", "rtsp_add_tx_msg_line");
    return 0;
  }
  va_list ap;
  va_start(ap, fmt);
  char* text = format_text(msg, "rtsp_add_tx_msg_line", fmt, ap);
  va_end(ap);
  if (!text) {
    pps_fl_push(hdrv_buf_pool(), line);
    return 0;
  }
  snprintf(line->header, sizeof(line->header), "%.31s", name);
  line->value_string = text;
  pps_ul_add(&msg->hdr_ctx, line);
  return 1;
}

namespace {

bool put(char* buf, int size, int* pos, const char* fmt, const char* a, const char* b) {
  int room = size - *pos;
  int n = b ? snprintf(buf + *pos, size_t(room), fmt, a, b) : snprintf(buf + *pos, size_t(room), fmt, a);
  // n leaves out the NUL, so n equal to room already means cut text; pos then stays where it was.
  if (n < 0 || n >= room) return false;
  *pos += n;
  return true;
}

bool put_lines(PPS_CTX* list, char* buf, int size, int* pos, const char* with_name, const char* value_only) {
  bool ok = true;
  for (auto* line = static_cast<HDRV*>(pps_lookup_start(list)); line && ok;
       line = static_cast<HDRV*>(pps_lookup_next(list, line))) {
    const char* value = line->value_string ? line->value_string : "";
    ok = line->header[0] ? put(buf, size, pos, with_name, line->header, value)
                         : put(buf, size, pos, value_only, value, nullptr);
  }
  // Reached on failure too, so that the lookup begun by pps_lookup_start() is always ended.
  pps_lookup_end(list);
  return ok;
}

}  // namespace

int rtsp_msg_serialize(RTSP_MSG* msg, char* buf, int size) {
  if (!msg || !buf || size <= 0) return -1;
  int pos = 0;
  const char* rest = msg->value_string ? msg->value_string : "";
  if (!put(buf, size, &pos, "%s %s\r\n", msg->first_line, rest)) return -1;
  if (!put_lines(&msg->hdr_ctx, buf, size, &pos, "%s: %s\r\n", "%s\r\n")) return -1;
  if (!put(buf, size, &pos, "%s", "\r\n", nullptr)) return -1;
  if (!put_lines(&msg->ctt_ctx, buf, size, &pos, "%s=%s\r\n", "%s\r\n")) return -1;
  // Length without the NUL that snprintf adds, so buf has to be at least one byte larger than the
  // message.
  return pos;
}
