/*
 * Builds, decodes and checks STUN messages in a fixed buffer inside the caller's record. A message
 * is built by stun_msg_init, then the add functions, then stun_msg_finish, which must come last
 * because the validator expects its two attributes at the very end. Each append rewrites the
 * header's length, so the bytes form a complete message after every step. Received bytes can take
 * two independent paths: stun_msg_parse fills fields without checking a tag, and stun_msg_validate
 * checks the tags without filling a field.
 */
#include "webrtc/stun_msg.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow a
// signed int.
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, (uint16_t)(v >> 16));
  put16(p + 2, (uint16_t)v);
}
// Rounds up to a multiple of four: 5 gives 8, while 8 and 0 stay as they are. A value within 2 of
// SIZE_MAX wraps to 0.
size_t pad4(size_t n) { return (n + 3) & ~(size_t)3; }

const uint8_t kCookieBytes[4] = {0x21, 0x12, 0xA4, 0x42};

// Copies a text attribute when it is shorter than the field.
void copy_text(char* dst, size_t dst_size, const uint8_t* value, size_t len) {
  // A text of exactly dst_size bytes is skipped too, since the terminator needs one; the field
  // then keeps what it held.
  if (len >= dst_size) return;
  memcpy(dst, value, len);
  dst[len] = '\0';
}

// Reason phrases come from the network: keep the log line one printable line.
void log_error_reason(const uint8_t* value, size_t len) {
  // The first 4 bytes hold the error's class and number, so at most 127 bytes of text remain and
  // the terminator fits.
  if (len < 4 || len >= 132) return;
  char reason[132];
  size_t n = len - 4;
  for (size_t i = 0; i < n; i++) {
    uint8_t c = value[4 + i];
    reason[i] = (c >= 0x20 && c < 0x7f) ? (char)c : '?';
  }
  reason[n] = '\0';
  log_print(HT_LOG_WARN, "err=%s\r\n", reason);
}

// The 16 bytes an IPv6 address is XORed with: the cookie, then the
// transaction ID (RFC 8489, 14.2).
void xor_key(const uint8_t* header, uint8_t key[16]) {
  memcpy(key, kCookieBytes, 4);
  memcpy(key + 4, header + 8, STUN_TID_SIZE);
}

// Leaves out untouched when the family is neither 1 nor 2 or the value is too short: 4 bytes up to
// the port plus 4 or 16 of address, hence 8 or 20. Without xor_cookie the key stays zero and the
// same loops copy the address unchanged.
void read_address(STUN_ADDR* out, const uint8_t* header, const uint8_t* value, size_t len, bool xor_cookie) {
  if (len < 2 || (value[1] != 1 && value[1] != 2)) return;
  bool v6 = value[1] == 2;
  if (len < (v6 ? 20u : 8u)) return;
  uint8_t key[16] = {};
  if (xor_cookie) xor_key(header, key);
  memset(out, 0, sizeof(*out));
  out->family = value[1];
  // The port is XORed with the cookie's upper half, 0x2112: a wire value of 0x2C84 gives 0x0D96,
  // port 3478.
  out->port = (uint16_t)(be16(value + 2) ^ (xor_cookie ? (STUN_MAGIC_COOKIE >> 16) : 0));
  if (v6) {
    for (int i = 0; i < 16; i++) out->ip6[i] = (uint8_t)(value[4 + i] ^ key[i]);
    return;
  }
  uint8_t ip[4];
  for (int i = 0; i < 4; i++) ip[i] = (uint8_t)(value[4 + i] ^ key[i]);
  memcpy(&out->ip, ip, 4);
}

