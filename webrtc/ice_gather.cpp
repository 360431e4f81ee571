// Gathering: host candidates, local credentials, candidate lines and the
// ICE attribute text of the offer.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_host_addr.h"
#include "webrtc/ice_internal.h"

namespace {

constexpr uint32_t kHostTypePreference = 0x7E000000;
constexpr uint32_t kSrflxTypePreference = 0x64000000;

// The port part is at most 65535 * 256 + 255 = 0xFFFFFF, so it never reaches the type byte and a
// host candidate always ranks above a server-reflexive one. Host port 40000 gives 2113929216 +
// 10240000 + 255 = 2124169471. Other types start from 0.
uint32_t candidate_priority(int type, uint16_t port) {
  uint32_t base = 0;
  if (type == ICE_CAND_HOST) base = kHostTypePreference;
  if (type == ICE_CAND_SRFLX) base = kSrflxTypePreference;
  return base + (uint32_t)port * 256 + 255;
}

// Host candidates share the type preference; the local preference orders
// them as they were added: announced addresses first, then local ones.
uint32_t host_priority(const ICE_AGENT* agent) {
  uint32_t rank = 0;
  for (int i = 0; i < agent->local_count; i++)
    if (agent->local[i].type == ICE_CAND_HOST) rank++;
  return kHostTypePreference + (65535u - rank) * 256 + 255;
}

// ice-char (RFC 8445): ALPHA / DIGIT / "+" / "/"; 64 of them, so each
// random byte gives 6 bits without bias.
const char kIceChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void random_ice_chars(char* out, int count) {
  uint8_t bytes[ICE_PWD_CHARS > ICE_UFRAG_CHARS ? ICE_PWD_CHARS : ICE_UFRAG_CHARS];
  stun_random_bytes(bytes, (size_t)count);
  for (int i = 0; i < count; i++) out[i] = kIceChars[bytes[i] & 63];
  out[count] = '\0';
}

// The credentials guard the checks and the consent, so they come from the
// kernel's random generator: 48 bits of ufrag, 144 bits of password.
void make_credentials(ICE_AGENT* agent) {
  static_assert(ICE_UFRAG_CHARS < ICE_CRED_SIZE && ICE_PWD_CHARS < ICE_CRED_SIZE, "credential fields");
  random_ice_chars(agent->local_ufrag, ICE_UFRAG_CHARS);
  random_ice_chars(agent->local_pwd, ICE_PWD_CHARS);
}

const TRANSPORT_ADDR* first_of_family(const TRANSPORT_ADDR* list, int n, bool v6) {
  for (int i = 0; i < n; i++)
    if (transport_addr_is_v6(&list[i]) == v6) return &list[i];
  return nullptr;
}

int add_host(ICE_AGENT* agent, const TRANSPORT_ADDR* addr, uint16_t port, const TRANSPORT_ADDR* base) {
  TRANSPORT_ADDR a = *addr;
  a.port = port;
  if (ice_add_local_candidate(agent, ICE_CAND_HOST, &a) != 0) return -1;
  ICE_CANDIDATE* c = &agent->local[agent->local_count - 1];
  c->base = *base;
  c->base.port = port;
  return 0;
}

// The announced addresses, then the local ones, all on one port. An
// announced address maps to the first local address of its family (the
// one the default route leaves from): what arrives for it arrives there.
void add_port_set(ICE_AGENT* agent, uint16_t port, const TRANSPORT_ADDR* hosts, int nhosts) {
  const ICE_OPTIONS* o = ice_get_options();
  for (int i = 0; i < o->announced_count; i++) {
    const TRANSPORT_ADDR* base = first_of_family(hosts, nhosts, transport_addr_is_v6(&o->announced[i]));
    if (base) add_host(agent, &o->announced[i], port, base);
  }
  for (int i = 0; i < nhosts; i++) add_host(agent, &hosts[i], port, &hosts[i]);
}

void log_hosts(const ICE_AGENT* agent, int from) {
  char text[512] = "";
  int used = 0;
  for (int i = from; i < agent->local_count && used < (int)sizeof(text) - 64; i++) {
    const ICE_CANDIDATE* c = &agent->local[i];
    if (c->type != ICE_CAND_HOST) continue;
    char ip[INET6_ADDRSTRLEN];
    transport_addr_ip_text(&c->addr, ip, sizeof(ip));
    bool announced = !transport_addr_same_ip(&c->addr, &c->base);
    used += snprintf(text + used, sizeof(text) - (size_t)used, "%s%s%s", used ? ", " : "", ip,
                     announced ? " (announced)" : "");
  }
  int port = from < agent->local_count ? agent->local[from].addr.port : 0;
  log_print(HT_LOG_INFO, "%s, host candidates on UDP port %d: %s\r\n", "ice_gather", port, text);
}

void add_host_candidates(ICE_AGENT* agent) {
  TRANSPORT_ADDR hosts[ICE_MAX_HOST_ADDRS];
  int nhosts = ice_host_addresses(ice_get_options()->ipv6, hosts, ICE_MAX_HOST_ADDRS);
  if (nhosts == 0) {
    log_print(HT_LOG_ERR, "%s, no local address\r\n", "ice_gather");
    return;
  }
  int from = agent->local_count;
  add_port_set(agent, ice_agent_port(agent), hosts, nhosts);
  if (agent->local_count > from) log_hosts(agent, from);
}

// Appends formatted text; returns false (text cut) when it did not fit.
bool append(char* text, int size, int* used, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
bool append(char* text, int size, int* used, const char* fmt, ...) {
  if (*used >= size) return false;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text + *used, (size_t)(size - *used), fmt, ap);
  va_end(ap);
  // A length equal to the room left is also a failure, since the NUL needs a byte: with 10 bytes
  // left, 9 characters fit and 10 do not. used stays unchanged, so the text ends after the last
  // whole piece.
  if (n < 0 || n >= size - *used) {
    text[*used] = '\0';  // never leave half a line
    return false;
  }
  *used += n;
  return true;
}

}  // namespace

