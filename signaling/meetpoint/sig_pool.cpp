#include "signaling/meetpoint/sig_pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "signaling/sig_msg.h"
#include "signaling/sig_random.h"

int sig_pools_init() {
  SIG_SRV* s = &g_sig_srv;
  s->rua_fl = pps_ctx_fl_init(SIG_RUA_NUM, sizeof(SIG_RUA));
  s->rua_ul = s->rua_fl ? pps_ul_init(s->rua_fl) : nullptr;
  s->sua_fl = pps_ctx_fl_init(SIG_SUA_NUM, sizeof(SIG_SUA));
  s->sua_ul = s->sua_fl ? pps_ul_init(s->sua_fl) : nullptr;
  for (uint32_t i = 0; i < SIG_RUA_NUM; i++) s->send_mutex[i] = sys_os_create_mutex();
  return (s->rua_ul && s->sua_ul) ? 1 : 0;
}

void sig_pools_deinit() {
  SIG_SRV* s = &g_sig_srv;
  pps_ul_free(s->sua_ul);
  pps_fl_free(s->sua_fl);
  pps_ul_free(s->rua_ul);
  pps_fl_free(s->rua_fl);
  s->sua_ul = s->sua_fl = s->rua_ul = s->rua_fl = nullptr;
  for (uint32_t i = 0; i < SIG_RUA_NUM; i++) {
    sys_os_destroy_mutex(s->send_mutex[i]);
    s->send_mutex[i] = nullptr;
  }
}

SIG_RUA* sig_rua_get_idle_rua() {
  SIG_RUA* rua = static_cast<SIG_RUA*>(pps_fl_pop(g_sig_srv.rua_fl));
  if (rua == nullptr) return nullptr;
  uint32_t gen = rua->gen;
  memset(rua, 0, sizeof(*rua));
  rua->gen = gen + 1;
  rua->flags = SIG_FLAG_INUSE;
  rua->fd = -1;
  pps_ul_add(g_sig_srv.rua_ul, rua);
  log_print(HT_LOG_INFO, "%s, p_rua=%p, index[%u]\r\n", "sig_rua_get_idle_rua", static_cast<void*>(rua),
            sig_rua_index(rua));
  return rua;
}

void sig_rua_set_idle_rua(SIG_RUA* rua) {
  if (rua == nullptr) return;
  log_print(HT_LOG_INFO, "%s, p_rua=%p, index[%u]\r\n", "sig_rua_set_idle_rua", static_cast<void*>(rua),
            sig_rua_index(rua));
  pps_ul_del(g_sig_srv.rua_ul, rua);
  uint32_t gen = rua->gen;
  memset(rua, 0, sizeof(*rua));
  rua->gen = gen;
  pps_fl_push(g_sig_srv.rua_fl, rua);
}

SIG_SUA* sig_sua_get_idle_sua() {
  SIG_SUA* sua = static_cast<SIG_SUA*>(pps_fl_pop(g_sig_srv.sua_fl));
  if (sua == nullptr) return nullptr;
  memset(sua, 0, sizeof(*sua));
  sua->flags = SIG_FLAG_INUSE;
  pps_ul_add(g_sig_srv.sua_ul, sua);
  log_print(HT_LOG_INFO, "%s, p_sua=%p, index[%u]\r\n", "sig_sua_get_idle_sua", static_cast<void*>(sua),
            pps_get_index(g_sig_srv.sua_fl, sua));
  return sua;
}

void sig_sua_set_idle_sua(SIG_SUA* sua) {
  if (sua == nullptr) return;
  log_print(HT_LOG_INFO, "%s, p_sua=%p, index[%u]\r\n", "sig_sua_set_idle_sua", static_cast<void*>(sua),
            pps_get_index(g_sig_srv.sua_fl, sua));
  pps_ul_del(g_sig_srv.sua_ul, sua);
  memset(sua, 0, sizeof(*sua));
  pps_fl_push(g_sig_srv.sua_fl, sua);
}

uint32_t sig_rua_index(SIG_RUA* rua) { return pps_get_index(g_sig_srv.rua_fl, rua); }

SIG_RUA* sig_rua_by_index(uint32_t index) {
  return static_cast<SIG_RUA*>(pps_get_node_by_index(g_sig_srv.rua_fl, index));
}

SIG_RUA* sig_rua_find_by_id(const char* id) {
  if (id == nullptr || id[0] == '\0') return nullptr;
  PPS_CTX* ul = g_sig_srv.rua_ul;
  SIG_RUA* found = nullptr;
  for (void* p = pps_lookup_start(ul); p != nullptr; p = pps_lookup_next(ul, p)) {
    SIG_RUA* rua = static_cast<SIG_RUA*>(p);
    if (rua->registered && !rua->dead && strcmp(rua->id, id) == 0) {
      found = rua;
      break;
    }
  }
  pps_lookup_end(ul);
  return found;
}

