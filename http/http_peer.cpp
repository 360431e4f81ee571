// Peer addresses of the connections: what is counted against the
// per-address limit and logged, with the client named by a trusted proxy.
#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "http/http_srv_internal.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

// Live connections per counted address: looked up at every accept instead
// of walking the table.
struct HTTP_ADDR_TABLE {
  // Guards counts. Code that needs both locks takes the connection's mutex first and this one
  // second; the reverse order could deadlock.
  void* mutex = nullptr;
  std::unordered_map<std::string, uint32_t> counts;
};

namespace {

// The length is passed explicitly because the raw address may hold zero bytes, which would
// otherwise end the string early.
std::string addr_key(const uint8_t ip[16]) { return std::string(reinterpret_cast<const char*>(ip), 16); }

// Adds delta for ip (caller holds the table's mutex).
void addr_change(HTTP_ADDR_TABLE* t, const uint8_t ip[16], int delta) {
  // Only the sign of delta counts: a call moves the count by one. An entry starts at 1 and is
  // erased on reaching 0, so the unsigned count cannot wrap and the map holds no addresses without
  // connections.
  std::string key = addr_key(ip);
  if (delta > 0) {
    t->counts[key]++;
    return;
  }
  auto it = t->counts.find(key);
  if (it == t->counts.end()) return;
  if (--it->second == 0) t->counts.erase(it);
}

void mapped(const in_addr& a, uint8_t out[16]) {
  memset(out, 0, 10);
  out[10] = out[11] = 0xFF;
  memcpy(out + 12, &a, 4);
}

}  // namespace

void http_sockaddr_ip(const sockaddr_storage& peer, uint8_t out[16]) {
  if (peer.ss_family == AF_INET6) {
    memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, 16);
  } else {
    mapped(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, out);
  }
}

// Reads the socket's own address, not client_ip, so it still yields the proxy after
// http_cln_take_forwarded has put another client in client_ip.
void http_cln_peer_ip(const HTTPCLN* cln, uint8_t out[16]) {
  if (cln->v6_flag) {
    memcpy(out, &cln->addr6.sin6_addr, 16);
  } else {
    mapped(cln->addr4.sin_addr, out);
  }
}

bool http_addr_table_init(HTTPSRV* srv) {
  srv->addr_table = new (std::nothrow) HTTP_ADDR_TABLE;
  if (!srv->addr_table) return false;
  srv->addr_table->mutex = sys_os_create_mutex();
  // On false the table stays attached to srv; the caller's undo releases it through
  // http_addr_table_deinit.
  return srv->addr_table->mutex != nullptr;
}

void http_addr_table_deinit(HTTPSRV* srv) {
  if (!srv->addr_table) return;
  sys_os_destroy_mutex(srv->addr_table->mutex);
  delete srv->addr_table;
  srv->addr_table = nullptr;
}

void http_cln_uncount(HTTPCLN* cln) {
  HTTPSRV* srv = cln->p_srv;
  if (!srv || !srv->addr_table) return;
  SysLock lock(cln->mutex);
  // The flag makes a repeated call harmless: one connection is taken off the count once.
  if (!cln->addr_counted) return;
  cln->addr_counted = 0;
  SysLock table(srv->addr_table->mutex);
  addr_change(srv->addr_table, cln->client_ip, -1);
}

void http_cln_set_peer(HTTPCLN* cln, const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET6) {
    cln->v6_flag = 1;
    memcpy(&cln->addr6, &peer, sizeof(cln->addr6));
  } else {
    cln->v4_flag = 1;
    memcpy(&cln->addr4, &peer, sizeof(cln->addr4));
  }
  SysLock lock(cln->mutex);
  // Until a trusted proxy names someone else, the client is the socket's peer.
  http_cln_peer_ip(cln, cln->client_ip);
  HTTPSRV* srv = cln->p_srv;
  if (!srv || !srv->addr_table) return;
  SysLock table(srv->addr_table->mutex);
  addr_change(srv->addr_table, cln->client_ip, 1);
  cln->addr_counted = 1;
}

void http_cln_client_ip(HTTPCLN* cln, uint8_t out[16]) {
  SysLock lock(cln->mutex);
  memcpy(out, cln->client_ip, 16);
}

uint32_t http_count_client(HTTPSRV* srv, const uint8_t ip[16], const HTTPCLN* except) {
  if (!srv->addr_table) return 0;
  bool self = false;
  if (except) {
    // This lock ends with its block, before the table's is taken, so the two are not nested here.
    SysLock lock(except->mutex);
    self = except->addr_counted && memcmp(except->client_ip, ip, 16) == 0;
  }
  SysLock table(srv->addr_table->mutex);
  auto it = srv->addr_table->counts.find(addr_key(ip));
  uint32_t n = it == srv->addr_table->counts.end() ? 0 : it->second;
  // The excepted connection does not count against itself: with 3 counted for ip, itself included,
  // the result is 2.
  return self && n > 0 ? n - 1 : n;
}

bool http_cln_take_forwarded(HTTPCLN* cln, HTTPMSG* msg) {
  HTTPSRV* srv = cln->p_srv;
  if (!srv || srv->trusted.count == 0) return true;
  uint8_t peer[16];
  http_cln_peer_ip(cln, peer);
  if (!http_trusted_has(&srv->trusted, peer)) return true;
  // Without a name the proxy itself is the client.
  uint8_t client[16];
  if (!http_forwarded_client(&srv->trusted, msg, client)) memcpy(client, peer, 16);
  bool changed;
  {
    SysLock lock(cln->mutex);
    // Requests on one proxy connection may name different clients, so the count follows the latest
    // one. Both changes happen under one hold of the table's mutex, and client_ip changes under
    // the connection's, so http_cln_uncount later takes off the right address.
    changed = memcmp(cln->client_ip, client, 16) != 0;
    if (changed && cln->addr_counted && srv->addr_table) {
      SysLock table(srv->addr_table->mutex);
      addr_change(srv->addr_table, cln->client_ip, -1);
      addr_change(srv->addr_table, client, 1);
    }
    memcpy(cln->client_ip, client, 16);
  }
  char text[INET6_ADDRSTRLEN];
  http_ip_text(client, text, sizeof(text));
  if (changed) {
    char proxy[INET6_ADDRSTRLEN];
    http_ip_text(peer, proxy, sizeof(proxy));
    log_print(HT_LOG_INFO, "http user %s via proxy [%s]\r\n", text, proxy);
  }
  // By now this connection is counted under client, hence the exception. With a limit of 10, nine
  // others still pass and ten are refused; a limit of 0 turns the check off.
  if (srv->max_cln_per_addr && http_count_client(srv, client, cln) >= srv->max_cln_per_addr) {
    log_print(HT_LOG_WARN, "%s, %s holds %u connections already, refused\r\n", __func__, text,
              srv->max_cln_per_addr);
    return false;
  }
  return true;
}
