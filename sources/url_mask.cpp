// Masking of URL credentials for log lines.
#include "sources/url_mask.h"

#include <cstring>

namespace {

const char MASK[] = "***";

bool ends_authority(char c) { return c == '\0' || c == '/' || c == '?' || (unsigned char)c <= ' '; }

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

// Appends n bytes of src to out at *pos, keeping room for the terminator.
void append(char* out, int size, int* pos, const char* src, int n) {
  int room = size - 1 - *pos;
  if (n > room) n = room;
  if (n <= 0) return;
  memcpy(out + *pos, src, size_t(n));
  *pos += n;
}

}  // namespace

const char* url_mask(const char* text, char* out, int size) {
  if (!out || size <= 0) return out;
  int pos = 0;
  const char* p = text ? text : "";
  for (;;) {
    const char* sep = strstr(p, "://");
    if (!sep) break;
    const char* auth = sep + 3;
    const char* end = authority_end(auth);
    const char* at = last_at(auth, end);
    append(out, size, &pos, p, int(auth - p));
    if (at) {
      append(out, size, &pos, MASK, int(sizeof(MASK) - 1));
      p = at;
    } else {
      p = auth;
    }
  }
  append(out, size, &pos, p, int(strlen(p)));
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
    append(out, size, &pos, url, int(strlen(url)));
    out[pos] = '\0';
    return 0;
  }
  append(out, size, &pos, url, int(sep + 3 - url));
  append(out, size, &pos, at + 1, int(strlen(at + 1)));
  out[pos] = '\0';
  return 1;
}
