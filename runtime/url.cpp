// Percent-decoding and splitting of URLs into scheme, credentials, host and
// port.
#include <cstring>

#include "runtime/text_util.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in[0..len) into out, keeping at most out_size - 1 characters.
int decode_bounded(char* out, int out_size, const char* in, int len) {
  int o = 0;
  // Stopping at out_size - 1 keeps room for the terminator.
  for (int i = 0; i < len && in[i] != '\0' && o < out_size - 1;) {
    char c = in[i];
    if (c == '+') {
      out[o++] = ' ';
      i++;
      continue;
    }
    // Three characters must remain, so a trailing "%4" is copied literally. A NUL right after "%"
    // fails as a digit, so the position behind it is not read.
    if (c == '%' && len - i >= 3) {
      int hi = hex_value(in[i + 1]);
      if (hi >= 0) {
        int lo = hex_value(in[i + 2]);
        // "%41" becomes 65, "A", and consumes three characters. In "%4g" the first digit alone
        // gives the byte 4, two characters are consumed, and "g" follows as text.
        out[o++] = char(lo >= 0 ? hi * 16 + lo : hi);
        i += lo >= 0 ? 3 : 2;
        continue;
      }
    }
    out[o++] = c;
    i++;
  }
  out[o] = '\0';
  return o;
}

void copy_cut(char* out, int out_size, const char* src, int n) {
  if (!out || out_size <= 0) return;
  if (n > out_size - 1) n = out_size - 1;
  memcpy(out, src, size_t(n));
  out[n] = '\0';
}

void clear(char* out, int out_size) {
  if (out && out_size > 0) out[0] = '\0';
}

// Decimal port of 1 to 5 digits up to 65535, else -1.
int parse_port(const char* s, int n) {
  // Five digits keep the value at 99999 or less, so it cannot overflow; 70000 passes here and is
  // refused at the end.
  if (n <= 0 || n > 5) return -1;
  int v = 0;
  for (int i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v <= 65535 ? v : -1;
}

const char* find_char(const char* s, const char* end, char c) {
  for (; s < end; s++)
    if (*s == c) return s;
  return nullptr;
}

const char* find_last_char(const char* s, const char* end, char c) {
  const char* hit = nullptr;
  for (; s < end; s++)
    if (*s == c) hit = s;
  return hit;
}

void split_credentials(const char* s, const char* end, char* user, int user_size, char* pass, int pass_size) {
  // The first colon divides, so "u:a:b" gives user "u" and password "a:b". Without a colon the
  // password keeps the empty string set by url_split.
  const char* colon = find_char(s, end, ':');
  const char* user_end = colon ? colon : end;
  if (user && user_size > 0) decode_bounded(user, user_size, s, int(user_end - s));
  if (colon && pass && pass_size > 0) decode_bounded(pass, pass_size, colon + 1, int(end - colon - 1));
}

void split_host_port(const char* s, const char* end, char* host, int host_size, int* port) {
  const char* port_start = nullptr;
  // Brackets protect the colons of an IPv6 address: "[::1]:554" gives host "::1" and port 554. If
  // the bracket is not closed, the rest is the host and the port stays unset.
  if (s < end && *s == '[') {
    const char* close = find_char(s + 1, end, ']');
    const char* host_end = close ? close : end;
    copy_cut(host, host_size, s + 1, int(host_end - s - 1));
    if (close && close + 1 < end && close[1] == ':') port_start = close + 2;
  } else {
    const char* colon = find_char(s, end, ':');
    copy_cut(host, host_size, s, int((colon ? colon : end) - s));
    if (colon) port_start = colon + 1;
  }
  if (port_start && port) *port = parse_port(port_start, int(end - port_start));
}

}  // namespace

int url_decode(char* out, const char* in, int len) {
  if (!out) return 0;
  if (!in || len <= 0) {
    out[0] = '\0';
    return 0;
  }
  // Each step writes one character and consumes at least one, so len + 1 is enough for the whole
  // result.
  return decode_bounded(out, len + 1, in, len);
}

void url_split(const char* url, char* scheme, int scheme_size, char* user, int user_size, char* pass, int pass_size,
               char* host, int host_size, int* port) {
  // Outputs are reset first, so parts the URL lacks read as empty or -1, also on the early
  // returns.
  clear(scheme, scheme_size);
  clear(user, user_size);
  clear(pass, pass_size);
  clear(host, host_size);
  if (port) *port = -1;
  if (!url) return;

  const char* colon = strchr(url, ':');
  if (!colon) return;
  copy_cut(scheme, scheme_size, url, int(colon - url));

  const char* p = colon + 1;
  for (int i = 0; i < 2 && *p == '/'; i++) p++;
  // The authority ends at the first "/" or "?", which keeps an "@" or ":" in the path or query out
  // of the searches below.
  const char* end = p + strcspn(p, "/?");

  const char* at = find_last_char(p, end, '@');
  if (at) {
    split_credentials(p, at, user, user_size, pass, pass_size);
    p = at + 1;
  }
  split_host_port(p, end, host, host_size, port);
}