SIG_SUA* sig_sua_find_by_id(const char* id) {
  if (id == nullptr) return nullptr;
  PPS_CTX* ul = g_sig_srv.sua_ul;
  SIG_SUA* found = nullptr;
  for (void* p = pps_lookup_start(ul); p != nullptr; p = pps_lookup_next(ul, p)) {
    SIG_SUA* sua = static_cast<SIG_SUA*>(p);
    if (strcmp(sua->id, id) == 0) {
      found = sua;
      break;
    }
  }
  pps_lookup_end(ul);
  return found;
}

SIG_SUA* sig_sua_find_by_browser(SIG_RUA* rua) {
  PPS_CTX* ul = g_sig_srv.sua_ul;
  SIG_SUA* found = nullptr;
  for (void* p = pps_lookup_start(ul); p != nullptr; p = pps_lookup_next(ul, p)) {
    SIG_SUA* sua = static_cast<SIG_SUA*>(p);
    if (sua->p_browser == rua) {
      found = sua;
      break;
    }
  }
  pps_lookup_end(ul);
  return found;
}

SIG_SUA* sig_sua_find_offered_by_browser(SIG_RUA* rua) {
  PPS_CTX* ul = g_sig_srv.sua_ul;
  SIG_SUA* first = nullptr;
  SIG_SUA* offered = nullptr;
  for (void* p = pps_lookup_start(ul); p != nullptr && offered == nullptr; p = pps_lookup_next(ul, p)) {
    SIG_SUA* sua = static_cast<SIG_SUA*>(p);
    if (sua->p_browser != rua) continue;
    if (first == nullptr) first = sua;
    if (sua->state == SIG_SUA_OFFERED) offered = sua;
  }
  pps_lookup_end(ul);
  return offered != nullptr ? offered : first;
}

int sig_sua_release_for(SIG_RUA* rua, void (*ending)(SIG_SUA* sua, SIG_RUA* other)) {
  PPS_CTX* ul = g_sig_srv.sua_ul;
  int count = 0;
  void* p = pps_lookup_start(ul);
  while (p != nullptr) {
    void* next = pps_lookup_next(ul, p);
    SIG_SUA* sua = static_cast<SIG_SUA*>(p);
    if (sua->p_browser == rua || sua->p_device == rua) {
      if (ending != nullptr) ending(sua, sua->p_browser == rua ? sua->p_device : sua->p_browser);
      sig_sua_set_idle_sua(sua);
      count++;
    }
    p = next;
  }
  pps_lookup_end(ul);
  return count;
}

uint32_t sig_sua_count_for(SIG_RUA* rua) {
  PPS_CTX* ul = g_sig_srv.sua_ul;
  uint32_t count = 0;
  for (void* p = pps_lookup_start(ul); p != nullptr; p = pps_lookup_next(ul, p)) {
    if (static_cast<SIG_SUA*>(p)->p_browser == rua) count++;
  }
  pps_lookup_end(ul);
  return count;
}

uint32_t sig_sua_count_from(const uint8_t addr[16]) {
  PPS_CTX* ul = g_sig_srv.sua_ul;
  uint32_t count = 0;
  for (void* p = pps_lookup_start(ul); p != nullptr; p = pps_lookup_next(ul, p)) {
    const SIG_RUA* browser = static_cast<SIG_SUA*>(p)->p_browser;
    if (browser != nullptr && memcmp(browser->addr, addr, sizeof(browser->addr)) == 0) count++;
  }
  pps_lookup_end(ul);
  return count;
}

uint32_t sig_sua_count() { return g_sig_srv.sua_ul ? pps_node_count(g_sig_srv.sua_ul) : 0; }

static bool sig_rua_id_used(const char* id) {
  PPS_CTX* ul = g_sig_srv.rua_ul;
  bool used = false;
  for (void* p = pps_lookup_start(ul); p != nullptr && !used; p = pps_lookup_next(ul, p)) {
    used = strcmp(static_cast<SIG_RUA*>(p)->id, id) == 0;
  }
  pps_lookup_end(ul);
  return used;
}

void sig_new_rua_id(char* out, uint32_t size) {
  char id[32];
  do {
    sig_make_id(id, sizeof(id), sys_os_get_ms(), sig_random_u32());
  } while (sig_rua_id_used(id));
  snprintf(out, size, "%s", id);
}

void sig_new_sua_id(char* out, uint32_t size) {
  char id[32];
  do {
    sig_make_id(id, sizeof(id), sys_os_get_ms(), sig_random_u32());
  } while (sig_sua_find_by_id(id) != nullptr);
  snprintf(out, size, "%s", id);
}