const char* ice_candidate_type_name(int type) {
  switch (type) {
    case ICE_CAND_HOST:
      return "host";
    case ICE_CAND_SRFLX:
      return "srflx";
    case ICE_CAND_PRFLX:
      return "prflx";
    case ICE_CAND_RELAY:
      return "relay";
    default:
      return "unknown";
  }
}

int ice_add_local_candidate(ICE_AGENT* agent, int type, const TRANSPORT_ADDR* addr) {
  if (agent->local_count < 0 || agent->local_count >= ICE_MAX_LOCAL_CANDIDATES) return -1;
  uint32_t priority = type == ICE_CAND_HOST ? host_priority(agent) : candidate_priority(type, addr->port);
  ICE_CANDIDATE* c = &agent->local[agent->local_count];
  memset(c, 0, sizeof(*c));
  c->foundation = agent->local_count + 1;
  c->component = 1;
  c->priority = priority;
  snprintf(c->transport, sizeof(c->transport), "UDP");
  c->type = type;
  c->addr = *addr;
  if (!transport_addr_is_v6(&c->addr)) c->addr.family = AF_INET;
  if (type == ICE_CAND_HOST) c->base = c->addr;
  agent->local_count++;
  return 0;
}

int ice_candidate_line(const ICE_CANDIDATE* c, char* out, int out_size) {
  if (!out || out_size <= 0) return -1;
  char a[INET6_ADDRSTRLEN];
  char r[INET6_ADDRSTRLEN];
  transport_addr_ip_text(&c->addr, a, sizeof(a));
  transport_addr_ip_text(&c->related_addr, r, sizeof(r));
  char type_text[96];
  if (c->type == ICE_CAND_HOST) {
    snprintf(type_text, sizeof(type_text), "host");
  } else {
    snprintf(type_text, sizeof(type_text), "%s raddr %s rport %d", ice_candidate_type_name(c->type), r,
             c->related_addr.port);
  }
  int n = snprintf(out, (size_t)out_size, "candidate:%d %d %s %u %s %d typ %s", c->foundation, c->component,
                   c->transport, c->priority, a, c->addr.port, type_text);
  if (n < 0 || n >= out_size) {
    out[0] = '\0';
    return -1;
  }
  return n;
}

int ice_write_text(const ICE_AGENT* agent, char* text, int text_size) {
  if (!text || text_size <= 0) return 0;
  text[0] = '\0';
  int used = 0;
  if (!append(text, text_size, &used, "a=ice-ufrag:%s\r\na=ice-pwd:%s\r\n", agent->local_ufrag, agent->local_pwd)) {
    return used;
  }
  for (int i = 0; i < agent->local_count && i < ICE_MAX_LOCAL_CANDIDATES; i++) {
    char line[200];
    if (ice_candidate_line(&agent->local[i], line, sizeof(line)) < 0) break;
    if (!append(text, text_size, &used, "a=%s\n", line)) break;
  }
  return used;
}

int ice_gather_host(ICE_AGENT* agent, char* text, int text_size) {
  make_credentials(agent);
  agent->local_count = 0;
  add_host_candidates(agent);
  return ice_write_text(agent, text, text_size);
}
