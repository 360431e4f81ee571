// Gathering: server candidates, host candidates, local credentials and the
// ICE attribute text of the offer.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_internal.h"

namespace {

constexpr uint32_t kHostTypePreference = 0x7E000000;
constexpr uint32_t kSrflxTypePreference = 0x64000000;
constexpr int kHostPortBase = 30000;
constexpr int kHostPortRange = 30000;

uint32_t candidate_priority(int type, uint16_t port) {
  uint32_t base = 0;
  if (type == ICE_CAND_HOST) base = kHostTypePreference;
  if (type == ICE_CAND_SRFLX) base = kSrflxTypePreference;
  return base + (uint32_t)port * 256 + 255;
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

uint32_t local_ipv4() {
  sockaddr_storage ss = {};
  ss.ss_family = AF_INET;
  if (!get_local_ip(&ss)) {
    log_print(HT_LOG_ERR, "%s, get_local_ip failed\r\n", __func__);
    return 0;
  }
  return ((const sockaddr_in*)&ss)->sin_addr.s_addr;
}

void add_host_candidates(ICE_AGENT* agent) {
  TRANSPORT_ADDR host = {AF_INET, 0, local_ipv4()};
  int servers = agent->local_count;
  if (servers == 0) {
    uint32_t r;
    stun_random_bytes(&r, sizeof(r));
    host.port = (uint16_t)(kHostPortBase + r % kHostPortRange);
    ice_add_local_candidate(agent, ICE_CAND_HOST, &host);
    return;
  }
  for (int i = 0; i < servers; i++) {
    host.port = agent->local[i].addr.port;
    ice_add_local_candidate(agent, ICE_CAND_HOST, &host);
  }
}

// Appends formatted text; returns false (text cut) when it did not fit.
bool append(char* text, int size, int* used, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
bool append(char* text, int size, int* used, const char* fmt, ...) {
  if (*used >= size) return false;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text + *used, (size_t)(size - *used), fmt, ap);
  va_end(ap);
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
    case ICE_CAND_RELAY:
      return "relay";
    default:
      return "unknown";
  }
}

int ice_add_local_candidate(ICE_AGENT* agent, int type, const TRANSPORT_ADDR* addr) {
  if (agent->local_count < 0 || agent->local_count >= ICE_MAX_CANDIDATES) return -1;
  ICE_CANDIDATE* c = &agent->local[agent->local_count];
  memset(c, 0, sizeof(*c));
  c->foundation = agent->local_count + 1;
  c->component = 1;
  c->priority = candidate_priority(type, addr->port);
  snprintf(c->transport, sizeof(c->transport), "UDP");
  c->type = type;
  c->addr = *addr;
  c->addr.family = AF_INET;
  agent->local_count++;
  return 0;
}

void ice_agent_close(ICE_AGENT* agent) { udp_socket_close(&agent->sock); }

void ice_agent_reset(ICE_AGENT* agent) {
  ice_agent_close(agent);
  memset(agent, 0, sizeof(*agent));
  agent->sock.fd = -1;
}

int ice_candidate_line(const ICE_CANDIDATE* c, char* out, int out_size) {
  if (!out || out_size <= 0) return -1;
  const uint8_t* a = (const uint8_t*)&c->addr.ip;
  const uint8_t* r = (const uint8_t*)&c->related_addr.ip;
  char type_text[64];
  if (c->type == ICE_CAND_HOST) {
    snprintf(type_text, sizeof(type_text), "host");
  } else {
    snprintf(type_text, sizeof(type_text), "%s raddr %d.%d.%d.%d rport %d", ice_candidate_type_name(c->type), r[0],
             r[1], r[2], r[3], c->related_addr.port);
  }
  int n = snprintf(out, (size_t)out_size, "candidate:%d %d %s %u %d.%d.%d.%d %d typ %s", c->foundation, c->component,
                   c->transport, c->priority, a[0], a[1], a[2], a[3], c->addr.port, type_text);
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
  for (int i = 0; i < agent->local_count && i < ICE_MAX_CANDIDATES; i++) {
    char line[160];
    if (ice_candidate_line(&agent->local[i], line, sizeof(line)) < 0) break;
    if (!append(text, text_size, &used, "a=%s\n", line)) break;
  }
  return used;
}

int ice_gather_host(ICE_AGENT* agent, char* text, int text_size) {
  make_credentials(agent);
  agent->local_count = 0;  // one host candidate, on a port of its own
  add_host_candidates(agent);
  agent->query_port = agent->local_count > 0 ? agent->local[0].addr.port : 0;
  return ice_write_text(agent, text, text_size);
}

void ice_gather_servers(ICE_AGENT* agent, const ICE_SERVER* servers, int count, ice_candidate_fn on_candidate,
                        void* user) {
  for (int i = 0; servers && i < count && i < ICE_MAX_SERVERS; i++) {
    if (agent->run_flag && __atomic_load_n(agent->run_flag, __ATOMIC_ACQUIRE) == 0) return;  // owner gave up
    if (!servers[i].url[0]) continue;
    int before = agent->local_count;
    ice_query_server(agent, &servers[i]);
    for (int c = before; c < agent->local_count; c++) {
      char line[160];
      if (on_candidate && ice_candidate_line(&agent->local[c], line, sizeof(line)) > 0) on_candidate(line, user);
    }
  }
}

int ice_gather(ICE_AGENT* agent, const ICE_SERVER* servers, int count, char* text, int text_size) {
  for (int i = 0; servers && i < count && i < ICE_MAX_SERVERS; i++) {
    if (agent->run_flag && __atomic_load_n(agent->run_flag, __ATOMIC_ACQUIRE) == 0) break;  // owner gave up
    if (servers[i].url[0]) ice_query_server(agent, &servers[i]);
  }
  make_credentials(agent);
  add_host_candidates(agent);
  return ice_write_text(agent, text, text_size);
}
