// Process-wide buffer pools: net_buf (2048-byte buffers) and hdrv_buf (one
// parsed header line each).
#pragma once
#include <cstdint>

#include "runtime/ppstack.h"

constexpr uint32_t NET_BUF_SIZE = 2048;

// One header or content line of a parsed HTTP or RTSP message. The value
// points into the message's own buffer.
struct HDRV {
  char header[32];
  char* value_string;
};

// Creates net_buf (B + 4U units) and hdrv_buf (8 times that), B = 2P + 32.
// Pools that already exist are kept. Returns 1 when both exist afterwards.
int sys_buf_init(int max_users, int proxy_count);
// Meetpoint's sizing: hdrv_buf only.
int hdrv_buf_init(uint32_t num);
void sys_buf_deinit();

PPS_CTX* net_buf_pool();
PPS_CTX* hdrv_buf_pool();

void* net_buf_get_idle();
HDRV* hdrv_buf_get_idle();

// A buffer of at least size bytes: a net_buf unit when it fits and the pool
// exists, otherwise a heap block. Release with net_buf_release.
char* net_buf_alloc(uint32_t size);
void net_buf_release(void* buf);

// Returns every HDRV of a used list to hdrv_buf.
void hdrv_ctx_free(PPS_CTX* hdrv_ctx);
