// Masking of URL credentials for log lines.
#include "sources/url_mask.h"

#include <strings.h>

#include <cstring>

namespace {

const char MASK[] = "***";

// Query parameters whose values are secrets.
const char* const SECRET_PARAMS[] = {"passphrase", "password", "passwd", "pass", "pwd"};

bool ends_authority(char c) { return c == '\0' || c == '/' || c == '?' || (unsigned char)c <= ' '; }

bool ends_value(char c) { return c == '\0' || c == '&' || c == '#' || (unsigned char)c <= ' '; }

// End of the authority that starts at p.
const char* authority_end(const char* p) {
  while (!ends_authority(*p)) p++;
  return p;
}

// Last '@' in [p, end), or null.
const char* last_at(const char* p, const char* end) {
  const char* hit = nullptr;
  for (; p < end; p++)
    if (*p == '@') hit = p;
  return hit;
}

// Length of "name=" when p starts with a secret parameter, else 0.
size_t secret_param(const char* p) {
  for (const char* name : SECRET_PARAMS) {
    size_t n = strlen(name);
    if (strncasecmp(p, name, n) == 0 && p[n] == '=') return n + 1;
  }
  return 0;
}

// Appends n bytes of src to out at *pos, keeping room for the terminator.
void append(char* out, int size, int* pos, const char* src, size_t n) {
  size_t room = size_t(size - 1 - *pos);
  if (n > room) n = room;
  if (n == 0) return;
  memcpy(out + *pos, src, n);
  *pos += int(n);
}

}  // namespace

const char* url_mask(const char* text, char* out, int size) {
  if (!out || size <= 0) return out;
  int pos = 0;
  const char* p = text ? text : "";
  while (*p) {
    if (strncmp(p, "://", 3) == 0) {
      const char* auth = p + 3;
      const char* at = last_at(auth, authority_end(auth));
      append(out, size, &pos, p, 3);
      p = auth;
      if (at) {
        append(out, size, &pos, MASK, sizeof(MASK) - 1);
        p = at;
      }
      continue;
    }
    append(out, size, &pos, p, 1);
    if (*p == '?' || *p == '&' || *p == ';') {
      size_t name = secret_param(p + 1);
      if (name) {
        append(out, size, &pos, p + 1, name);
        append(out, size, &pos, MASK, sizeof(MASK) - 1);
        p += 1 + name;
        while (!ends_value(*p)) p++;
        continue;
      }
    }
    p++;
  }
  out[pos] = '\0';
  return out;
}

int url_strip_userinfo(const char* url, char* out, int size) {
  if (!out || size <= 0) return 0;
  out[0] = '\0';
  if (!url) return 0;
  int pos = 0;
  const char* sep = strstr(url, "://");
  const char* at = nullptr;
  if (sep) at = last_at(sep + 3, authority_end(sep + 3));
  if (!at) {
    append(out, size, &pos, url, strlen(url));
    out[pos] = '\0';
    return 0;
  }
  append(out, size, &pos, url, size_t(sep + 3 - url));
  append(out, size, &pos, at + 1, strlen(at + 1));
  out[pos] = '\0';
  return 1;
}