void parse_attribute(STUN_MSG* msg, uint16_t type, const uint8_t* value, size_t len) {
  switch (type) {
    case STUN_ATTR_MAPPED_ADDRESS:
      // Both mapped forms write mapped_addr, so if a message carries both, the later well-formed
      // one wins.
      read_address(&msg->mapped_addr, msg->bytes, value, len, false);
      break;
    case STUN_ATTR_USERNAME:
      copy_text(msg->username, sizeof(msg->username), value, len);
      break;
    case STUN_ATTR_MESSAGE_INTEGRITY:
      if (len <= sizeof(msg->message_integrity)) memcpy(msg->message_integrity, value, len);
      break;
    case STUN_ATTR_ERROR_CODE:
      // The low three bits of the third byte are the hundreds: 4 and 1 give 401.
      if (len >= 4) msg->error_code = (value[2] & 7) * 100 + value[3];
      log_error_reason(value, len);
      break;
    case STUN_ATTR_REALM:
      copy_text(msg->realm, sizeof(msg->realm), value, len);
      break;
    case STUN_ATTR_NONCE:
      copy_text(msg->nonce, sizeof(msg->nonce), value, len);
      break;
    case STUN_ATTR_XOR_RELAYED_ADDRESS:
      read_address(&msg->relayed_addr, msg->bytes, value, len, true);
      break;
    case STUN_ATTR_XOR_MAPPED_ADDRESS:
      read_address(&msg->mapped_addr, msg->bytes, value, len, true);
      break;
    case STUN_ATTR_FINGERPRINT:
      if (len == 4) msg->fingerprint = be32(value);
      break;
    case STUN_ATTR_PRIORITY:
      if (len == 4) msg->priority = be32(value);
      break;
    // The record stores nothing from these; the cases keep them from reaching the warning below.
    case STUN_ATTR_LIFETIME:
    case STUN_ATTR_USE_CANDIDATE:
    case STUN_ATTR_ICE_CONTROLLED:
    case STUN_ATTR_ICE_CONTROLLING:
    case STUN_ATTR_NETWORK_COST:
      break;
    default:
      log_print(HT_LOG_WARN, "Unknown Attribute Type: 0x%04x\r\n", type);
      break;
  }
}

// A failure leaves a zero tag, which no peer accepts.
void hmac_sha1(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len, uint8_t out[20]) {
  unsigned int n = 20;
  // An empty key may come with a null pointer, so HMAC is given a valid address with length 0
  // instead.
  static const uint8_t kNoKey = 0;
  if (!HMAC(EVP_sha1(), key_len ? key : &kNoKey, int(key_len), data, len, out, &n)) memset(out, 0, 20);
}

// The comparison takes the same time wherever the first difference lies, so timing does not tell
// how much of a tag matched.
bool equal_ct(const uint8_t* a, const uint8_t* b, size_t len) { return CRYPTO_memcmp(a, b, len) == 0; }

// The field leaves out the 20 header bytes, so total must be at least that: 132 bytes in all are
// written as 112.
void set_length_field(uint8_t* bytes, size_t total) { put16(bytes + 2, (uint16_t)(total - STUN_HEADER_SIZE)); }

}  // namespace

uint32_t stun_crc32(const uint8_t* data, size_t len) {
  return uint32_t(crc32_z(crc32_z(0L, Z_NULL, 0), data, len));
}

// Clears the decoded fields before the first check, so a rejected message leaves no values of an
// earlier one. This includes username and realm, which stun_msg_finish needs for long-term
// credentials.
int stun_msg_parse(STUN_MSG* msg) {
  msg->msg_class = 0;
  msg->method = 0;
  msg->fingerprint = 0;
  msg->error_code = 0;
  msg->priority = 0;
  memset(msg->message_integrity, 0, sizeof(msg->message_integrity));
  msg->username[0] = msg->realm[0] = msg->nonce[0] = '\0';
  memset(&msg->mapped_addr, 0, sizeof(msg->mapped_addr));
  memset(&msg->relayed_addr, 0, sizeof(msg->relayed_addr));
  if (msg->length < STUN_HEADER_SIZE || msg->length > STUN_MAX_SIZE) return -1;

  const uint8_t* b = msg->bytes;
  uint16_t type = be16(b);
  // The top two bits of a STUN message type are zero.
  if (type & 0xC000) return -1;
  msg->msg_class = type & 0x0110;
  // Tested before the single bit because 3 has bit 0 set as well. Type 0x0113 gives class 0x110
  // (error) and ALLOCATE, 0x0101 gives class 0x100 (success) and BINDING.
  if ((type & 3) == 3) {
    msg->method = STUN_METHOD_ALLOCATE;
  } else if (type & 1) {
    msg->method = STUN_METHOD_BINDING;
  } else {
    msg->method = type & 0x0FFF;
  }

  size_t limit = STUN_HEADER_SIZE + be16(b + 2);
  // A header announcing 100 bytes gives 120, but with 60 bytes received the walk stops at 60.
  if (limit > msg->length) limit = (size_t)msg->length;
  size_t pos = STUN_HEADER_SIZE;
  while (pos + 4 <= limit) {
    uint16_t attr = be16(b + pos);
    size_t len = be16(b + pos + 2);
    if (pos + 4 + len > limit) break;  // a truncated attribute ends the walk
    parse_attribute(msg, attr, b + pos + 4, len);
    // The length excludes the padding: a 5-byte value advances by 4 + 8 = 12. Missing padding
    // after the last attribute only ends the loop.
    pos += 4 + pad4(len);
  }
  return 0;
}

