// The signaling URL "getmeetpoint" hands a browser: the public one when set;
// otherwise the configured one, whose loopback host (which only a browser on
// this machine can reach) is replaced by the host the browser reached us at.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "velocast/rtc_config.h"
#include "velocast/rtc_web.h"
#include "velocast/signal_failover.h"

namespace {

constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxLabel = 63;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A DNS name or dotted IPv4 address: labels of letters, digits and inner
// hyphens, 1 to 63 characters each.
bool valid_name(const char* p, size_t n) {
  if (n == 0 || n > kMaxHostName) return false;
  size_t label = 0;
  for (size_t i = 0; i < n; i++) {
    char c = p[i];
    if (!is_name_char(c)) return false;
    if (c == '.') {
      if (label == 0 || p[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    if (c == '-' && label == 0) return false;
    if (++label > kMaxLabel) return false;
  }
  return label > 0 && p[n - 1] != '-';
}

bool valid_v6(const char* p, size_t n) {
  char text[INET6_ADDRSTRLEN];
  if (n == 0 || n >= sizeof(text)) return false;
  memcpy(text, p, n);
  text[n] = '\0';
  in6_addr a;
  return inet_pton(AF_INET6, text, &a) == 1;
}

bool valid_port(const char* p, size_t n) {
  if (n == 0 || n > 5) return false;
  unsigned v = 0;
  for (size_t i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + unsigned(p[i] - '0');
  }
  return v >= 1 && v <= 65535;
}

// Splits "host[:port]" or "[v6][:port]"; the host keeps its brackets.
// False for any other form.
bool split_authority(const char* p, size_t n, size_t* host_len, const char** port, size_t* port_len) {
  *port = nullptr;
  *port_len = 0;
  if (n > 0 && p[0] == '[') {
    const char* close = static_cast<const char*>(memchr(p, ']', n));
    if (!close) return false;
    *host_len = size_t(close - p) + 1;
  } else {
    const char* colon = static_cast<const char*>(memchr(p, ':', n));
    *host_len = colon ? size_t(colon - p) : n;
  }
  if (*host_len == n) return true;
  if (p[*host_len] != ':') return false;
  *port = p + *host_len + 1;
  *port_len = n - *host_len - 1;
  return true;
}

bool valid_host(const char* p, size_t n) {
  if (n >= 2 && p[0] == '[') return p[n - 1] == ']' && valid_v6(p + 1, n - 2);
  return valid_name(p, n);
}

bool is_loopback_host(const char* p, size_t n) {
  char text[INET6_ADDRSTRLEN + 2];
  if (n == 0 || n >= sizeof(text)) return false;
  memcpy(text, p, n);
  text[n] = '\0';
  if (strcasecmp(text, "localhost") == 0) return true;
  in_addr a4;
  if (inet_pton(AF_INET, text, &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
    text[n - 1] = '\0';
    in6_addr a6;
    return inet_pton(AF_INET6, text + 1, &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  return false;
}

// Parts of a ws:// or wss:// URL: scheme (with "://"), host, port, and the
// rest from the path on. False for anything else.
struct UrlParts {
  const char* scheme;
  size_t scheme_len;
  const char* host;
  size_t host_len;
  const char* port;
  size_t port_len;
  const char* rest;
};

bool split_url(const char* url, UrlParts* u) {
  size_t skip = strncasecmp(url, "ws://", 5) == 0 ? 5 : strncasecmp(url, "wss://", 6) == 0 ? 6 : 0;
  if (!skip) return false;
  u->scheme = url;
  u->scheme_len = skip;
  const char* auth = url + skip;
  size_t auth_len = strcspn(auth, "/?#");
  u->rest = auth + auth_len;
  // Credentials in the URL are not handed on.
  for (size_t i = auth_len; i > 0; i--) {
    if (auth[i - 1] != '@') continue;
    auth += i;
    auth_len -= i;
    break;
  }
  u->host = auth;
  return split_authority(auth, auth_len, &u->host_len, &u->port, &u->port_len) && u->host_len > 0;
}

}  // namespace

int rtc_host_from_header(const char* value, char* out, int size) {
  if (!out || size <= 0) return 0;
  out[0] = '\0';
  if (!value) return 0;
  while (*value == ' ' || *value == '\t') value++;
  size_t n = strlen(value);
  while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) n--;
  size_t host_len = 0;
  const char* port = nullptr;
  size_t port_len = 0;
  if (!split_authority(value, n, &host_len, &port, &port_len)) return 0;
  if (!valid_host(value, host_len) || (port && !valid_port(port, port_len))) return 0;
  if (host_len >= size_t(size)) return 0;
  memcpy(out, value, host_len);
  out[host_len] = '\0';
  return 1;
}

int rtc_meetpoint_url(const char* configured, const char* public_url, const char* host_header, char* out,
                      int size) {
  if (!out || size <= 0) return 0;
  out[0] = '\0';
  if (public_url && public_url[0]) {
    snprintf(out, size_t(size), "%s", public_url);
    return 1;
  }
  if (!configured) return 0;
  UrlParts u;
  char host[kMaxHostName + 1];
  if (!split_url(configured, &u) || !is_loopback_host(u.host, u.host_len) ||
      !rtc_host_from_header(host_header, host, sizeof(host))) {
    snprintf(out, size_t(size), "%s", configured);
    return 1;
  }
  int n = snprintf(out, size_t(size), "%.*s%s%s%.*s%s", int(u.scheme_len), u.scheme, host, u.port ? ":" : "",
                   int(u.port_len), u.port ? u.port : "", u.rest);
  if (n < 0 || n >= size) {
    snprintf(out, size_t(size), "%s", configured);
  }
  return 1;
}

void rtc_meetpoint_for_request(int tls, const char* host_header, char* out, int size) {
  const RTC_CONFIG& c = g_rtc_cfg;
  bool secure = tls || (!c.ws_signal_server[0] && c.wss_signal_server[0]);
  // Of a list of servers, the one velocast is registered on now.
  char now[sizeof(c.ws_signal_server)];
  signal_meetpoint_url(secure ? c.wss_signal_server : c.ws_signal_server, now, sizeof(now));
  rtc_meetpoint_url(now, secure ? c.public_wss_signal_server : c.public_ws_signal_server, host_header, out, size);
}
