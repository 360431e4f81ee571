// Fixed pools of equal units in one block, with a free list and optional
// used lists. Links are 32-bit offsets from the block start (0 = none).
#pragma once
#include <cstdint>

struct PPS_NODE {
  uint32_t prev_node;
  uint32_t next_node;
  uint32_t node_flag;  // 0 detached, 1 in the free list, 2 in a used list
};

struct PPS_CTX {
  char* fl_base;
  uint32_t head_node;
  uint32_t tail_node;
  uint32_t node_num;
  uint32_t low_offset;
  uint32_t high_offset;
  uint32_t unit_size;  // payload size + sizeof(PPS_NODE)
  void* ctx_mutex;
};

constexpr uint32_t PPS_INVALID_INDEX = 0xFFFFFFFF;

PPS_CTX* pps_ctx_fl_init(uint32_t node_num, uint32_t content_size);
void pps_fl_free(PPS_CTX* fl_ctx);
void* pps_fl_pop(PPS_CTX* fl_ctx);
int pps_fl_push(PPS_CTX* fl_ctx, void* content_ptr);
int pps_fl_push_tail(PPS_CTX* fl_ctx, void* content_ptr);

uint32_t pps_get_index(PPS_CTX* ctx, void* content_ptr);
void* pps_get_node_by_index(PPS_CTX* ctx, uint32_t index);
int pps_safe_node(PPS_CTX* ctx, void* content_ptr);
uint32_t pps_node_count(PPS_CTX* ctx);

PPS_CTX* pps_ul_init(PPS_CTX* fl_ctx);
// Initialises a used list in place; with need_mutex 0 it has no mutex.
int pps_ul_init_nm(PPS_CTX* fl_ctx, PPS_CTX* ul_ctx, int need_mutex);
void pps_ul_free(PPS_CTX* ul_ctx);
int pps_ul_add(PPS_CTX* ul_ctx, void* content_ptr);
int pps_ul_del(PPS_CTX* ul_ctx, void* content_ptr);

void* pps_lookup_start(PPS_CTX* ul_ctx);
void* pps_lookup_next(PPS_CTX* ul_ctx, void* content_ptr);
void pps_lookup_end(PPS_CTX* ul_ctx);

void pps_wait_mutex(PPS_CTX* ctx);
void pps_post_mutex(PPS_CTX* ctx);
