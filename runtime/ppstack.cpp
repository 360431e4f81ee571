/*
 * Carves one heap block into equal units and hands out payload pointers, while the list links sit
 * in a small header in front of each payload. A unit normally goes from the free list to detached
 * with pps_fl_pop, into a used list with pps_ul_add, out with pps_ul_del, and back with a push;
 * node_flag records the stage so that a misplaced step can be refused. Lists over one block share
 * the same link fields, so a unit belongs to one list at a time. The link helpers do no locking
 * themselves.
 */
#include "runtime/ppstack.h"

#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

constexpr uint32_t kNodeSize = sizeof(PPS_NODE);
// Payloads (after header and node) start 16-byte aligned; strides keep 8.
constexpr uint32_t kHeaderSize = ((sizeof(PPS_CTX) + kNodeSize + 15) & ~15u) - kNodeSize;

enum : uint32_t { kDetached = 0, kInFreeList = 1, kInUsedList = 2 };

inline PPS_NODE* node_at(const PPS_CTX* ctx, uint32_t offset) {
  return reinterpret_cast<PPS_NODE*>(ctx->fl_base + offset);
}

// Offset of the node header in front of a payload.
inline uint32_t node_offset(const PPS_CTX* ctx, void* content_ptr) {
  return uint32_t(static_cast<char*>(content_ptr) - ctx->fl_base) - kNodeSize;
}

inline void* payload_of(const PPS_CTX* ctx, uint32_t offset) { return ctx->fl_base + offset + kNodeSize; }

// Both bounds are payload starts, so the upper one is inclusive: it marks the last unit, not the
// end of the block. Whether p hits a unit exactly is checked separately.
inline bool in_range(const PPS_CTX* ctx, void* p) {
  char* c = static_cast<char*>(p);
  return c >= ctx->fl_base + ctx->low_offset && c <= ctx->fl_base + ctx->high_offset;
}

void log_misaligned(const char* func, PPS_CTX* ctx, void* p) {
  uint32_t rel = uint32_t(static_cast<char*>(p) - ctx->fl_base - ctx->low_offset);
  log_print(HT_LOG_WARN,
            "%s, unit ptr error,pps_ctx[0x%08x],ptr[0x%08x],low_offset[0x%08x],offset[0x%08x],like entry[%u]\r\n", func,
            uint32_t(uintptr_t(ctx)), uint32_t(uintptr_t(p)), ctx->low_offset, rel % ctx->unit_size,
            rel / ctx->unit_size);
}

// Offset 0 can mean "no neighbour" because the block starts with the PPS_CTX, so no node lies
// there. When the list was empty, the new node becomes the tail as well.
void link_head(PPS_CTX* ctx, uint32_t off) {
  PPS_NODE* n = node_at(ctx, off);
  n->prev_node = 0;
  n->next_node = ctx->head_node;
  if (ctx->head_node) node_at(ctx, ctx->head_node)->prev_node = off;
  else ctx->tail_node = off;
  ctx->head_node = off;
  ctx->node_num++;
}

void link_tail(PPS_CTX* ctx, uint32_t off) {
  PPS_NODE* n = node_at(ctx, off);
  n->next_node = 0;
  n->prev_node = ctx->tail_node;
  if (ctx->tail_node) node_at(ctx, ctx->tail_node)->next_node = off;
  else ctx->head_node = off;
  ctx->tail_node = off;
  ctx->node_num++;
}

// The unit must be in this very list: a missing neighbour is taken to mean it is the head or tail,
// and that end of ctx is rewritten. Its links are zeroed, so a walk has to read the next unit
// before removing this one.
void unlink(PPS_CTX* ctx, uint32_t off) {
  PPS_NODE* n = node_at(ctx, off);
  if (n->prev_node) node_at(ctx, n->prev_node)->next_node = n->next_node;
  else ctx->head_node = n->next_node;
  if (n->next_node) node_at(ctx, n->next_node)->prev_node = n->prev_node;
  else ctx->tail_node = n->prev_node;
  ctx->node_num--;
  n->prev_node = 0;
  n->next_node = 0;
}

int push_common(PPS_CTX* fl_ctx, void* content_ptr, bool tail, const char* func) {
  if (!fl_ctx || !content_ptr) return 0;
  if (!pps_safe_node(fl_ctx, content_ptr)) {
    log_print(HT_LOG_WARN, "%s, unit ptr error!!!\r\n", func);
    return 0;
  }
  uint32_t off = node_offset(fl_ctx, content_ptr);
  SysLock lock(fl_ctx->ctx_mutex);
  PPS_NODE* n = node_at(fl_ctx, off);
  // Linking a free unit a second time would corrupt the chain. The flag is tested under the lock
  // because another thread may push the same pointer. A unit in a used list must leave it through
  // pps_ul_del first.
  if (n->node_flag == kInFreeList) {
    log_print(HT_LOG_WARN, "%s, unit node %d already in freelist !!!\r\n", func,
              int(pps_get_index(fl_ctx, content_ptr)));
    return 0;
  }
  n->node_flag = kInFreeList;
  if (tail) link_tail(fl_ctx, off);
  else link_head(fl_ctx, off);
  return 1;
}

}  // namespace

