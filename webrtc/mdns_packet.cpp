// mDNS wire format: names as labels, the query, and the answer reader.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/mdns.h"

namespace {

// Writes and reads mDNS messages in caller-supplied buffers, with no state kept between calls.
// Names are compared in wire form: mdns_parse_answer encodes the wanted name with
// mdns_string_make, read_name expands each owner name to the same uncompressed form, and same_name
// compares the two. The reader walks the datagram front to back, and each step checks the
// remaining length before it touches the bytes.
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxName = 255;
// Bounds the work on hostile or broken names: a pointer that leads to itself is given up at the
// 17th hop.
constexpr int kMaxPointerHops = 16;
constexpr int kMaxLabels = 64;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassInUnicast = 0x8001;

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

// Reads the name at pos into out (uncompressed labels, final zero byte),
// following compression pointers. Returns the position after the name in
// the datagram, or -1 when the name is malformed or runs past the end.
int read_name(const uint8_t* data, size_t len, size_t pos, uint8_t* out, size_t* out_len) {
  size_t used = 0;
  int hops = 0;
  int labels = 0;
  int after = -1;
  for (;;) {
    if (pos >= len) return -1;
    uint8_t b = data[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= len || ++hops > kMaxPointerHops) return -1;
      // The caller goes on after the first pointer, wherever later jumps lead: a pointer at 45
      // gives 47.
      if (after < 0) after = (int)(pos + 2);
      // The offset is the low 14 bits, counted from the start of the message: C0 0C leads to 12,
      // the first byte after the header.
      pos = (size_t)((b & 0x3F) << 8 | data[pos + 1]);
      continue;
    }
    if (b & 0xC0) return -1;  // reserved label types
    if (b == 0) {
      if (used >= kMaxName + 1) return -1;
      out[used++] = 0;
      *out_len = used;
      return after >= 0 ? after : (int)(pos + 1);
    }
    // The last term keeps one byte free for the final zero. A label of 3 takes 4 bytes, so used
    // may be at most 251 before it.
    if (++labels > kMaxLabels || pos + 1 + b > len || used + 1 + b + 1 > kMaxName + 1) return -1;
    memcpy(out + used, data + pos, (size_t)b + 1);
    used += (size_t)b + 1;
    pos += (size_t)b + 1;
  }
}

// The length bytes go through tolower as well; they are at most 63, below 'A' (65), and so stay
// unchanged.
bool same_name(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  if (a_len != b_len) return false;
  for (size_t i = 0; i < a_len; i++) {
    if (tolower(a[i]) != tolower(b[i])) return false;
  }
  return true;
}

// rdata must hold 4 bytes for A and 16 otherwise; mdns_parse_answer has matched type and length
// before the call.
void fill_result(HT_ADDR* result, uint16_t type, const uint8_t* rdata) {
  memset(result, 0, sizeof(*result));
  if (type == MDNS_TYPE_A) {
    result->ipv4 = 1;
    result->addr4.sin_family = AF_INET;
    memcpy(&result->addr4.sin_addr, rdata, 4);
  } else {
    result->ipv6 = 1;
    result->addr6.sin6_family = AF_INET6;
    memcpy(&result->addr6.sin6_addr, rdata, 16);
  }
}

}  // namespace

int mdns_string_make(uint8_t* out, size_t size, const char* name, size_t length) {
  if (length > 0 && name[length - 1] == '.') length--;
  size_t used = 0;
  size_t start = 0;
  while (start < length) {
    const char* dot = (const char*)memchr(name + start, '.', length - start);
    size_t label = dot ? (size_t)(dot - (name + start)) : length - start;
    // Each label reserves room for the final zero too. "ab.local" becomes 2 ab 5 local 0, 10 bytes
    // for 8 characters.
    if (label == 0 || label > 63 || used + 1 + label + 1 > size) return -1;
    out[used++] = (uint8_t)label;
    memcpy(out + used, name + start, label);
    used += label;
    start += label + 1;
  }
  // Matters for an empty name, where the loop did not run; that name is encoded as a single zero
  // byte.
  if (used + 1 > size) return -1;
  out[used++] = 0;
  return (int)used;
}

