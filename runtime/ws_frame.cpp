/*
 * Turns bytes in a receive buffer into frame fields and builds outgoing headers, working in the
 * caller's memory without allocating. Decoding reads the two fixed bytes, derives the header size
 * from them, and fills the frame only once that header is present. Encoding runs the other way and
 * uses the same XOR routine, because applying a mask twice restores the data.
 */
#include "runtime/ws_frame.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "runtime/sys_log.h"

namespace {

uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

void apply_mask(uint8_t* data, uint32_t len, const uint8_t key[4]) {
  for (uint32_t i = 0; i < len; i++) data[i] ^= key[i & 3];
}

// RFC 6455 asks for an unpredictable masking key.
bool random_key(uint8_t key[4]) {
  for (;;) {
    ssize_t n = getrandom(key, 4, 0);
    if (n == 4) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

int too_large() {
  log_print(HT_LOG_ERR, "%s, Message received was bigger than WS_MAXMESSAGE\r\n", "ws_decode_data");
  return -1;
}

}  // namespace

int ws_decode_data(WS_FRAME* frame) {
  if (!frame || !frame->data || frame->rlen < 2) return 0;
  uint8_t* p = (uint8_t*)frame->data;
  bool masked = (p[1] & 0x80) != 0;
  uint32_t len7 = p[1] & 0x7F;
  uint32_t ext = len7 == 127 ? 8 : (len7 == 126 ? 2 : 0);
  uint32_t header = 2 + ext + (masked ? 4 : 0);
  if (frame->rlen < header) return 0;

  uint32_t payload = len7;
  if (len7 == 126) {
    payload = be16(p + 2);
  } else if (len7 == 127) {
    // A 64-bit length with its high half set is far beyond the limit too.
    if (be32(p + 2) != 0) return too_large();
    payload = be32(p + 6);
  }
  // Lengths up to 125 need no check. An oversized frame is refused from its header alone, before
  // its payload has arrived.
  if (ext && payload > WS_MAXMESSAGE) return too_large();

  frame->fin = p[0] >> 7;
  frame->opcode = p[0] & 0x0F;
  frame->mask = masked ? 1 : 0;
  frame->header_len = header;
  frame->payload_len = payload;
  if (masked) memcpy(frame->mask_key, p + 2 + ext, 4);
  // The subtraction cannot wrap, since rlen is at least header here. Unmasking waits for the full
  // payload, so repeated calls on a partial frame do not XOR the same bytes twice.
  if (frame->rlen - header < payload) return 0;
  if (masked) apply_mask(p + header, payload, frame->mask_key);
  return 1;
}

int ws_encode_data(char* payload, uint32_t len, int opcode, int mask) {
  uint8_t key[4] = {};
  if (mask && !random_key(key)) {
    log_print(HT_LOG_ERR, "%s, getrandom failed[%s]\r\n", "ws_encode_data", strerror(errno));
    return 0;
  }
  uint8_t header[WS_MAX_HEADER];
  int n = 0;
  uint8_t mask_bit = mask ? 0x80 : 0;
  header[n++] = (uint8_t)(0x80 | (opcode & 0x0F));
  if (len <= 125) {
    header[n++] = (uint8_t)(mask_bit | len);
  } else if (len <= 65535) {
    header[n++] = (uint8_t)(mask_bit | 126);
    // Network byte order: len 300 is written as 1, 44 after the 126 marker, giving a 4-byte
    // header, or 8 with a key.
    header[n++] = (uint8_t)(len >> 8);
    header[n++] = (uint8_t)len;
  } else {
    header[n++] = (uint8_t)(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) header[n++] = (uint8_t)((uint64_t)len >> shift);
  }
  if (mask) {
    memcpy(header + n, key, 4);
    n += 4;
    apply_mask((uint8_t*)payload, len, key);
  }
  memcpy(payload - n, header, (size_t)n);
  return n;
}