PPS_CTX* pps_ctx_fl_init(uint32_t node_num, uint32_t content_size) {
  // A 2048-byte payload gives 2048 + 12 + 7 = 2067, rounded down to a stride of 2064. With a
  // 40-byte PPS_CTX the first payload is at offset 64, the second at 2128.
  uint32_t stride = (content_size + kNodeSize + 7) & ~7u;  // keep payloads 8-byte aligned
  size_t len = size_t(kHeaderSize) + size_t(node_num) * stride;
  char* block = static_cast<char*>(calloc(1, len));
  if (!block) {
    log_print(HT_LOG_ERR, "%s, memory malloc failed,len = %d\r\n", "pps_ctx_fl_init", int(len));
    return nullptr;
  }
  auto* ctx = reinterpret_cast<PPS_CTX*>(block);
  ctx->fl_base = block;
  ctx->unit_size = stride;
  ctx->low_offset = kHeaderSize + kNodeSize;
  ctx->high_offset = node_num ? ctx->low_offset + (node_num - 1) * stride : ctx->low_offset;
  // Linking in address order makes the first pops return index 0, 1, 2. No lock is needed, as no
  // other thread has the context yet.
  for (uint32_t i = 0; i < node_num; i++) {
    uint32_t off = kHeaderSize + i * stride;
    node_at(ctx, off)->node_flag = kInFreeList;
    link_tail(ctx, off);
  }
  ctx->ctx_mutex = sys_os_create_mutex();
  return ctx;
}

void pps_fl_free(PPS_CTX* fl_ctx) {
  if (!fl_ctx) return;
  sys_os_destroy_mutex(fl_ctx->ctx_mutex);
  // The context lives at the start of its own block, so this one call releases it together with
  // the payloads. Used lists over the pool are unusable afterwards.
  free(fl_ctx->fl_base);
}

// Takes the head, so a unit from pps_fl_push is next in line and one from pps_fl_push_tail waits
// longest. The payload keeps its old bytes; null means the list is empty.
void* pps_fl_pop(PPS_CTX* fl_ctx) {
  if (!fl_ctx) return nullptr;
  uint32_t off;
  {
    SysLock lock(fl_ctx->ctx_mutex);
    off = fl_ctx->head_node;
    if (!off) return nullptr;
    unlink(fl_ctx, off);
    node_at(fl_ctx, off)->node_flag = kDetached;
  }
  return payload_of(fl_ctx, off);
}

int pps_fl_push(PPS_CTX* fl_ctx, void* content_ptr) { return push_common(fl_ctx, content_ptr, false, "pps_fl_push"); }

int pps_fl_push_tail(PPS_CTX* fl_ctx, void* content_ptr) {
  return push_common(fl_ctx, content_ptr, true, "pps_fl_push_tail");
}

int pps_safe_node(PPS_CTX* ctx, void* content_ptr) {
  if (!ctx || !content_ptr) return 0;
  if (!in_range(ctx, content_ptr)) return 0;
  uint32_t rel = uint32_t(static_cast<char*>(content_ptr) - ctx->fl_base - ctx->low_offset);
  if (rel % ctx->unit_size != 0) {
    log_misaligned("pps_safe_node", ctx, content_ptr);
    return 0;
  }
  return 1;
}

uint32_t pps_get_index(PPS_CTX* ctx, void* content_ptr) {
  if (!ctx || !content_ptr) return PPS_INVALID_INDEX;
  if (!in_range(ctx, content_ptr)) {
    log_print(HT_LOG_WARN, "%s, unit ptr error!!!\r\n", "pps_get_index");
    return PPS_INVALID_INDEX;
  }
  uint32_t rel = uint32_t(static_cast<char*>(content_ptr) - ctx->fl_base - ctx->low_offset);
  if (rel % ctx->unit_size != 0) {
    log_misaligned("pps_get_index", ctx, content_ptr);
    return PPS_INVALID_INDEX;
  }
  return rel / ctx->unit_size;
}

void* pps_get_node_by_index(PPS_CTX* ctx, uint32_t index) {
  if (!ctx || index == PPS_INVALID_INDEX) return nullptr;
  // Computed in 64 bits so that a large index cannot wrap back into range. With three 2064-byte
  // units high_offset is 4192: index 2 gives 4192 and passes, index 3 gives 6256 and is refused.
  uint64_t off = uint64_t(index) * ctx->unit_size + ctx->low_offset;
  if (off > ctx->high_offset) {
    log_print(HT_LOG_WARN, "%s, index [%u]error!!!\r\n", "pps_get_node_by_index", index);
    return nullptr;
  }
  return ctx->fl_base + off;
}

uint32_t pps_node_count(PPS_CTX* ctx) {
  if (!ctx) return 0;
  SysLock lock(ctx->ctx_mutex);
  return ctx->node_num;
}