int mdns_query_build(uint8_t* out, size_t size, const MDNS_QUESTION* questions, int count, uint16_t local_port) {
  if (size < kHeaderSize || count < 0) return -1;
  memset(out, 0, kHeaderSize);
  // Bytes 4 and 5 hold the question count; the other three counts stay 0.
  put16(out + 4, (uint16_t)count);
  size_t used = kHeaderSize;
  uint16_t qclass = local_port == MDNS_PORT ? kClassIn : kClassInUnicast;
  for (int i = 0; i < count; i++) {
    int n = mdns_string_make(out + used, size - used, questions[i].name, questions[i].length);
    if (n < 0) {
      log_print(HT_LOG_ERR, "%s, mdns_string_make failed\r\n", "mdns_multiquery_send");
      return -1;
    }
    used += (size_t)n;
    if (size - used < 4) {
      log_print(HT_LOG_ERR, "%s, remain (%d) < 4\r\n", "mdns_multiquery_send", (int)(size - used));
      return -1;
    }
    put16(out + used, questions[i].type);
    put16(out + used + 2, qclass);
    // For "abc.local" a question takes 11 + 4 bytes, so an A and AAAA pair makes 12 + 30 = 42.
    used += 4;
  }
  return (int)used;
}

int mdns_parse_answer(const uint8_t* data, size_t len, const char* name, HT_ADDR* result) {
  if (!data || len < kHeaderSize || !name) return 0;
  if (!(data[2] & 0x80)) return 0;  // a query (perhaps our own, looped back)

  char full[80];
  // A result of 64 means the name is longer than 63 characters. At most 63 + 7 bytes then go into
  // full.
  size_t name_len = strnlen(name, 64);
  if (name_len == 0 || name_len > 63) return 0;
  memcpy(full, name, name_len);
  memcpy(full + name_len, ".local", 7);
  uint8_t wanted[kMaxName + 1];
  int wanted_len = mdns_string_make(wanted, sizeof(wanted), full, name_len + 6);
  if (wanted_len < 0) return 0;

  uint16_t questions = be16(data + 4);
  // Answer, authority and additional records are searched alike. The sum can reach 196,605, hence
  // 32 bits.
  uint32_t records = (uint32_t)be16(data + 6) + be16(data + 8) + be16(data + 10);
  size_t pos = kHeaderSize;
  uint8_t owner[kMaxName + 1];
  size_t owner_len = 0;
  // Questions have to be walked through to find where the records start; the 4 bytes are type and
  // class.
  for (uint16_t i = 0; i < questions; i++) {
    int next = read_name(data, len, pos, owner, &owner_len);
    if (next < 0 || (size_t)next + 4 > len) return 0;
    pos = (size_t)next + 4;
  }
  for (uint32_t i = 0; i < records; i++) {
    int next = read_name(data, len, pos, owner, &owner_len);
    // The fixed part is type 2, class 2, TTL 4 and data length 2, which puts the length at rr + 8.
    if (next < 0 || (size_t)next + 10 > len) return 0;
    const uint8_t* rr = data + next;
    uint16_t type = be16(rr);
    uint16_t rdlen = be16(rr + 8);
    size_t rdata = (size_t)next + 10;
    if (rdata + rdlen > len) return 0;
    bool usable = (type == MDNS_TYPE_A && rdlen == 4) || (type == MDNS_TYPE_AAAA && rdlen == 16);
    if (usable && same_name(owner, owner_len, wanted, (size_t)wanted_len)) {
      fill_result(result, type, data + rdata);
      return 1;
    }
    // Records of other types, sizes or owners are stepped over, so the answer may stand behind
    // them.
    pos = rdata + rdlen;
  }
  return 0;
}
