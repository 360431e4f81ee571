// Parsing of srt URLs.
#include "sources/srt_url.h"

#include <strings.h>

#include <cstring>

#include "runtime/text_util.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes [s, end) into out (size bytes, terminated).
void percent_decode(const char* s, const char* end, char* out, int size) {
  int o = 0;
  while (s < end && o < size - 1) {
    int hi = -1;
    int lo = -1;
    if (*s == '%' && end - s >= 3) {
      hi = hex_value(s[1]);
      lo = hex_value(s[2]);
    }
    if (hi >= 0 && lo >= 0) {
      out[o++] = char(hi * 16 + lo);
      s += 3;
    } else {
      out[o++] = *s++;
    }
  }
  out[o] = '\0';
}

// The query (or path) after the authority: from the first '/' or '?'.
const char* path_of(const char* url) {
  const char* p = strchr(url, ':');
  if (!p) return "";
  p++;
  for (int i = 0; i < 2 && *p == '/'; i++) p++;
  return p + strcspn(p, "/?");
}

void find_streamid(const char* path, char* out, int size) {
  out[0] = '\0';
  static const char key[] = "streamid=";
  for (const char* p = path; (p = strstr(p, key)) != nullptr; p += sizeof(key) - 1) {
    if (p != path && p[-1] != '?' && p[-1] != '&' && p[-1] != '/') continue;
    const char* value = p + sizeof(key) - 1;
    percent_decode(value, value + strcspn(value, "&"), out, size);
    return;
  }
}

}  // namespace

int srt_parse_url(const char* url, char* host, int host_size, int* port, char* streamid, int streamid_size) {
  if (!url || !host || host_size <= 0 || !port || !streamid || streamid_size <= 0) return 0;
  char scheme[32];
  url_split(url, scheme, sizeof(scheme), nullptr, 0, nullptr, 0, host, host_size, port);
  find_streamid(path_of(url), streamid, streamid_size);
  return strcasecmp(scheme, "srt") == 0 && host[0] != '\0' && *port > 0;
}
