/*
 * Hands out connection and session records from two pools of fixed size and keeps the links
 * between them. A session is taken with sig_sua_get_idle_sua, filled by its caller and joined by
 * sig_sua_link to the index and the lists of its browser and device; sig_sua_set_idle_sua undoes
 * this. Connections are counted by reference: the sig_rua_put that reaches zero passes the record
 * to signal_srv_final_rua. The pools and use counts sit in g_sig_srv, the list heads in the
 * connection records.
 */
#include "signaling/meetpoint/sig_pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "signaling/meetpoint/sig_bus.h"
#include "signaling/meetpoint/sig_index.h"
#include "signaling/meetpoint/sig_task.h"
#include "signaling/sig_msg.h"
#include "signaling/sig_random.h"

int sig_pools_init() {
  SIG_SRV* s = &g_sig_srv;
  // The defaults are written back to g_sig_srv, because loops over the pools elsewhere use these
  // counts as their bound.
  if (s->rua_num == 0) s->rua_num = SIG_RUA_NUM;
  if (s->sua_num == 0) s->sua_num = SIG_SUA_NUM;
  s->rua_fl = pps_ctx_fl_init(s->rua_num, sizeof(SIG_RUA));
  s->sua_fl = pps_ctx_fl_init(s->sua_num, sizeof(SIG_SUA));
  return (s->rua_fl && s->sua_fl && sig_index_init()) ? 1 : 0;
}

void sig_pools_deinit() {
  SIG_SRV* s = &g_sig_srv;
  sig_index_deinit();
  pps_fl_free(s->sua_fl);
  pps_fl_free(s->rua_fl);
  s->sua_fl = s->rua_fl = nullptr;
}

SIG_RUA* sig_rua_get_idle_rua() {
  SIG_RUA* rua = static_cast<SIG_RUA*>(pps_fl_pop(g_sig_srv.rua_fl));
  if (rua == nullptr) return nullptr;
  // The generation outlives the clearing and grows with each take, so a remembered index and gen
  // can be told from a later use of the same slot: released with 4, it comes back with 5.
  uint32_t gen = rua->gen;
  memset(rua, 0, sizeof(*rua));
  rua->gen = gen + 1;
  rua->flags = SIG_FLAG_INUSE;
  // Zero is a valid descriptor, so the cleared record needs -1 to mean none.
  rua->fd = -1;
  rua->refs = 1;
  g_sig_srv.rua_used++;
  log_print(HT_LOG_INFO, "%s, p_rua=%p, index[%u]\r\n", "sig_rua_get_idle_rua", static_cast<void*>(rua),
            sig_rua_index(rua));
  return rua;
}

void sig_rua_set_idle_rua(SIG_RUA* rua) {
  if (rua == nullptr) return;
  log_print(HT_LOG_INFO, "%s, p_rua=%p, index[%u]\r\n", "sig_rua_set_idle_rua", static_cast<void*>(rua),
            sig_rua_index(rua));
  // Must come before the memset, while the record still holds what it was indexed by.
  sig_index_del_rua(rua);
  uint32_t gen = rua->gen;
  memset(rua, 0, sizeof(*rua));
  rua->gen = gen;
  g_sig_srv.rua_used--;
  pps_fl_push(g_sig_srv.rua_fl, rua);
}

SIG_SUA* sig_sua_get_idle_sua() {
  SIG_SUA* sua = static_cast<SIG_SUA*>(pps_fl_pop(g_sig_srv.sua_fl));
  if (sua == nullptr) return nullptr;
  memset(sua, 0, sizeof(*sua));
  sua->flags = SIG_FLAG_INUSE;
  g_sig_srv.sua_used++;
  log_print(HT_LOG_INFO, "%s, p_sua=%p, index[%u]\r\n", "sig_sua_get_idle_sua", static_cast<void*>(sua),
            pps_get_index(g_sig_srv.sua_fl, sua));
  return sua;
}

namespace {

// Expects a session that sig_sua_link has linked whenever p_browser is set: a null br_prev is read
// as being the head, so br_head would be replaced by this session's br_next.
void unlink_browser(SIG_SUA* sua) {
  SIG_RUA* b = sua->p_browser;
  if (b == nullptr) return;
  if (sua->br_prev != nullptr) sua->br_prev->br_next = sua->br_next;
  else b->br_head = sua->br_next;
  if (sua->br_next != nullptr) sua->br_next->br_prev = sua->br_prev;
  b->br_count--;
  // Uses the session's own copy of the address, so the count falls for the same address it rose
  // for.
  sig_index_addr_change(sua->addr, -1);
}

void unlink_device(SIG_SUA* sua) {
  SIG_RUA* d = sua->p_device;
  if (d == nullptr) return;
  if (sua->dev_prev != nullptr) sua->dev_prev->dev_next = sua->dev_next;
  else d->dev_head = sua->dev_next;
  if (sua->dev_next != nullptr) sua->dev_next->dev_prev = sua->dev_prev;
}

}  // namespace

void sig_sua_set_idle_sua(SIG_SUA* sua) {
  if (sua == nullptr) return;
  log_print(HT_LOG_INFO, "%s, p_sua=%p, index[%u]\r\n", "sig_sua_set_idle_sua", static_cast<void*>(sua),
            pps_get_index(g_sig_srv.sua_fl, sua));
  // Index, lists and bus all read the record's fields, so the memset has to follow them.
  sig_index_del_sua(sua);
  unlink_browser(sua);
  unlink_device(sua);
  if (sua->remote[0] != '\0') sig_bus_session_gone(sua);
  memset(sua, 0, sizeof(*sua));
  g_sig_srv.sua_used--;
  pps_fl_push(g_sig_srv.sua_fl, sua);
}

