/*
 * Keeps three hash maps behind g_sig_srv.index, for connections, sessions and session counts per
 * address. The maps point to records but do not own them, so a record has to be removed here
 * before it is reused. Until sig_index_init has run and after sig_index_deinit, look-ups find
 * nothing and additions fail.
 */
#include "signaling/meetpoint/sig_index.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

// The first two maps key on the id bytes inside the records, so an id must not change while its
// record is listed. The address map owns its keys, since callers pass a plain array.
struct SIG_INDEX {
  std::unordered_map<std::string_view, SIG_RUA*> ruas;
  std::unordered_map<std::string_view, SIG_SUA*> suas;
  std::unordered_map<std::string, uint32_t> addr_sessions;
};

namespace {

SIG_INDEX* index_of() { return g_sig_srv.index; }

// The explicit length keeps zero bytes, which are common in addresses, from ending the key early.
std::string addr_key(const uint8_t addr[16]) { return std::string(reinterpret_cast<const char*>(addr), 16); }

}  // namespace

int sig_index_init() {
  g_sig_srv.index = new (std::nothrow) SIG_INDEX;
  if (g_sig_srv.index == nullptr) return 0;
  // Room for the whole pool up front spares rehashing while the core lock is held.
  g_sig_srv.index->ruas.reserve(g_sig_srv.rua_num);
  g_sig_srv.index->suas.reserve(g_sig_srv.sua_num);
  return 1;
}

void sig_index_deinit() {
  delete g_sig_srv.index;
  g_sig_srv.index = nullptr;
}

int sig_index_add_rua(SIG_RUA* rua) {
  SIG_INDEX* x = index_of();
  if (x == nullptr || rua->id[0] == '\0') return 0;
  // emplace does not replace an existing entry, so the first holder of an id keeps it.
  return x->ruas.emplace(std::string_view(rua->id), rua).second ? 1 : 0;
}

void sig_index_del_rua(SIG_RUA* rua) {
  SIG_INDEX* x = index_of();
  if (x == nullptr || rua->id[0] == '\0') return;
  auto it = x->ruas.find(std::string_view(rua->id));
  // Comparing the pointer keeps a record whose add was refused from removing the entry of the
  // record that holds the id.
  if (it != x->ruas.end() && it->second == rua) x->ruas.erase(it);
}

SIG_RUA* sig_index_rua(const char* id) {
  SIG_INDEX* x = index_of();
  if (x == nullptr || id == nullptr || id[0] == '\0') return nullptr;
  auto it = x->ruas.find(std::string_view(id));
  return it == x->ruas.end() ? nullptr : it->second;
}

bool sig_index_rua_id_used(const char* id) { return sig_index_rua(id) != nullptr; }

int sig_index_add_sua(SIG_SUA* sua) {
  SIG_INDEX* x = index_of();
  if (x == nullptr || sua->id[0] == '\0') return 0;
  return x->suas.emplace(std::string_view(sua->id), sua).second ? 1 : 0;
}

void sig_index_del_sua(SIG_SUA* sua) {
  SIG_INDEX* x = index_of();
  if (x == nullptr || sua->id[0] == '\0') return;
  auto it = x->suas.find(std::string_view(sua->id));
  if (it != x->suas.end() && it->second == sua) x->suas.erase(it);
}

SIG_SUA* sig_index_sua(const char* id) {
  SIG_INDEX* x = index_of();
  if (x == nullptr || id == nullptr) return nullptr;
  auto it = x->suas.find(std::string_view(id));
  return it == x->suas.end() ? nullptr : it->second;
}

void sig_index_addr_change(const uint8_t addr[16], int delta) {
  SIG_INDEX* x = index_of();
  if (x == nullptr) return;
  std::string key = addr_key(addr);
  if (delta > 0) {
    x->addr_sessions[key] += static_cast<uint32_t>(delta);
    return;
  }
  auto it = x->addr_sessions.find(key);
  if (it == x->addr_sessions.end()) return;
  uint32_t down = static_cast<uint32_t>(-delta);
  // Reaching zero removes the entry, so only addresses with sessions take memory: 3 changed by -2
  // leaves 1, and another -1 erases it. A larger decrease erases too instead of wrapping.
  if (it->second <= down) {
    x->addr_sessions.erase(it);
  } else {
    it->second -= down;
  }
}

uint32_t sig_index_addr_sessions(const uint8_t addr[16]) {
  SIG_INDEX* x = index_of();
  if (x == nullptr) return 0;
  auto it = x->addr_sessions.find(addr_key(addr));
  return it == x->addr_sessions.end() ? 0 : it->second;
}