PPS_CTX* pps_ul_init(PPS_CTX* fl_ctx) {
  if (!fl_ctx) return nullptr;
  auto* ul = static_cast<PPS_CTX*>(malloc(sizeof(PPS_CTX)));
  if (!ul) {
    log_print(HT_LOG_ERR, "%s, memory malloc failed,len = %d\r\n", "pps_ul_init", int(sizeof(PPS_CTX)));
    return nullptr;
  }
  pps_ul_init_nm(fl_ctx, ul, 1);
  return ul;
}

int pps_ul_init_nm(PPS_CTX* fl_ctx, PPS_CTX* ul_ctx, int need_mutex) {
  if (!fl_ctx || !ul_ctx) return 0;
  memset(ul_ctx, 0, sizeof(PPS_CTX));
  // Copies the pool's geometry but not its list, so the used list starts empty and resolves the
  // same offsets. Without a mutex the caller must serialise access.
  ul_ctx->fl_base = fl_ctx->fl_base;
  ul_ctx->low_offset = fl_ctx->low_offset;
  ul_ctx->high_offset = fl_ctx->high_offset;
  ul_ctx->unit_size = fl_ctx->unit_size;
  ul_ctx->ctx_mutex = need_mutex ? sys_os_create_mutex() : nullptr;
  return 1;
}

// Suits contexts allocated by pps_ul_init, since the context itself is freed. Units still linked
// do not go back to the pool.
void pps_ul_free(PPS_CTX* ul_ctx) {
  if (!ul_ctx) return;
  sys_os_destroy_mutex(ul_ctx->ctx_mutex);
  free(ul_ctx);
}

int pps_ul_add(PPS_CTX* ul_ctx, void* content_ptr) {
  if (!pps_safe_node(ul_ctx, content_ptr)) return 0;
  uint32_t off = node_offset(ul_ctx, content_ptr);
  pps_wait_mutex(ul_ctx);
  PPS_NODE* n = node_at(ul_ctx, off);
  // Accepts just a popped unit; relinking one that is still in a list would overwrite that list's
  // links.
  if (n->node_flag != kDetached) {
    pps_post_mutex(ul_ctx);
    return 0;
  }
  n->node_flag = kInUsedList;
  link_tail(ul_ctx, off);
  pps_post_mutex(ul_ctx);
  return 1;
}

int pps_ul_del(PPS_CTX* ul_ctx, void* content_ptr) {
  if (!pps_safe_node(ul_ctx, content_ptr)) return 0;
  uint32_t off = node_offset(ul_ctx, content_ptr);
  pps_wait_mutex(ul_ctx);
  if (ul_ctx->node_num == 0) {
    pps_post_mutex(ul_ctx);
    log_print(HT_LOG_WARN, "%s, used list is empty!!!\r\n", "pps_used_node");
    return 0;
  }
  PPS_NODE* n = node_at(ul_ctx, off);
  if (n->node_flag != kInUsedList) {
    pps_post_mutex(ul_ctx);
    return 0;
  }
  unlink(ul_ctx, off);
  n->node_flag = kDetached;
  pps_post_mutex(ul_ctx);
  return 1;
}

// Leaves the mutex held even when the list is empty and null is returned, so a start on a non-null
// list needs a matching pps_lookup_end. The mutex is recursive, which lets the walking thread call
// pps_ul_del meanwhile.
void* pps_lookup_start(PPS_CTX* ul_ctx) {
  if (!ul_ctx) return nullptr;
  pps_wait_mutex(ul_ctx);
  return ul_ctx->head_node ? payload_of(ul_ctx, ul_ctx->head_node) : nullptr;
}

void* pps_lookup_next(PPS_CTX* ul_ctx, void* content_ptr) {
  if (!ul_ctx || !content_ptr) return nullptr;
  if (!in_range(ul_ctx, content_ptr)) {
    log_print(HT_LOG_WARN, "%s, unit ptr error!!!\r\n", "pps_lookup_next");
    return nullptr;
  }
  PPS_NODE* n = node_at(ul_ctx, node_offset(ul_ctx, content_ptr));
  return n->next_node ? payload_of(ul_ctx, n->next_node) : nullptr;
}

void pps_lookup_end(PPS_CTX* ul_ctx) { pps_post_mutex(ul_ctx); }

void pps_wait_mutex(PPS_CTX* ctx) {
  if (!ctx) {
    log_print(HT_LOG_WARN, "%s, pps_ctx == NULL!!!\r\n", "pps_wait_mutex");
    return;
  }
  sys_os_mutex_enter(ctx->ctx_mutex);
}

void pps_post_mutex(PPS_CTX* ctx) {
  if (!ctx) {
    log_print(HT_LOG_WARN, "%s, pps_ctx == NULL!!!\r\n", "pps_post_mutex");
    return;
  }
  sys_os_mutex_leave(ctx->ctx_mutex);
}
