// The text of a message between meetpoints, written and read.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "signaling/meetpoint/sig_remote.h"
#include "signaling/sig_msg.h"

namespace {

constexpr char kMagic[] = "MPB1 ";
// Fields never exceed the largest frame a connection takes.
constexpr uint64_t kFieldMax = 16u * 1024 * 1024;

bool known_kind(char k) {
  return k == SIG_BUS_CONNECT || k == SIG_BUS_INVITE || k == SIG_BUS_ANSWER || k == SIG_BUS_TRICKLE ||
         k == SIG_BUS_CLOSE;
}

// Reader and writer both take the field count from the kind, so the message itself does not carry
// it.
int fields_of(char k) {
  switch (k) {
    case SIG_BUS_CONNECT:
      return 4;
    default:
      return 2;
  }
}

// Reads decimal digits at *p (at least one, at most 20); false otherwise.
bool read_number(const char*& p, const char* end, uint64_t* out) {
  uint64_t v = 0;
  int digits = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    // Nineteen digits stay below 2^64, so v cannot wrap; one more digit fails the number.
    if (++digits > 19) return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    p++;
  }
  *out = v;
  return digits > 0;
}

}  // namespace

// Parses in place without copying: the field pointers lead into data, so data must be writable and
// outlive out. After a 0 return out may be partly filled.
int sig_bus_parse(char* data, size_t len, SIG_BUS_MSG* out) {
  memset(out, 0, sizeof(*out));
  if (data == nullptr || len < sizeof(kMagic) - 1 || memcmp(data, kMagic, sizeof(kMagic) - 1) != 0) return 0;
  const char* p = data + sizeof(kMagic) - 1;
  const char* end = data + len;
  if (end - p < 2 || !known_kind(p[0]) || p[1] != ' ') return 0;
  out->kind = p[0];
  p += 2;
  size_t n = 0;
  while (p < end && *p != ' ' && n < SIG_INSTANCE_MAX) out->from[n++] = *p++;
  out->from[n] = '\0';
  if (n == 0 || p >= end || *p != ' ') return 0;
  p++;
  if (!read_number(p, end, &out->sent_us) || p >= end || *p != '\n') return 0;
  p++;
  int want = fields_of(out->kind);
  for (int i = 0; i < want; i++) {
    uint64_t flen;
    if (!read_number(p, end, &flen) || flen > kFieldMax || p >= end || *p != ':') return 0;
    p++;
    // The field needs its flen bytes and a closing newline: "3:abc\n" must have 4 bytes left after
    // the colon. The kFieldMax check before this keeps flen + 1 from wrapping.
    if (static_cast<uint64_t>(end - p) < flen + 1 || p[flen] != '\n') return 0;
    char* field = data + (p - data);
    // The terminator replaces the newline just checked, so no byte of the field or of the next one
    // is lost.
    field[flen] = '\0';
    // A field holds text: an inner terminator would cut it short.
    if (memchr(field, '\0', flen) != nullptr) return 0;
    out->field[i] = field;
    out->flen[i] = flen;
    p += flen + 1;
  }
  out->nfields = want;
  // Bytes left over after the last field reject the whole message.
  return p == end ? 1 : 0;
}

int sig_bus_format(SIG_TXBUF* b, char kind, const char* from, uint64_t sent_us, const char* const* fields,
                   int nfields) {
  if (!known_kind(kind) || nfields != fields_of(kind) || from == nullptr || from[0] == '\0') return 0;
  char head[96];
  // The precision cuts the sender's id at SIG_INSTANCE_MAX characters, the same bound at which
  // sig_bus_parse stops reading it.
  int n = snprintf(head, sizeof(head), "%s%c %.*s %" PRIu64 "\n", kMagic, kind, static_cast<int>(SIG_INSTANCE_MAX),
                   from, sent_us);
  if (n <= 0 || n >= static_cast<int>(sizeof(head)) || !sig_txbuf_put(b, head, static_cast<size_t>(n))) return 0;
  for (int i = 0; i < nfields; i++) {
    const char* f = fields[i] ? fields[i] : "";
    size_t flen = strlen(f);
    n = snprintf(head, sizeof(head), "%zu:", flen);
    // Writes length, colon, text and newline, so "abc" becomes "3:abc\n" and a null field becomes
    // "0:\n".
    if (!sig_txbuf_put(b, head, static_cast<size_t>(n)) || !sig_txbuf_put(b, f, flen) || !sig_txbuf_put(b, "\n", 1)) {
      return 0;
    }
  }
  return b->failed ? 0 : 1;
}
