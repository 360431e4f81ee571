/*
 * Copies a datagram record by record to the output while collecting the fragments of an
 * unencrypted ClientHello in a DTLS_HELLO_REASM. Each complete record is first classified as pass,
 * fragments or drop. Fragments go into the body buffer at their offset with a bitmap of the bytes
 * present, and once no byte is missing the joined message is written out and the state reset. The
 * state lives across datagrams, so one DTLS_HELLO_REASM must serve one peer and be reset before
 * first use.
 */
#include "webrtc/dtls_reassembly.h"

#include <cstring>

#include "runtime/sys_log.h"

namespace {

constexpr uint8_t kContentHandshake = 22;
constexpr uint8_t kClientHello = 1;

uint32_t rd16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t rd24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint64_t rd48(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 6; i++) v = v << 8 | p[i];
  return v;
}
void wr16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void wr24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}
void wr48(uint8_t* p, uint64_t v) {
  for (int i = 5; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

enum RecordKind { RECORD_PASS, RECORD_HELLO_FRAGMENTS, RECORD_DROP };

// Decides what to do with one complete record (header + body).
RecordKind classify_record(const uint8_t* rec, int total) {
  if (rec[0] != kContentHandshake) return RECORD_PASS;
  if (rec[3] != 0 || rec[4] != 0) return RECORD_PASS;  // encrypted epoch
  const uint8_t* body = rec + DTLS_RECORD_HEADER_SIZE;
  int blen = total - DTLS_RECORD_HEADER_SIZE;
  if (blen < DTLS_HANDSHAKE_HEADER_SIZE || body[0] != kClientHello) return RECORD_PASS;

  uint32_t msg_len = rd24(body + 1);
  uint32_t off = rd24(body + 6);
  uint32_t flen = rd24(body + 9);
  // An unfragmented hello that fills its record needs no joining: with message and fragment length
  // 200 at offset 0, the body must be exactly 212 bytes.
  if (off == 0 && flen == msg_len && uint32_t(blen) == DTLS_HANDSHAKE_HEADER_SIZE + flen) return RECORD_PASS;

  // Every handshake message in the record must be a well-formed ClientHello
  // fragment; anything else would make the TLS layer abort the handshake.
  int pos = 0;
  // The whole record is checked before any fragment is taken, so one bad message drops the good
  // ones beside it too. dtls_reasm_datagram relies on this walk when it steps through the same
  // lengths without checking them again.
  while (pos < blen) {
    if (blen - pos < DTLS_HANDSHAKE_HEADER_SIZE || body[pos] != kClientHello) return RECORD_DROP;
    uint32_t fl = rd24(body + pos + 9);
    if (fl > uint32_t(blen - pos - DTLS_HANDSHAKE_HEADER_SIZE)) return RECORD_DROP;
    pos += DTLS_HANDSHAKE_HEADER_SIZE + int(fl);
  }
  return RECORD_HELLO_FRAGMENTS;
}

void start_message(DTLS_HELLO_REASM* r, uint16_t message_seq, uint32_t length, const uint8_t* version) {
  r->active = 1;
  r->message_seq = message_seq;
  r->length = length;
  r->received = 0;
  r->record_seq = 0;
  r->version[0] = version[0];
  r->version[1] = version[1];
  // Only the bits for this length are cleared, 188 bytes for a length of 1500. The old body bytes
  // can stay, since a byte counts only once its bit is set.
  memset(r->have, 0, (length + 7) / 8);
}

// Takes one fragment; returns 1 when the message became complete.
int take_fragment(DTLS_HELLO_REASM* r, const uint8_t* rec, const uint8_t* hs) {
  uint32_t msg_len = rd24(hs + 1);
  uint16_t message_seq = uint16_t(rd16(hs + 4));
  uint32_t off = rd24(hs + 6);
  uint32_t flen = rd24(hs + 9);
  // off is compared first, so msg_len - off cannot wrap below zero. For a length of 1000, a
  // fragment of 200 at offset 900 is dropped because only 100 bytes remain.
  if (msg_len == 0 || msg_len > DTLS_HELLO_MAX || flen == 0 || off > msg_len || flen > msg_len - off) {
    log_print(HT_LOG_DBG, "%s, ClientHello fragment dropped (len %u, offset %u, fragment %u)\r\n", __func__,
              msg_len, off, flen);
    return 0;
  }
  // A fragment of another message replaces what was collected so far.
  if (!r->active || r->message_seq != message_seq || r->length != msg_len) start_message(r, message_seq, msg_len, rec + 1);

  const uint8_t* data = hs + DTLS_HANDSHAKE_HEADER_SIZE;
  memcpy(r->body + off, data, flen);
  // Counts each body byte once, so duplicates and overlaps do no harm to the total: for a length
  // of 1000, bytes 0 to 599 add 600, and bytes 400 to 999 then add only 400. Byte 13 is bit 5 of
  // have[1].
  for (uint32_t i = off; i < off + flen; i++) {
    uint8_t bit = uint8_t(1u << (i & 7));
    if (!(r->have[i >> 3] & bit)) {
      r->have[i >> 3] |= bit;
      r->received++;
    }
  }
  uint64_t seq = rd48(rec + 5);
  // Fragments may arrive out of order, so the joined record takes the highest sequence number, not
  // the last one.
  if (seq > r->record_seq) r->record_seq = seq;
  return r->received == r->length ? 1 : 0;
}

// Writes the joined ClientHello as one record; returns its size or -1.
int emit_hello(DTLS_HELLO_REASM* r, uint8_t* out, int room) {
  // The result can be larger than the datagram that completed it, up to 13 + 12 + 8192 = 8217
  // bytes, so the output buffer must be sized for that and not for the input.
  int total = DTLS_RECORD_HEADER_SIZE + DTLS_HANDSHAKE_HEADER_SIZE + int(r->length);
  if (total > room) return -1;
  out[0] = kContentHandshake;
  out[1] = r->version[0];
  out[2] = r->version[1];
  out[3] = 0;
  out[4] = 0;
  wr48(out + 5, r->record_seq);
  wr16(out + 11, DTLS_HANDSHAKE_HEADER_SIZE + r->length);
  uint8_t* hs = out + DTLS_RECORD_HEADER_SIZE;
  hs[0] = kClientHello;
  wr24(hs + 1, r->length);
  wr16(hs + 4, r->message_seq);
  wr24(hs + 6, 0);
  wr24(hs + 9, r->length);
  memcpy(hs + DTLS_HANDSHAKE_HEADER_SIZE, r->body, r->length);
  return total;
}

}  // namespace

// body and have are left alone: with active at 0, the next valid fragment goes through
// start_message, which clears the bits it needs.
void dtls_reasm_reset(DTLS_HELLO_REASM* r) {
  r->active = 0;
  r->message_seq = 0;
  r->length = 0;
  r->received = 0;
  r->record_seq = 0;
}

int dtls_reasm_datagram(DTLS_HELLO_REASM* r, const uint8_t* in, int in_len, uint8_t* out, int out_size) {
  int pos = 0;
  int used = 0;
  while (pos < in_len) {
    int left = in_len - pos;
    int total = left;  // a truncated record is passed on for the TLS layer to drop
    bool whole = false;
    if (left >= DTLS_RECORD_HEADER_SIZE) {
      int rlen = int(rd16(in + pos + 11));
      // A record whose announced length runs past the datagram is not whole; it is copied as it
      // stands and ends the loop.
      whole = DTLS_RECORD_HEADER_SIZE + rlen <= left;
      if (whole) total = DTLS_RECORD_HEADER_SIZE + rlen;
    }
    const uint8_t* rec = in + pos;
    RecordKind kind = whole ? classify_record(rec, total) : RECORD_PASS;
    if (kind == RECORD_PASS) {
      if (total > out_size - used) return -1;
      memcpy(out + used, rec, total);
      used += total;
    } else if (kind == RECORD_HELLO_FRAGMENTS) {
      int hpos = DTLS_RECORD_HEADER_SIZE;
      while (hpos < total) {
        const uint8_t* hs = rec + hpos;
        if (take_fragment(r, rec, hs)) {
          log_print(HT_LOG_DBG, "%s, ClientHello of %u bytes joined from fragments\r\n", __func__,
                    r->length);
          int n = emit_hello(r, out + used, out_size - used);
          // Reset before the size check, so a hello that did not fit is discarded and has to be
          // collected again from its first byte.
          dtls_reasm_reset(r);
          if (n < 0) return -1;
          used += n;
        }
        hpos += DTLS_HANDSHAKE_HEADER_SIZE + int(rd24(hs + 9));
      }
    }
    // Reached for dropped records and stored fragments too, which add nothing to used; a datagram
    // made only of these returns 0.
    pos += total;
  }
  return used;
}

int dtls_reasm_is_whole_hello(const uint8_t* data, int len) {
  if (len < DTLS_RECORD_HEADER_SIZE + DTLS_HANDSHAKE_HEADER_SIZE) return 0;
  if (data[0] != kContentHandshake || data[3] != 0 || data[4] != 0) return 0;
  uint32_t rlen = rd16(data + 11);
  // The record must hold a full handshake header inside the datagram before hs is read. Anything
  // after this first record is not looked at.
  if (rlen > uint32_t(len - DTLS_RECORD_HEADER_SIZE) || rlen < DTLS_HANDSHAKE_HEADER_SIZE) return 0;
  const uint8_t* hs = data + DTLS_RECORD_HEADER_SIZE;
  uint32_t msg_len = rd24(hs + 1);
  return hs[0] == kClientHello && rd24(hs + 6) == 0 && rd24(hs + 9) == msg_len &&
                 rlen == DTLS_HANDSHAKE_HEADER_SIZE + msg_len
             ? 1
             : 0;
}
