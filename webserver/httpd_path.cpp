// Request line, path checks, file name and the file type table.
#include <cstring>
#include <strings.h>

#include "webserver/httpd.h"
#include "webserver/httpd_internal.h"

// Searched from the top, and a name that matches no row gets 404. Rows with 0, scripts and style
// sheets, are served without a credentials check.
static const HTTPD_FILE_TYPE g_file_types[] = {
    {"**.htm", "text/html", 1},
    {"**.html", "text/html", 1},
    {"**.js", "text/js", 0},
    {"**.gif", "image/gif", 1},
    {"**.jpg", "image/jpeg", 1},
    {"**.jpeg", "image/jpeg", 1},
    {"**.png", "image/png", 1},
    {"**.ico", "image/x-icon", 1},
    {"**.css", "text/css", 0},
    {"**.au", "audio/basic", 1},
    {"**.wav", "audio/wav", 1},
    {"**.avi", "video/x-msvideo", 1},
    {"**.mov", "video/quicktime", 1},
    {"**.mpeg", "video/mpeg", 1},
    {"**.vrml", "model/vrml", 1},
    {"**.midi", "audio/midi", 1},
    {"**.mp3", "audio/mpeg", 1},
    {"**.ts", "video/mp2t", 1},
    {"**.m3u8", "application/vnd.apple.mpegurl", 1},
};

// Matches pattern p (up to pend) against the whole of n.
static int match_at(const char* p, const char* pend, const char* n) {
  while (p < pend) {
    if (*p == '*') {
      // "**.js" matches "a/b.js", but "*.js" does not, because a single star stops at the '/'.
      bool any = p + 1 < pend && p[1] == '*';
      const char* rest = p + (any ? 2 : 1);
      size_t run = 0;
      while (n[run] && (any || n[run] != '/')) run++;
      // Longest run first, then back off one character at a time.
      for (size_t k = run + 1; k-- > 0;) {
        // For "**.js" and "a.js" the run is 4: ".js" is tried at offsets 4, 3 and 2 and matches at
        // 1. Offset 0 is tried too, so a star may stand for nothing.
        if (match_at(rest, pend, n + k)) return 1;
      }
      return 0;
    }
    if (*n == 0) return 0;
    if (*p != '?' && *p != *n) return 0;
    p++;
    n++;
  }
  // The name must be used up as well: "**.htm" does not match "a.html", which is why both endings
  // have rows.
  return *n == 0;
}

int httpd_match_pattern(const char* pattern, const char* name) {
  if (!pattern || !name) return 0;
  const char* p = pattern;
  for (;;) {
    const char* bar = strchr(p, '|');
    // Each alternative is matched in place by its end pointer, so the pattern needs no copy.
    const char* end = bar ? bar : p + strlen(p);
    if (match_at(p, end, name)) return 1;
    if (!bar) return 0;
    p = bar + 1;
  }
}

const HTTPD_FILE_TYPE* httpd_find_file_type(const char* name) {
  for (const HTTPD_FILE_TYPE& row : g_file_types) {
    if (httpd_match_pattern(row.pattern, name)) return &row;
  }
  return nullptr;
}

static bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

static bool ends_with(const char* s, const char* suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  return n >= m && strcmp(s + n - m, suffix) == 0;
}

int httpd_is_illegal_path(const char* path) {
  if (starts_with(path, "//")) return 1;
  if (strcmp(path, "/..") == 0) return 1;
  // Refuses "/a/../b", while "/a..b" passes. The query is still attached, so "/a?x=/../" is
  // refused as well.
  if (starts_with(path, "/../") || strstr(path, "/../")) return 1;
  if (strchr(path, '\\')) return 1;
  return ends_with(path, "/..") ? 1 : 0;
}

// Copies the next blank-separated field of *s into out; 0 when there is none
// or it does not fit.
static int take_field(const char** s, char* out, size_t size) {
  const char* p = *s;
  while (*p == ' ' || *p == '\t') p++;
  size_t n = 0;
  while (p[n] && p[n] != ' ' && p[n] != '\t') n++;
  // A field as long as the buffer is refused, as the NUL needs a byte: a method may have 255
  // characters at most. It is not cut, since a shortened path would name something else.
  if (n == 0 || n >= size) return 0;
  memcpy(out, p, n);
  out[n] = 0;
  *s = p + n;
  return 1;
}

int httpd_parse_request_line(const char* line, HTTPD_REQ_LINE* req) {
  if (!line) return 0;
  const char* s = line;
  if (!take_field(&s, req->method, sizeof(req->method))) return 0;
  if (!take_field(&s, req->path, sizeof(req->path))) return 0;
  // Text after the third field is not looked at. When a field fails, the later ones stay unset, so
  // req may be used only after a 1.
  return take_field(&s, req->version, sizeof(req->version));
}

int httpd_make_file_name(const char* path, char* name, int size) {
  const char* start = path + 1;
  // Without a '?' this is the whole length. "/live/?id=1" gives n = 5, so "live/", which becomes
  // "live/main.html" below.
  size_t n = strcspn(start, "?");
  if (n >= static_cast<size_t>(size)) return 0;
  memcpy(name, start, n);
  name[n] = 0;
  // A folder (or the root) stands for its main page.
  if (n == 0 || name[n - 1] == '/') {
    // The main page adds 9 characters plus the NUL, so with 512 bytes a folder name may have up to
    // 502.
    if (n + strlen(HTTPD_INDEX_FILE) >= static_cast<size_t>(size)) return 0;
    strcat(name, HTTPD_INDEX_FILE);
  }
  return 1;
}
