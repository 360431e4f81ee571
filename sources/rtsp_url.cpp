// Splitting of RTSP source URLs and building of request URIs.
#include "sources/rtsp_url.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

struct SchemePort {
  const char* scheme;
  int port;
};
const SchemePort kSchemes[] = {{"rtsp", 554}, {"rtsps", 322}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes [s, end) into out; '+' is kept (user information is not
// form data). False when the result does not fit.
bool decode(const char* s, const char* end, char* out, int size) {
  int o = 0;
  while (s < end) {
    char c = *s++;
    if (c == '%' && end - s >= 2 && hex_value(s[0]) >= 0 && hex_value(s[1]) >= 0) {
      c = char(hex_value(s[0]) * 16 + hex_value(s[1]));
      s += 2;
    }
    if (o >= size - 1) return false;
    out[o++] = c;
  }
  out[o] = '\0';
  return true;
}

bool copy(const char* s, const char* end, char* out, int size) {
  if (end - s >= size) return false;
  memcpy(out, s, size_t(end - s));
  out[end - s] = '\0';
  return true;
}

bool parse_port(const char* s, const char* end, int* port) {
  if (s == end || end - s > 5) return false;
  int v = 0;
  for (; s < end; s++) {
    if (!isdigit((unsigned char)*s)) return false;
    v = v * 10 + (*s - '0');
  }
  if (v <= 0 || v > 65535) return false;
  *port = v;
  return true;
}

}  // namespace

int rtsp_default_port(const char* scheme) {
  if (!scheme) return -1;
  for (const SchemePort& s : kSchemes)
    if (strcasecmp(s.scheme, scheme) == 0) return s.port;
  return -1;
}

int rtsp_parse_url(const char* url, RTSP_URL* out) {
  if (!out) return 0;
  memset(out, 0, sizeof(*out));
  if (!url) return 0;
  const char* colon = strchr(url, ':');
  if (!colon || !copy(url, colon, out->scheme, sizeof(out->scheme))) return 0;
  out->port = rtsp_default_port(out->scheme);
  if (out->port < 0) return 0;
  const char* p = colon + 1;
  for (int i = 0; i < 2 && *p == '/'; i++) p++;
  const char* end = p + strcspn(p, "/?");
  const char* at = nullptr;
  for (const char* q = p; q < end; q++)
    if (*q == '@') at = q;
  if (at) {
    const char* sep = static_cast<const char*>(memchr(p, ':', size_t(at - p)));
    if (!decode(p, sep ? sep : at, out->user, sizeof(out->user))) return 0;
    if (sep && !decode(sep + 1, at, out->pass, sizeof(out->pass))) return 0;
    p = at + 1;
  }
  const char* host_end = end;
  const char* port_start = nullptr;
  if (*p == '[') {
    const char* close = static_cast<const char*>(memchr(p, ']', size_t(end - p)));
    if (!close || !copy(p + 1, close, out->host, sizeof(out->host))) return 0;
    out->ipv6 = 1;
    if (close + 1 < end) {
      if (close[1] != ':') return 0;
      port_start = close + 2;
    }
  } else {
    const char* c = static_cast<const char*>(memchr(p, ':', size_t(end - p)));
    if (c) {
      host_end = c;
      port_start = c + 1;
    }
    if (!copy(p, host_end, out->host, sizeof(out->host))) return 0;
  }
  if (out->host[0] == '\0') return 0;
  if (port_start && !parse_port(port_start, end, &out->port)) return 0;
  if (strlen(end) >= sizeof(out->path)) return 0;
  snprintf(out->path, sizeof(out->path), "%s", end);
  return 1;
}

int rtsp_make_url(const char* scheme, const RTSP_URL* u, char* out, int size) {
  if (!scheme || !u || !out || size <= 0) return 0;
  const char* sep = u->path[0] == '/' ? "" : "/";
  int n = u->ipv6 ? snprintf(out, size_t(size), "%s://[%s]:%d%s%s", scheme, u->host, u->port, sep, u->path)
                  : snprintf(out, size_t(size), "%s://%s:%d%s%s", scheme, u->host, u->port, sep, u->path);
  return n > 0 && n < size ? 1 : 0;
}