void stun_msg_init(STUN_MSG* msg, uint16_t type, const uint8_t tid[STUN_TID_SIZE]) {
  // Wipes the whole record, so username and realm for a long-term key have to be filled in after
  // this call.
  memset(msg, 0, sizeof(*msg));
  put16(msg->bytes, type);
  put16(msg->bytes + 2, 0);
  put32(msg->bytes + 4, STUN_MAGIC_COOKIE);
  memcpy(msg->bytes + 8, tid, STUN_TID_SIZE);
  msg->length = STUN_HEADER_SIZE;
}

int stun_msg_add_attr(STUN_MSG* msg, uint16_t type, const void* value, size_t len) {
  if (msg->length < STUN_HEADER_SIZE || msg->length > STUN_MAX_SIZE) return -1;
  size_t padded = pad4(len);
  // The limit on len also catches lengths so large that pad4 wrapped. A refused attribute leaves
  // the message as it was.
  if (len > 0xFFFF || msg->length + 4 + padded > STUN_MAX_SIZE) return -1;
  uint8_t* p = msg->bytes + msg->length;
  put16(p, type);
  // The attribute states its unpadded length, while the header's length, set below, includes the
  // padding.
  put16(p + 2, (uint16_t)len);
  if (len) memcpy(p + 4, value, len);
  memset(p + 4 + len, 0, padded - len);
  msg->length += 4 + padded;
  set_length_field(msg->bytes, (size_t)msg->length);
  return 0;
}

int stun_msg_add_u32(STUN_MSG* msg, uint16_t type, uint32_t value) {
  uint8_t v[4];
  put32(v, value);
  return stun_msg_add_attr(msg, type, v, sizeof(v));
}

int stun_msg_add_u64(STUN_MSG* msg, uint16_t type, uint64_t value) {
  uint8_t v[8];
  put32(v, (uint32_t)(value >> 32));
  put32(v + 4, (uint32_t)value);
  return stun_msg_add_attr(msg, type, v, sizeof(v));
}

// Writes a zero byte, the family, the port and the address, 8 bytes for IPv4 or 20 for IPv6. An
// IPv4 address meets only the cookie part of the key, which is why the transaction ID matters for
// IPv6 alone.
int stun_msg_add_address(STUN_MSG* msg, uint16_t type, const TRANSPORT_ADDR* addr, bool xor_cookie) {
  bool v6 = transport_addr_is_v6(addr);
  uint8_t v[20] = {0, uint8_t(v6 ? 2 : 1)};
  put16(v + 2, (uint16_t)(addr->port ^ (xor_cookie ? (STUN_MAGIC_COOKIE >> 16) : 0)));
  size_t n = v6 ? 16 : 4;
  memcpy(v + 4, v6 ? (const void*)addr->ip6 : (const void*)&addr->ip, n);
  if (xor_cookie) {
    uint8_t key[16];
    xor_key(msg->bytes, key);
    for (size_t i = 0; i < n; i++) v[4 + i] ^= key[i];
  }
  return stun_msg_add_attr(msg, type, v, 4 + n);
}