int sig_sua_link(SIG_SUA* sua) {
  // Done first, so that a taken id returns 0 with neither list nor any count changed.
  if (!sig_index_add_sua(sua)) return 0;
  if (SIG_RUA* b = sua->p_browser) {
    // Inserts at the head: with A in front, linking B gives B, then A. The session's own br_prev
    // is not set here and must still be null from sig_sua_get_idle_sua. A null end is skipped.
    sua->br_next = b->br_head;
    if (b->br_head != nullptr) b->br_head->br_prev = sua;
    b->br_head = sua;
    b->br_count++;
    memcpy(sua->addr, b->addr, sizeof(sua->addr));
    sig_index_addr_change(sua->addr, 1);
  }
  if (SIG_RUA* d = sua->p_device) {
    sua->dev_next = d->dev_head;
    if (d->dev_head != nullptr) d->dev_head->dev_prev = sua;
    d->dev_head = sua;
  }
  return 1;
}

uint32_t sig_rua_index(SIG_RUA* rua) { return pps_get_index(g_sig_srv.rua_fl, rua); }

SIG_RUA* sig_rua_by_index(uint32_t index) {
  return static_cast<SIG_RUA*>(pps_get_node_by_index(g_sig_srv.rua_fl, index));
}

SIG_SUA* sig_sua_by_index(uint32_t index) {
  return static_cast<SIG_SUA*>(pps_get_node_by_index(g_sig_srv.sua_fl, index));
}

bool sig_rua_hold(SIG_RUA* rua) {
  // Refusing dead records means no new holder can join while the last ones let go.
  if (rua == nullptr || rua->dead) return false;
  __atomic_add_fetch(&rua->refs, 1, __ATOMIC_ACQ_REL);
  return true;
}

// The decrement returns the new count, so just one caller sees zero even when holders on several
// threads let go together. The reference from sig_rua_get_idle_rua has to be put as well.
void sig_rua_put(SIG_RUA* rua) {
  if (rua == nullptr) return;
  // The last holder of a dead record hands it to the signal task.
  if (__atomic_sub_fetch(&rua->refs, 1, __ATOMIC_ACQ_REL) == 0) signal_srv_final_rua(rua);
}

SIG_RUA* sig_rua_find_by_id(const char* id) {
  SIG_RUA* rua = sig_index_rua(id);
  // An index hit may be unregistered or dead, so both are checked here.
  return (rua != nullptr && rua->registered && !rua->dead) ? rua : nullptr;
}

SIG_SUA* sig_sua_find_by_id(const char* id) { return sig_index_sua(id); }

SIG_SUA* sig_sua_find_by_browser(SIG_RUA* rua) { return rua != nullptr ? rua->br_head : nullptr; }

SIG_SUA* sig_sua_find_offered_by_browser(SIG_RUA* rua) {
  // The list holds the newest first; the oldest waiting one answers first.
  SIG_SUA* first = nullptr;
  // Overwritten on the way to the tail, so the last match is the oldest. With C offered, B
  // answered and A offered, in list order, A is returned; with none offered, the tail is.
  SIG_SUA* offered = nullptr;
  for (SIG_SUA* s = rua != nullptr ? rua->br_head : nullptr; s != nullptr; s = s->br_next) {
    first = s;
    if (s->state == SIG_SUA_OFFERED) offered = s;
  }
  return offered != nullptr ? offered : first;
}

int sig_sua_release_for(SIG_RUA* rua, void (*ending)(SIG_SUA* sua, SIG_RUA* other)) {
  int count = 0;
  // Heads are read afresh each round, because releasing a session unlinks it; that also ends the
  // loop. ending sees the session still linked and must not release it itself. The other end may
  // be null, rua may not.
  while (rua->br_head != nullptr || rua->dev_head != nullptr) {
    SIG_SUA* sua = rua->br_head != nullptr ? rua->br_head : rua->dev_head;
    if (ending != nullptr) ending(sua, sua->p_browser == rua ? sua->p_device : sua->p_browser);
    sig_sua_set_idle_sua(sua);
    count++;
  }
  return count;
}

uint32_t sig_sua_count_for(SIG_RUA* rua) { return rua != nullptr ? rua->br_count : 0; }

uint32_t sig_sua_count_from(const uint8_t addr[16]) { return sig_index_addr_sessions(addr); }

uint32_t sig_sua_count() {
  SysLock core(g_sig_srv.core_mutex);
  return g_sig_srv.sua_used;
}

namespace {

void make_id(char* out, uint32_t size) {
  char id[32];
  sig_make_id(id, sizeof(id), sys_os_get_ms(), sig_random_u32());
  const char* instance = sig_bus_instance();
  if (instance != nullptr && instance[0] != '\0') {
    snprintf(out, size, "%s-%s", instance, id);
  } else {
    // size must hold the whole id with its prefix, as snprintf cuts off the end.
    snprintf(out, size, "%s", id);
  }
}

}  // namespace

void sig_new_rua_id(char* out, uint32_t size) {
  // The id is not reserved, so the core lock must stay held until the record is indexed; otherwise
  // two callers could settle on the same one.
  do {
    make_id(out, size);
  } while (sig_index_rua_id_used(out));
}

void sig_new_sua_id(char* out, uint32_t size) {
  do {
    make_id(out, size);
  } while (sig_index_sua(out) != nullptr);
}
