// The elements meetpoint.cfg may hold, with their ranges, and the checks of
// what belongs together (a listener, its port and certificate, the ICE
// server URLs). Keep the table in step with sig_config.cpp: an element
// missing here is reported as unknown.
#include "signaling/meetpoint/sig_config_check.h"

#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "http/http_forwarded.h"
#include "runtime/addr_check.h"
#include "runtime/sys_log.h"
#include "runtime/text_util.h"
#include "signaling/meetpoint/sig_redis.h"
#include "signaling/meetpoint/sig_types.h"

namespace {

// A configuration file is small; anything larger is not ours.
constexpr long kMaxBytes = 1 << 20;

// The second rule admits the prefixed names; both may repeat because the list holds one element
// per server.
const XML_RULE kIceRules[] = {
    {"url", XML_RULE_TEXT, 0, 255, nullptr, XML_RULE_REPEAT},
    {"*:url", XML_RULE_TEXT, 0, 255, nullptr, XML_RULE_REPEAT},
    {nullptr, 0, 0, 0, nullptr, 0},
};

// The entry with a null name ends the table. The two pool sizes start at 1, while the limits per
// connection and per address also accept 0.
const XML_RULE kTopRules[] = {
    {"http_enable", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"http_server_ip", XML_RULE_TEXT, 0, 127, nullptr, 0},
    {"http_port", XML_RULE_INT, 1, 65535, nullptr, 0},
    {"https_enable", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"https_server_ip", XML_RULE_TEXT, 0, 127, nullptr, 0},
    {"https_port", XML_RULE_INT, 1, 65535, nullptr, 0},
    {"cert_file", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"key_file", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"ipv6_enable", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"log_enable", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"log_level", XML_RULE_INT, 0, 5, nullptr, 0},
    {"log_stderr", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"register_token", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"max_sessions_per_connection", XML_RULE_INT, 0, 65535, nullptr, 0},
    {"max_connections_per_address", XML_RULE_INT, 0, 65535, nullptr, 0},
    {"max_sessions_per_address", XML_RULE_INT, 0, 65535, nullptr, 0},
    {"trusted_proxies", XML_RULE_TEXT, 0, 511, nullptr, 0},
    {"max_connections", XML_RULE_INT, 1, SIG_POOL_MAX, nullptr, 0},
    {"max_sessions", XML_RULE_INT, 1, SIG_POOL_MAX, nullptr, 0},
    {"redis_url", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"drain_seconds", XML_RULE_INT, 0, 3600, nullptr, 0},
    {"ice_servers", XML_RULE_GROUP, 0, 0, kIceRules, 0},
    {"turn_secret", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"turn_ttl", XML_RULE_INT, 1, 31536000, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, 0},
};

// The cast is needed only because xml_node_get takes a non-const node. The result is null for a
// missing element, and callers pass it straight to xml_check_text and index what comes back.
XML_NODE* child(const XML_NODE* parent, const char* name) { return xml_node_get(const_cast<XML_NODE*>(parent), name); }

void check_listener(XML_CHECK* c, const XML_NODE* root, const char* on, const char* port, bool tls) {
  // A listener that is off is not examined, so its leftover port, address or certificate entries
  // cause no findings here.
  if (!xml_check_switch_on(root, on)) return;
  const XML_NODE* switch_node = child(root, on);
  // As velocast: a listener that is on names its port.
  if (!xml_check_text(child(root, port))[0]) {
    // Reported at the switch, because a missing port element has no place in the file to point to.
    xml_check_report(c, XML_CHECK_ERROR, switch_node, "<%s> is 1 but <%s> is not set", on, port);
  }
  const char* ip_name = tls ? "https_server_ip" : "http_server_ip";
  const XML_NODE* ip = child(root, ip_name);
  const char* address = xml_check_text(ip);
  if (address[0] && !net_address_usable(address)) {
    xml_check_report(c, XML_CHECK_ERROR, ip, "<%s> %s is not an IPv4 or IPv6 address nor a name that resolves",
                     ip_name, address);
  }
  if (!tls) return;
  // A name that is not set is reported at the switch, a file that cannot be opened for reading at
  // its own element. access tests with the real user of this process and resolves relative paths
  // from its working directory, so a check run by another user or from another directory can end
  // differently.
  for (const char* name : {"cert_file", "key_file"}) {
    const XML_NODE* n = child(root, name);
    const char* file = xml_check_text(n);
    if (!file[0]) {
      xml_check_report(c, XML_CHECK_ERROR, switch_node, "<%s> is 1 but <%s> is not set", on, name);
    } else if (access(file, R_OK) != 0) {
      xml_check_report(c, XML_CHECK_ERROR, n, "<%s> %s cannot be read", name, file);
    }
  }
}

// "url", or "<prefix>:url" as the reader takes after the first entry.
bool is_url_entry(const char* name) {
  if (!name) return false;
  size_t n = strlen(name);
  // The length test demands at least one character before ":url", matching what sig_cfg_is_url
  // accepts.
  return strcasecmp(name, "url") == 0 || (n > 4 && strcasecmp(name + n - 4, ":url") == 0);
}

// scheme://[user:password@]host[:port], with a scheme browsers take.
void check_ice_url(XML_CHECK* c, const XML_NODE* n) {
  char scheme[12] = "", user[ICE_SERVER_TEXT_MAX + 1], pass[ICE_SERVER_TEXT_MAX + 1], host[64] = "";
  int port = -1;
  url_split(xml_check_text(n), scheme, sizeof(scheme), user, sizeof(user), pass, sizeof(pass), host, sizeof(host),
            &port);
  bool known = false;
  for (const char* s : {"stun", "stuns", "turn", "turns"}) known = known || strcasecmp(scheme, s) == 0;
  // Only the scheme and the host decide; user, password and port are split off but not judged
  // here.
  if (!known || !host[0]) {
    xml_check_report(c, XML_CHECK_ERROR, n, "ICE server %s is not stun://, stuns://, turn:// or turns://host[:port]",
                     xml_check_text(n));
  }
}

void check_ice_servers(XML_CHECK* c, const XML_NODE* root) {
  const XML_NODE* list = child(root, "ice_servers");
  bool secret = xml_check_text(child(root, "turn_secret"))[0] != 0;
  if (!list) {
    // The secret serves to make TURN credentials, so without a list of servers it has no use and
    // earns a warning rather than an error.
    if (secret) {
      xml_check_report(c, XML_CHECK_WARNING, child(root, "turn_secret"), "<turn_secret> without a TURN server");
    }
    return;
  }
  int count = 0;
  int turns = 0;
  for (const XML_NODE* n = list->f_child; n; n = n->next) {
    if (!is_url_entry(n->name)) continue;
    // Testing for equality reports the surplus once, at the first entry over the limit. Later
    // entries stay silent about it but still have their URLs checked.
    if (++count == SIG_MAX_ICE_SERVERS + 1) {
      xml_check_report(c, XML_CHECK_WARNING, n, "only the first %d ICE servers are handed out", SIG_MAX_ICE_SERVERS);
    }
    check_ice_url(c, n);
    // Comparing four letters counts both turn and turns, in upper or lower case.
    turns += strncasecmp(xml_check_text(n), "turn", 4) == 0 ? 1 : 0;
  }
  if (secret && turns == 0) {
    xml_check_report(c, XML_CHECK_WARNING, child(root, "turn_secret"), "<turn_secret> without a TURN server");
  }
}

// Addresses or CIDR ranges, separated by blanks or commas.
void check_trusted_proxies(XML_CHECK* c, const XML_NODE* root) {
  const XML_NODE* n = child(root, "trusted_proxies");
  HTTP_TRUSTED list;
  char bad[64];
  // A negative result means the list was refused, and bad then goes into the message as the entry
  // at fault.
  if (n && http_trusted_parse(xml_check_text(n), &list, bad, sizeof(bad)) < 0) {
    xml_check_report(c, XML_CHECK_ERROR, n, "<trusted_proxies> entry %s is not an address or CIDR range (at most %u)",
                     bad, HTTP_TRUSTED_MAX);
  }
}

long number_or(const XML_NODE* root, const char* name, long def) {
  const XML_NODE* n = child(root, name);
  // A missing or empty element gives def, but text that is not a number gives 0, so callers must
  // handle values below 1 themselves.
  return n && xml_check_text(n)[0] ? strtol(xml_check_text(n), nullptr, 10) : def;
}

// The session pool, and what one connection and one address may take of it.
void check_session_limits(XML_CHECK* c, const XML_NODE* root) {
  const XML_NODE* n = child(root, "max_sessions_per_address");
  long pool = number_or(root, "max_sessions", SIG_SUA_NUM);
  // A pool below 1 is outside the range in kTopRules, which the walk checks; the default stands in
  // so that the comparison below has a sensible base.
  if (pool < 1) pool = SIG_SUA_NUM;
  long most = n ? strtol(xml_check_text(n), nullptr, 10) : SIG_DEFAULT_SESSIONS_PER_ADDRESS;
  // Only a limit written in the file is judged, not the default. With a pool of 1000, 500 passes,
  // 501 is reported as "most", and 1000 as "all"; 0 is also reported as "all".
  if (n && (most == 0 || most > pool / 2)) {
    const char* share = most == 0 || most >= pool ? "all" : "most";
    xml_check_report(c, XML_CHECK_WARNING, n,
                     "<max_sessions_per_address> %ld lets one address take %s of the %ld sessions", most, share, pool);
  }
}

// Each connection is an open file: a pool beyond the process's limit of
// open files is never filled.
void check_pool_limits(XML_CHECK* c, const XML_NODE* root) {
  const XML_NODE* n = child(root, "max_connections");
  long want = number_or(root, "max_connections", SIG_RUA_NUM);
  rlimit rl;
  // The hard limit is the one that matters, because main raises the soft limit up to it at start.
  // With no hard limit, or none that can be read, there is nothing to compare.
  if (!n || want < 1 || getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max == RLIM_INFINITY) return;
  // The 64 is the same reserve that main adds: under a limit of 4096, 4032 connections fit and
  // 4033 give the warning.
  if (static_cast<unsigned long long>(want) + 64 > rl.rlim_max) {
    xml_check_report(c, XML_CHECK_WARNING, n,
                     "<max_connections> %ld needs %ld open files, the limit here is %llu: raise it (LimitNOFILE=)",
                     want, want + 64, static_cast<unsigned long long>(rl.rlim_max));
  }
}

// Several meetpoints: the shared Redis and the drain before a stop.
void check_cluster(XML_CHECK* c, const XML_NODE* root) {
  const XML_NODE* n = child(root, "redis_url");
  const char* url = xml_check_text(n);
  if (url[0]) {
    SIG_REDIS_URL parsed;
    char why[64];
    // An empty url skips this check, since it means the process runs alone.
    if (!sig_redis_parse_url(url, &parsed, why, sizeof(why))) {
      xml_check_report(c, XML_CHECK_ERROR, n, "<redis_url> %s is not redis://[:password@]host[:port][/db] (%s)", url,
                       why);
    }
  }
  const XML_NODE* d = child(root, "drain_seconds");
  // Warns only when the element is present, as main drains only with a redis_url; the default
  // drain time alone gives no finding.
  if (d && !url[0]) {
    xml_check_report(c, XML_CHECK_WARNING, d, "<drain_seconds> is used only with <redis_url>: a stop ends at once");
  }
}

void check_tree(XML_CHECK* c, const XML_NODE* root) {
  // The walk judges each element by itself against the table, and the checks after it compare
  // elements with each other. None of them stops the rest, so one run reports the problems of the
  // whole file.
  xml_check_walk(c, root, kTopRules);
  bool http = xml_check_switch_on(root, "http_enable");
  bool https = xml_check_switch_on(root, "https_enable");
  if (!http && !https) {
    xml_check_report(c, XML_CHECK_ERROR, root, "neither <http_enable> nor <https_enable> is 1: no listener");
  }
  check_listener(c, root, "http_enable", "http_port", false);
  check_listener(c, root, "https_enable", "https_port", true);
  check_ice_servers(c, root);
  check_trusted_proxies(c, root);
  check_session_limits(c, root);
  check_pool_limits(c, root);
  check_cluster(c, root);
}

void log_finding(void* user, int severity, int line, const char* message) {
  bool error = severity == XML_CHECK_ERROR;
  // user carries the path of the configuration, so each line starts its finding with path:line.
  log_print(error ? HT_LOG_ERR : HT_LOG_WARN, "%s, %s:%d: %s: %s\r\n", "signal_check_config",
            static_cast<const char*>(user), line, error ? "error" : "warning", message);
}

}  // namespace