int stun_msg_finish(STUN_MSG* msg, int credential, const char* password, size_t password_len) {
  // 32 is the room for both attributes: 4 + 20 for the HMAC and 4 + 4 for the CRC.
  if (msg->length < STUN_HEADER_SIZE || msg->length + 32 > STUN_MAX_SIZE) return -1;
  if (!password) password_len = 0;
  uint8_t key_md5[16];
  const uint8_t* key = (const uint8_t*)password;
  size_t key_len = password_len;
  if (credential == STUN_CREDENTIAL_LONG_TERM) {
    char text[128 + 64 + 256 + 4];
    int n = snprintf(text, sizeof(text), "%s:%s:%.*s", msg->username, msg->realm, (int)password_len,
                     password ? password : "");
    // A cut-off text would hash to a different key, so it is refused before the message is
    // touched.
    if (n < 0 || (size_t)n >= sizeof(text)) return -1;
    if (EVP_Digest(text, (size_t)n, key_md5, nullptr, EVP_md5(), nullptr) != 1) return -1;
    key = key_md5;
    key_len = sizeof(key_md5);
  }

  uint8_t* b = msg->bytes;
  size_t pos = (size_t)msg->length;
  // The HMAC covers a header that already counts its own attribute but not FINGERPRINT. With 100
  // bytes so far, the field becomes 104 and the HMAC runs over those 100 bytes.
  set_length_field(b, pos + 24);
  put16(b + pos, STUN_ATTR_MESSAGE_INTEGRITY);
  put16(b + pos + 2, 20);
  hmac_sha1(key, key_len, b, pos, b + pos + 4);
  pos += 24;

  // The CRC in turn needs the final length in place: continuing from 124 bytes, the field becomes
  // 112 and the CRC runs over 124 bytes, including the HMAC.
  set_length_field(b, pos + 8);
  put16(b + pos, STUN_ATTR_FINGERPRINT);
  put16(b + pos + 2, 4);
  put32(b + pos + 4, stun_crc32(b, pos) ^ STUN_FINGERPRINT_XOR);
  pos += 8;
  msg->length = pos;
  return 0;
}

int stun_msg_validate(const uint8_t* bytes, size_t length, const char* password) {
  if (length > STUN_MAX_SIZE) {
    log_print(HT_LOG_ERR, "Size (%d) is too big\r\n", (int)length);
    return -1;
  }
  // MESSAGE-INTEGRITY and FINGERPRINT must be the last two attributes, and
  // the header's length must cover exactly the bytes received.
  if (length < STUN_HEADER_SIZE + 32 || be16(bytes + 2) != length - STUN_HEADER_SIZE) {
    log_print(HT_LOG_ERR, "Fingerprint does not match\r\n");
    return -1;
  }
  const uint8_t* fp = bytes + length - 8;
  uint32_t expected_fp = stun_crc32(bytes, length - 8) ^ STUN_FINGERPRINT_XOR;
  if (be16(fp) != STUN_ATTR_FINGERPRINT || be16(fp + 2) != 4 || be32(fp + 4) != expected_fp) {
    log_print(HT_LOG_ERR, "Fingerprint does not match\r\n");
    return -1;
  }

  // The input is read-only, and the HMAC was made over a shorter header length, so that state is
  // rebuilt in a copy. A 132-byte message has 100 covered bytes and a field of 104, just as
  // stun_msg_finish had it.
  uint8_t copy[STUN_MAX_SIZE];
  size_t covered = length - 32;
  memcpy(copy, bytes, covered);
  set_length_field(copy, length - 8);  // FINGERPRINT was not counted yet
  const uint8_t* mi = bytes + covered;
  uint8_t expected_mi[20];
  const char* pwd = password ? password : "";
  hmac_sha1((const uint8_t*)pwd, strlen(pwd), copy, covered, expected_mi);
  if (be16(mi) != STUN_ATTR_MESSAGE_INTEGRITY || be16(mi + 2) != 20 || !equal_ct(mi + 4, expected_mi, 20)) {
    log_print(HT_LOG_ERR, "Message Integrity does not match\r\n");
    return -1;
  }
  return 0;
}

bool stun_is_message(const uint8_t* bytes, size_t length) {
  return length >= STUN_HEADER_SIZE && be32(bytes + 4) == STUN_MAGIC_COOKIE;
}

// Points into the caller's buffer and checks no length, so at least a full header must be there.
const uint8_t* stun_msg_tid(const uint8_t* bytes) { return bytes + 8; }

void stun_random_bytes(void* out, size_t len) {
  uint8_t* p = (uint8_t*)out;
  size_t got = 0;
  while (got < len) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
    ssize_t n = getrandom(p + got, len - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (errno != EINTR) {
      break;
    }
  }
  if (got < len) {
    // No kernel randomness: still unique enough to match our own responses.
    uint64_t seed = sys_os_get_us() ^ (uint64_t)(uintptr_t)out;
    // Bytes already obtained from the kernel are kept; just the remainder is filled from the seed.
    for (size_t i = got; i < len; i++) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      p[i] = (uint8_t)(seed >> 56);
    }
  }
}

void stun_new_transaction_id(uint8_t tid[STUN_TID_SIZE]) { stun_random_bytes(tid, STUN_TID_SIZE); }
