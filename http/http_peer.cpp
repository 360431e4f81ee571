// Peer addresses of the connections: what is counted against the
// per-address limit and logged, with the client named by a trusted proxy.
#include <arpa/inet.h>

#include <cstring>

#include "http/http_srv_internal.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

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

void http_cln_peer_ip(const HTTPCLN* cln, uint8_t out[16]) {
  if (cln->v6_flag) {
    memcpy(out, &cln->addr6.sin6_addr, 16);
  } else {
    mapped(cln->addr4.sin_addr, out);
  }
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
  http_cln_peer_ip(cln, cln->client_ip);
}

void http_cln_client_ip(HTTPCLN* cln, uint8_t out[16]) {
  SysLock lock(cln->mutex);
  memcpy(out, cln->client_ip, 16);
}

uint32_t http_count_client(HTTPSRV* srv, const uint8_t ip[16], const HTTPCLN* except) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < srv->max_cln; i++) {
    HTTPCLN* cln = http_cln_by_index(srv, i);
    if (cln == except) continue;
    SysLock lock(cln->mutex);
    if (cln->use_count > 0 && http_cln_socket(cln) > 0 && memcmp(cln->client_ip, ip, 16) == 0) n++;
  }
  return n;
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
    changed = memcmp(cln->client_ip, client, 16) != 0;
    memcpy(cln->client_ip, client, 16);
  }
  char text[INET6_ADDRSTRLEN];
  http_ip_text(client, text, sizeof(text));
  if (changed) {
    char proxy[INET6_ADDRSTRLEN];
    http_ip_text(peer, proxy, sizeof(proxy));
    log_print(HT_LOG_INFO, "http user %s via proxy [%s]\r\n", text, proxy);
  }
  if (srv->max_cln_per_addr && http_count_client(srv, client, cln) >= srv->max_cln_per_addr) {
    log_print(HT_LOG_WARN, "%s, %s holds %u connections already, refused\r\n", __func__, text,
              srv->max_cln_per_addr);
    return false;
  }
  return true;
}