// Returns the number of errors, with warnings counted apart. Running out of memory counts as one
// error and leaves *warnings untouched.
int signal_check_config(const char* text, int len, xml_check_emit_fn emit, void* user, int* warnings) {
  XML_CHECK c;
  if (len < 0) len = 0;
  xml_check_init(&c, text, len, emit, user);
  // The parser gets a copy it may write to, as text is const and xml_check_init has already been
  // given it. The extra byte holds the terminator and keeps the allocation above zero for an empty
  // text.
  char* buf = static_cast<char*>(malloc((size_t)len + 1));
  if (!buf) return 1;
  if (len > 0) memcpy(buf, text, (size_t)len);
  buf[len] = '\0';
  XML_NODE* root = xml_check_parse(&c, buf);
  if (root) check_tree(&c, root);
  // The tree goes before the buffer it was parsed from, because nodes may refer to text inside it.
  xml_node_free(root);
  free(buf);
  if (warnings) *warnings = c.warnings;
  return c.errors;
}

int signal_test_config_file(const char* path, FILE* out) {
  return xml_check_file("meetpoint", path, kMaxBytes, signal_check_config, out);
}

void signal_log_config_findings(const char* path) {
  int len = 0;
  char* text = xml_check_read_file(path, kMaxBytes, &len);
  if (!text) return;
  // The error count is ignored: findings are logged and the start goes on. An unreadable file
  // returns earlier without a line in the log.
  signal_check_config(text, len, log_finding, const_cast<char*>(path), nullptr);
  free(text);
}
