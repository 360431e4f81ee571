/*
 * Splits a camera URL into scheme, credentials, host, port and path, writing into fixed arrays.
 * The authority is cut off first, at the first '/', '?' or '#', so an '@' or ':' further on is not
 * taken for credentials or a port. The output is cleared, then filled as parsing goes, so it can
 * hold partial values when 0 is returned.
 */
#include "sources/mjpeg_url.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/text_util.h"

namespace {

// Copies [b, e) percent-decoded into out (size bytes, cut when longer).
void decode_part(const char* b, const char* e, char* out, int size) {
  char raw[256];
  int n = (int)(e - b);
  if (n > (int)sizeof(raw) - 1) n = (int)sizeof(raw) - 1;
  memcpy(raw, b, (size_t)n);
  raw[n] = '\0';
  char decoded[256];
  int len = url_decode(decoded, raw, n);
  if (len < 0) len = 0;
  if (len > size - 1) len = size - 1;
  memcpy(out, decoded, (size_t)len);
  out[len] = '\0';
}

bool parse_port(const char* b, const char* e, int* port) {
  // Five digits at most keep v below 100000, so it cannot overflow; 65536 to 99999 fail the range
  // check.
  if (b == e || e - b > 5) return false;
  int v = 0;
  for (const char* p = b; p < e; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  if (v <= 0 || v > 65535) return false;
  *port = v;
  return true;
}

// host[:port] or [v6]:port from [b, e).
bool parse_hostport(const char* b, const char* e, MJPEG_URL* out) {
  const char* host_end;
  const char* rest;
  if (b < e && *b == '[') {
    // Colons inside the brackets belong to the address; only one right after ']' starts a port.
    const char* close = (const char*)memchr(b, ']', (size_t)(e - b));
    if (!close) return false;
    b++;
    host_end = close;
    rest = close + 1;
    if (rest < e && *rest != ':') return false;
  } else {
    const char* colon = (const char*)memchr(b, ':', (size_t)(e - b));
    host_end = colon ? colon : e;
    rest = host_end;
  }
  int n = (int)(host_end - b);
  if (n <= 0 || n >= MJPEG_HOST_LEN) return false;
  memcpy(out->host, b, (size_t)n);
  out->host[n] = '\0';
  // Without a colon the scheme's default port stays. "cam:" hands parse_port an empty range and
  // fails.
  if (rest < e) return parse_port(rest + 1, e, &out->port);
  return true;
}

}  // namespace

int mjpeg_parse_url(const char* url, MJPEG_URL* out) {
  if (!url || !out) return 0;
  memset(out, 0, sizeof(*out));
  if (strncasecmp(url, "http://", 7) == 0) {
    out->port = 80;
    url += 7;
  } else if (strncasecmp(url, "https://", 8) == 0) {
    out->tls = 1;
    out->port = 443;
    url += 8;
  } else {
    return 0;
  }
  const char* end = url + strcspn(url, "/?#");
  const char* at = nullptr;
  for (const char* p = url; p < end; p++)
    if (*p == '@') at = p;
  const char* hostpart = url;
  if (at) {
    const char* colon = (const char*)memchr(url, ':', (size_t)(at - url));
    decode_part(url, colon ? colon : at, out->user, sizeof(out->user));
    if (colon) decode_part(colon + 1, at, out->pass, sizeof(out->pass));
    hostpart = at + 1;
  }
  if (!parse_hostport(hostpart, end, out)) return 0;
  const char* path = end;
  if (*path == '#') path = "";
  size_t plen = strcspn(path, "#");
  if (plen == 0) {
    snprintf(out->path, sizeof(out->path), "/");
  } else if (*path == '?') {
    snprintf(out->path, sizeof(out->path), "/%.*s", (int)plen, path);
  } else {
    snprintf(out->path, sizeof(out->path), "%.*s", (int)plen, path);
  }
  return 1;
}
