/*
 * Walks a header section line by line: secret_header matches the start of a line ignoring case,
 * and http_redact_headers copies the line whole or only up to its colon, through one bounded
 * writer.
 */
#include "http/http_redact.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

namespace {

bool secret_header(const char* line, size_t len) {
  for (const char* name : {"Authorization:", "Proxy-Authorization:"}) {
    size_t n = strlen(name);
    if (len >= n && strncasecmp(line, name, n) == 0) return true;
  }
  return false;
}

}  // namespace

char* http_redact_headers(const char* text, char* out, size_t out_size) {
  if (out_size == 0) return out;
  size_t o = 0;
  auto put = [&](const char* s, size_t n) {
    // One byte stays reserved for the NUL, so room reaches 0 but never wraps.
    size_t room = out_size - 1 - o;
    if (n > room) n = room;
    memcpy(out + o, s, n);
    o += n;
  };
  const char* p = text;
  while (*p != '\0') {
    size_t len = strcspn(p, "\n");
    const char* next = p[len] == '\n' ? p + len + 1 : p + len;
    if (secret_header(p, len)) {
      const char* colon = static_cast<const char*>(memchr(p, ':', len));
      put(p, size_t(colon - p) + 1);
      put(" ***", 4);
      // Keeps the line's own ending: CRLF, a bare LF, or nothing on an unterminated last line.
      put(p[len] == '\n' && len > 0 && p[len - 1] == '\r' ? "\r\n" : "\n", p[len] == '\n' ? (len > 0 && p[len - 1] == '\r' ? 2 : 1) : 0);
    } else {
      put(p, size_t(next - p));
    }
    p = next;
  }
  out[o] = '\0';
  return out;
}
