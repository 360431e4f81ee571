/*
 * Names the client of a request that came through reverse proxies: a text list becomes address
 * prefixes, the forwarding header values are split into entries, and walk checks those from the
 * right against the prefixes. Addresses are first brought to 16 bytes, IPv4 in its mapped form, so
 * one prefix comparison serves both families. Entries hold pointers into the header texts, not
 * copies, so the texts must stay in place until the walk ends. No state is kept between calls.
 */
#include "http/http_forwarded.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_msg.h"
#include "runtime/sys_buf.h"

namespace {

// The rightmost entries decide; a longer chain keeps only these.
constexpr int kMaxEntries = 64;
constexpr int kMaxLines = 16;

struct Span {
  const char* p;
  size_t n;
};

// A ring: with 64 slots the 65th entry lands in slot 0 again and replaces the leftmost one.
// from_right is valid only for i below kept().
struct Entries {
  Span e[kMaxEntries];
  int total = 0;  // entries seen; the last kMaxEntries are kept
  void add(Span s) { e[total++ % kMaxEntries] = s; }
  int kept() const { return total < kMaxEntries ? total : kMaxEntries; }
  // i-th entry from the right (0: the last).
  Span from_right(int i) const { return e[(total - 1 - i) % kMaxEntries]; }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

Span trim(const char* p, const char* end) {
  while (p < end && is_blank(*p)) p++;
  while (end > p && is_blank(end[-1])) end--;
  return {p, size_t(end - p)};
}

void mapped_v4(const in_addr& a, uint8_t out[16]) {
  memset(out, 0, 10);
  out[10] = out[11] = 0xFF;
  memcpy(out + 12, &a, 4);
}

bool is_mapped(const uint8_t ip[16]) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(ip, prefix, 12) == 0;
}

// Empty text is not a number, so a bare "/" or ":" with nothing after it is refused by the
// callers.
bool all_digits(const char* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// X-Forwarded-For: entries separated by commas.
void split_commas(const char* v, Entries* out) {
  const char* end = v + strlen(v);
  // With p equal to end, as after a trailing comma, the last round finds an empty span and drops
  // it.
  for (const char* p = v; p <= end;) {
    const char* c = static_cast<const char*>(memchr(p, ',', size_t(end - p)));
    if (!c) c = end;
    Span s = trim(p, c);
    if (s.n) out->add(s);
    p = c + 1;
  }
}

// The for= value of one Forwarded element (pairs separated by ';'), quotes
// removed; n 0 when the element has none.
Span forwarded_for(Span elem) {
  const char* end = elem.p + elem.n;
  for (const char* p = elem.p; p < end;) {
    const char* semi = static_cast<const char*>(memchr(p, ';', size_t(end - p)));
    if (!semi) semi = end;
    Span pair = trim(p, semi);
    if (pair.n > 4 && strncasecmp(pair.p, "for=", 4) == 0) {
      Span v = {pair.p + 4, pair.n - 4};
      // An IPv6 value comes quoted because of its brackets and colons; http_ip_parse expects the
      // bracket as the first character.
      if (v.n >= 2 && v.p[0] == '"' && v.p[v.n - 1] == '"') v = {v.p + 1, v.n - 2};
      return v;
    }
    p = semi + 1;
  }
  return {elem.p, 0};
}

// Forwarded: elements separated by commas (none of the values it carries
// holds a comma, quoted or not).
void split_forwarded(const char* v, Entries* out) {
  Entries elems;
  split_commas(v, &elems);
  // Goes from the oldest kept element to the newest, so that out receives them left to right and
  // from_right(0) is still the last one.
  for (int i = elems.kept() - 1; i >= 0; i--) {
    Span f = forwarded_for(elems.from_right(i));
    if (f.n) out->add(f);
  }
}

// One list entry "address[/bits]", without brackets or port.
bool parse_net(const char* p, size_t n, HTTP_NET* net) {
  const char* slash = static_cast<const char*>(memchr(p, '/', n));
  size_t addr_len = slash ? size_t(slash - p) : n;
  char addr[64];
  if (addr_len == 0 || addr_len >= sizeof(addr)) return false;
  memcpy(addr, p, addr_len);
  addr[addr_len] = 0;
  in_addr a4;
  uint32_t full = 128;
  if (inet_pton(AF_INET, addr, &a4) == 1) {
    mapped_v4(a4, net->addr);
    full = 32;
  } else if (inet_pton(AF_INET6, addr, net->addr) != 1) {
    return false;
  }
  uint32_t bits = full;
  if (slash) {
    size_t bn = n - addr_len - 1;
    // Three digits at most keep the sum below 1000, so it cannot overflow before the check against
    // full.
    if (!all_digits(slash + 1, bn) || bn > 3) return false;
    bits = 0;
    for (size_t i = 0; i < bn; i++) bits = bits * 10 + uint32_t(slash[1 + i] - '0');
    if (bits > full) return false;
  }
  // Counts the 96 bits of the mapped prefix in: an IPv4 /24 gives 24 + 96 = 120, an IPv6 /64 stays
  // 64.
  net->bits = bits + (128 - full);
  return true;
}

// Only entries to the right of the result were checked as trusted; what stands further left is
// never looked at, since the client may have written it. An unreadable entry gives 0 instead of
// being skipped.
int walk(const HTTP_TRUSTED* t, const Entries& all, uint8_t out[16]) {
  int n = all.kept();
  if (n == 0) return 0;
  uint8_t ip[16];
  for (int i = 0; i < n; i++) {
    Span s = all.from_right(i);
    if (!http_ip_parse(s.p, s.n, ip)) return 0;
    if (!http_trusted_has(t, ip) || i == n - 1) {
      // Every entry a proxy of ours: the first is where the request began.
      memcpy(out, ip, 16);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int http_ip_parse(const char* text, size_t len, uint8_t out[16]) {
  if (!text || len == 0 || len > 64) return 0;
  char buf[65];
  memcpy(buf, text, len);
  buf[len] = 0;
  char* host = buf;
  if (host[0] == '[') {
    char* close = strchr(host, ']');
    if (!close) return 0;
    *close = 0;
    const char* rest = close + 1;
    if (*rest && (*rest != ':' || !all_digits(rest + 1, strlen(rest + 1)))) return 0;
    host++;
    return inet_pton(AF_INET6, host, out) == 1 ? 1 : 0;
  }
  char* colon = strchr(host, ':');
  // Two colons mean a bare IPv6 address, where a port could not be told from the last group; a
  // single colon can only be IPv4 with a port.
  if (colon && strchr(colon + 1, ':')) return inet_pton(AF_INET6, host, out) == 1 ? 1 : 0;
  if (colon) {
    if (!all_digits(colon + 1, strlen(colon + 1))) return 0;
    *colon = 0;
  }
  in_addr a;
  if (inet_pton(AF_INET, host, &a) != 1) return 0;
  mapped_v4(a, out);
  return 1;
}

void http_ip_text(const uint8_t ip[16], char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (is_mapped(ip)) {
    inet_ntop(AF_INET, ip + 12, out, socklen_t(size));
  } else {
    inet_ntop(AF_INET6, ip, out, socklen_t(size));
  }
}

int http_trusted_parse(const char* text, HTTP_TRUSTED* out, char* bad, size_t bad_size) {
  if (!out) return -1;
  memset(out, 0, sizeof(*out));
  if (bad && bad_size) bad[0] = 0;
  const char* p = text ? text : "";
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == ',') p++;
    if (!*p) return int(out->count);
    size_t n = strcspn(p, " \t\r\n,");
    // The count is tested first, so parse_net never writes behind the last element of net.
    if (out->count >= HTTP_TRUSTED_MAX || !parse_net(p, n, &out->net[out->count])) {
      if (bad && bad_size) snprintf(bad, bad_size, "%.*s", int(n), p);
      // Drops the entries read so far too: a list with one bad entry trusts nobody.
      memset(out, 0, sizeof(*out));
      return -1;
    }
    out->count++;
    p += n;
  }
}

int http_trusted_has(const HTTP_TRUSTED* t, const uint8_t ip[16]) {
  if (!t) return 0;
  for (uint32_t i = 0; i < t->count; i++) {
    const HTTP_NET& n = t->net[i];
    // Whole bytes are compared first, then the leading bits of the next one: an IPv4 /20 is 116
    // bits, so 14 bytes and the mask 0xF0. With 128 bits rest is 0, and the byte past the address
    // is not touched.
    uint32_t whole = n.bits / 8;
    uint32_t rest = n.bits % 8;
    if (memcmp(n.addr, ip, whole) != 0) continue;
    if (rest) {
      uint8_t mask = uint8_t(0xFF << (8 - rest));
      if ((n.addr[whole] & mask) != (ip[whole] & mask)) continue;
    }
    return 1;
  }
  return 0;
}

int http_forwarded_client_values(const HTTP_TRUSTED* t, const char* const* values, int count, int forwarded,
                                 uint8_t out[16]) {
  Entries all;
  for (int i = 0; i < count; i++) {
    if (!values[i]) continue;
    if (forwarded) {
      split_forwarded(values[i], &all);
    } else {
      split_commas(values[i], &all);
    }
  }
  return walk(t, all, out);
}

int http_forwarded_client(const HTTP_TRUSTED* t, HTTPMSG* msg, uint8_t out[16]) {
  if (!msg) return 0;
  // Forwarded is read only when no X-Forwarded-For line with a value exists; if one exists but its
  // walk fails, the result is 0 without a second try.
  for (int forwarded = 0; forwarded <= 1; forwarded++) {
    const char* name = forwarded ? "Forwarded" : "X-Forwarded-For";
    const char* values[kMaxLines];
    int count = 0;
    for (auto* line = static_cast<HDRV*>(pps_lookup_start(&msg->hdr_ctx)); line;
         line = static_cast<HDRV*>(pps_lookup_next(&msg->hdr_ctx, line))) {
      if (strcasecmp(line->header, name) != 0 || !line->value_string) continue;
      // The proxy's own line is the last: a flood of lines keeps the last ones.
      if (count == kMaxLines) memmove(values, values + 1, sizeof(values[0]) * (kMaxLines - 1));
      // Once 16 lines are held, the shift above has freed index 15 for the newest one and count
      // stays 16.
      values[count < kMaxLines ? count++ : kMaxLines - 1] = line->value_string;
    }
    pps_lookup_end(&msg->hdr_ctx);
    if (count) return http_forwarded_client_values(t, values, count, forwarded, out);
  }
  return 0;
}
