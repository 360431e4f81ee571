/*
 * Splits a Redis URL into its parts by pointer, from left to right: scheme, credentials, host,
 * port, database. Each step leaves p at the start of the next part, and end marks the first slash.
 * A part that doesn't fit ends the parse through fail, with out partly filled, so out counts only
 * after a 1.
 */
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/text_util.h"
#include "signaling/meetpoint/sig_redis.h"

namespace {

int fail(char* why, int size, const char* text) {
  if (why != nullptr && size > 0) snprintf(why, static_cast<size_t>(size), "%s", text);
  return 0;
}

// Decimal in [lo, hi] made of the whole text.
bool whole_number(const char* text, size_t len, long lo, long hi, long* out) {
  // Nine digits at most keep v below 1000000000, which fits a 32-bit long. Signs and spaces are
  // refused; leading zeros pass.
  if (len == 0 || len > 9) return false;
  long v = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int sig_redis_parse_url(const char* text, SIG_REDIS_URL* out, char* why, int size) {
  // Zeroing gives db 0, no TLS and an empty password as defaults, and ends the strings.
  memset(out, 0, sizeof(*out));
  out->port = 6379;
  if (text == nullptr) return fail(why, size, "no URL");
  const char* p;
  if (strncasecmp(text, "redis://", 8) == 0) {
    p = text + 8;
  } else if (strncasecmp(text, "rediss://", 9) == 0) {
    out->tls = 1;
    p = text + 9;
  } else {
    return fail(why, size, "not redis:// or rediss://");
  }
  const char* end = p + strcspn(p, "/");
  const char* at = nullptr;
  for (const char* q = p; q < end; q++) {
    // The last @ wins, so a password may hold a raw one: in :a@b@cache the password is a@b. A
    // slash in it must be written %2F, since the first slash ends this part.
    if (*q == '@') at = q;
  }
  if (at != nullptr) {
    // [user]:password@ (Redis 6 names a user; the default user is meant).
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(at - p)));
    // Without a colon the whole part is the password; with one, what follows the first colon is.
    const char* pw = colon != nullptr ? colon + 1 : p;
    size_t n = static_cast<size_t>(at - pw);
    if (n >= sizeof(out->password)) return fail(why, size, "password too long");
    url_decode(out->password, pw, static_cast<int>(n));
    p = at + 1;
  }
  const char* host_end = end;
  // Brackets keep the colons of an IPv6 address apart from the port's: [::1]:6380 gives host ::1
  // and port 6380. Without them fe80::1 would be cut at its first colon and refused for its port.
  if (*p == '[') {
    const char* close = static_cast<const char*>(memchr(p, ']', static_cast<size_t>(end - p)));
    if (close == nullptr) return fail(why, size, "unclosed [");
    size_t n = static_cast<size_t>(close - p - 1);
    if (n == 0 || n >= sizeof(out->host)) return fail(why, size, "no host");
    memcpy(out->host, p + 1, n);
    out->host[n] = '\0';
    p = close + 1;
    if (p < end && *p != ':') return fail(why, size, "text after ]");
  } else {
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
    host_end = colon != nullptr ? colon : end;
    size_t n = static_cast<size_t>(host_end - p);
    if (n == 0 || n >= sizeof(out->host)) return fail(why, size, "no host");
    memcpy(out->host, p, n);
    out->host[n] = '\0';
    p = host_end;
  }
  if (p < end && *p == ':') {
    long port;
    if (!whole_number(p + 1, static_cast<size_t>(end - p - 1), 1, 65535, &port)) {
      return fail(why, size, "port is not 1 to 65535");
    }
    out->port = static_cast<int>(port);
  }
  // A lone slash at the end leaves database 0.
  if (*end == '/' && end[1] != '\0') {
    long db;
    if (!whole_number(end + 1, strlen(end + 1), 0, 1000000, &db)) return fail(why, size, "database is not a number");
    out->db = static_cast<int>(db);
  }
  return 1;
}
