// Splitting of the signaling URL (ws://host:port/path, wss://[v6]:port/...).
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "velocast/signal_client.h"

namespace {

// Cuts a signaling URL into scheme, host, port and path and stores them in cln->http. The path is
// split off first, then user information, then the port, so a separator in one part is not
// mistaken for another's. The scheme is checked last, so a rejected URL has already changed host
// and path.
constexpr size_t SIGNAL_HOST_MAX = 127;
constexpr size_t SIGNAL_PATH_MAX = 127;

void copy_cut(char* out, size_t out_size, const char* text, size_t len) {
  if (len >= out_size) len = out_size - 1;
  memcpy(out, text, len);
  out[len] = '\0';
}

// Returns 0 for no digits or a value above 65535, which the caller replaces with the default port.
// Checking inside the loop also stops before port can overflow.
int leading_port(const char* text) {
  int port = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; p++) {
    port = port * 10 + (*p - '0');
    if (port > 65535) return 0;
  }
  return port;
}

}  // namespace

int signal_parse_url(SIGNAL_CLN* cln, const char* url) {
  if (!cln || !url) return 0;
  HTTP_CLIENT* h = &cln->http;
  const char* colon = strchr(url, ':');
  char scheme[32];
  copy_cut(scheme, sizeof(scheme), url, colon ? (size_t)(colon - url) : strlen(url));
  const char* p = colon ? colon + 1 : url + strlen(url);
  if (p[0] == '/' && p[1] == '/') p += 2;

  // A query may follow the host directly: "host?x=1" gives the path "?x=1".
  size_t host_part_len = strcspn(p, "/?");
  const char* rest = p + host_part_len;
  if (*rest) {
    copy_cut(h->url, SIGNAL_PATH_MAX + 1, rest, strlen(rest));
  } else {
    snprintf(h->url, sizeof(h->url), "%s", "/");
  }

  // User information up to the last at-sign is dropped.
  const char* host = p;
  for (const char* q = p; q < p + host_part_len; q++) {
    if (*q == '@') host = q + 1;
  }
  size_t host_len = (size_t)(p + host_part_len - host);
  char host_part[256];
  copy_cut(host_part, sizeof(host_part), host, host_len);

  int port = 0;
  // Brackets keep IPv6 colons apart from the port: "[::1]:8443" gives host "::1" and port 8443.
  // build_upgrade puts the brackets back.
  if (host_part[0] == '[') {
    char* close = strchr(host_part, ']');
    size_t inner = close ? (size_t)(close - host_part - 1) : strlen(host_part) - 1;
    copy_cut(h->host, SIGNAL_HOST_MAX + 1, host_part + 1, inner);
    if (close && close[1] == ':') port = leading_port(close + 2);
  } else {
    char* c = strchr(host_part, ':');
    if (c) {
      port = leading_port(c + 1);
      *c = '\0';
    }
    copy_cut(h->host, SIGNAL_HOST_MAX + 1, host_part, strlen(host_part));
  }

  if (!strcasecmp(scheme, "wss")) {
    h->flags |= HTTP_CLIENT_F_TLS;
    h->port = port ? (uint32_t)port : 443;
  } else if (!strcasecmp(scheme, "ws")) {
    h->flags &= ~HTTP_CLIENT_F_TLS;
    h->port = port ? (uint32_t)port : 80;
  } else {
    log_print(HT_LOG_ERR, "%s, invalid proto %s\r\n", "signal_parse_url", scheme);
    return 0;
  }
  return 1;
}
