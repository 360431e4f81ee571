/*
 * Sets up two shared unit pools and moves buffers in and out of them. Buffers too large for a pool
 * unit come from the heap, and release tells the two apart by address. The pools must therefore
 * outlive the units taken from them.
 */
#include "runtime/sys_buf.h"

#include <cstdlib>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {
PPS_CTX* g_net_buf = nullptr;
PPS_CTX* g_hdrv_buf = nullptr;

PPS_CTX* create_pool(uint32_t num, uint32_t unit, const char* name) {
  PPS_CTX* pool = pps_ctx_fl_init(num, unit);
  if (pool) log_print(HT_LOG_INFO, "%s, num = %lu\r\n", name, (unsigned long)num);
  return pool;
}
}  // namespace

int sys_buf_init(int max_users, int proxy_count) {
  uint32_t users = max_users > 0 ? uint32_t(max_users) : 16;
  uint32_t proxies = proxy_count > 0 ? uint32_t(proxy_count) : 0;
  // With both arguments 0, users becomes 16, giving 0 + 32 + 64 = 96 network buffers and 8 * 96 =
  // 768 header units.
  uint32_t net_num = 2 * proxies + 32 + 4 * users;

  if (!g_net_buf) {
    g_net_buf = create_pool(net_num, NET_BUF_SIZE, "net_buf_init");
    if (!g_net_buf) {
      log_print(HT_LOG_ERR, "%s, net_buf_init failed!!!\r\n", "sys_buf_init");
      return 0;
    }
  }
  if (!g_hdrv_buf) {
    g_hdrv_buf = create_pool(8 * net_num, sizeof(HDRV), "hdrv_buf_init");
    if (!g_hdrv_buf) {
      log_print(HT_LOG_ERR, "%s, hdrv_buf_init failed!!!\r\n", "sys_buf_init");
      return 0;
    }
  }
  return 1;
}

int hdrv_buf_init(uint32_t num) {
  if (g_hdrv_buf) return 1;
  g_hdrv_buf = create_pool(num, sizeof(HDRV), "hdrv_buf_init");
  return g_hdrv_buf ? 1 : 0;
}

void sys_buf_deinit() {
  pps_fl_free(g_net_buf);
  g_net_buf = nullptr;
  pps_fl_free(g_hdrv_buf);
  g_hdrv_buf = nullptr;
}

PPS_CTX* net_buf_pool() { return g_net_buf; }
PPS_CTX* hdrv_buf_pool() { return g_hdrv_buf; }

void* net_buf_get_idle() { return pps_fl_pop(g_net_buf); }

HDRV* hdrv_buf_get_idle() { return static_cast<HDRV*>(pps_fl_pop(g_hdrv_buf)); }

char* net_buf_alloc(uint32_t size) {
  // A small request does not fall back to the heap when the existing pool is exhausted; it returns
  // null.
  if (size <= NET_BUF_SIZE && g_net_buf) return static_cast<char*>(net_buf_get_idle());
  return static_cast<char*>(malloc(size));
}

void net_buf_release(void* buf) {
  if (!buf) return;
  if (g_net_buf && pps_safe_node(g_net_buf, buf)) pps_fl_push_tail(g_net_buf, buf);
  else free(buf);
}

void hdrv_ctx_free(PPS_CTX* hdrv_ctx) {
  if (!hdrv_ctx) return;
  pps_wait_mutex(hdrv_ctx);
  auto* line = static_cast<HDRV*>(pps_lookup_start(hdrv_ctx));
  while (line) {
    // The next line is read first because pps_ul_del zeroes the links. The mutex is entered here
    // and again by pps_lookup_start, hence the two releases at the end.
    auto* next = static_cast<HDRV*>(pps_lookup_next(hdrv_ctx, line));
    pps_ul_del(hdrv_ctx, line);
    line->header[0] = '\0';
    line->value_string = nullptr;
    pps_fl_push(g_hdrv_buf, line);
    line = next;
  }
  pps_lookup_end(hdrv_ctx);
  pps_post_mutex(hdrv_ctx);
}
