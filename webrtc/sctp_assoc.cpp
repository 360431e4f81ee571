/*
 * Answers the peer's side of an SCTP association carried over DTLS. sctp_incoming_data verifies
 * the checksum and walks the chunks: INIT gets an INIT ACK, COOKIE ECHO a COOKIE ACK and the open
 * callback, DATA a SACK after its text has gone to the message callback. The replies are all built
 * in the association's one send_buffer and leave through send_packet, so calls on one association
 * must not overlap. sctp_setup has to run before the first packet; sctp_set_writer can then
 * replace the DTLS output.
 */
#include "webrtc/sctp_assoc.h"

#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/dtls_srtp.h"
#include "webrtc/sctp_crc32c.h"

namespace {

constexpr int kDataHeader = 16;
constexpr int kInitMin = 20;
constexpr uint32_t kInitAckRwnd = 1048576;
constexpr uint32_t kSackRwnd = 2;

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void wr16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void wr32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The checksum field holds the CRC in little-endian byte order.
uint32_t stored_checksum(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The CRC is defined over the packet with a zeroed checksum field. Feeding four zero bytes in its
// place leaves the input unmodified.
bool checksum_ok(const uint8_t* packet, int len) {
  static const uint8_t zeros[4] = {0, 0, 0, 0};
  uint32_t crc = sctp_crc32c(0, packet, 8);
  crc = sctp_crc32c(crc, zeros, 4);
  crc = sctp_crc32c(crc, packet + SCTP_COMMON_HEADER, size_t(len - SCTP_COMMON_HEADER));
  return crc == stored_checksum(packet + 8);
}

int write_dtls(void* ctx, const uint8_t* data, int len) {
  return ctx ? dtls_srtp_write(static_cast<DTLS_SRTP*>(ctx), data, len) : -1;
}

// Sends the chunk already written after the common header in send_buffer.
void send_packet(SCTP_ASSOC* a, int chunk_len) {
  uint8_t* p = a->send_buffer;
  // The sent length is rounded up to 4 bytes, while the chunk's own length field stays unpadded.
  int len = SCTP_COMMON_HEADER + ((chunk_len + 3) & ~3);
  wr16(p, a->local_port);
  wr16(p + 2, a->remote_port);
  wr32(p + 4, a->verification_tag);
  // Must be zero while the CRC is computed, and is filled in afterwards.
  wr32(p + 8, 0);
  uint32_t crc = sctp_crc32c(0, p, size_t(len));
  p[8] = uint8_t(crc);
  p[9] = uint8_t(crc >> 8);
  p[10] = uint8_t(crc >> 16);
  p[11] = uint8_t(crc >> 24);
  if (!a->write) return;
  int ret = a->write(a->write_ctx, p, len);
  if (ret < 0) log_print(HT_LOG_WARN, "%s, write failed (%d)\r\n", __func__, ret);
}

uint8_t* chunk_buffer(SCTP_ASSOC* a) { return a->send_buffer + SCTP_COMMON_HEADER; }

void answer_data(SCTP_ASSOC* a, const uint8_t* chunk, int clen) {
  uint32_t tsn = rd32(chunk + 4);
  uint32_t ppid = rd32(chunk + 12);
  log_print(HT_LOG_DBG, "SCTP_DATA. ppid = %ld\r\n", long(ppid));
  // Other payload kinds are acknowledged without being delivered. The text has no terminator, so
  // the callback must go by the length: a chunk of 21 bytes carries 5.
  if (ppid == SCTP_PPID_STRING && a->on_message)
    a->on_message(reinterpret_cast<const char*>(chunk + kDataHeader), clen - kDataHeader, a->user_data);
  uint8_t* c = chunk_buffer(a);
  c[0] = SCTP_CHUNK_SACK;
  c[1] = 0;
  wr16(c + 2, 16);
  wr32(c + 4, tsn);
  wr32(c + 8, kSackRwnd);
  wr16(c + 12, 0);  // gap ack blocks
  wr16(c + 14, 0);  // duplicate TSNs
  send_packet(a, 16);
}

void answer_init(SCTP_ASSOC* a, const uint8_t* chunk) {
  // The peer's Initiate Tag: send_packet puts it in the header of this reply and of later ones, so
  // it is stored first.
  a->verification_tag = rd32(chunk + 4);
  uint8_t* c = chunk_buffer(a);
  c[0] = SCTP_CHUNK_INIT_ACK;
  c[1] = 0;
  // 20 bytes of fixed fields plus the 8-byte cookie parameter.
  wr16(c + 2, 28);
  wr32(c + 4, SCTP_INITIATE_TAG);
  wr32(c + 8, kInitAckRwnd);
  wr16(c + 12, 65535);  // outbound streams
  wr16(c + 14, 65535);  // inbound streams
  wr32(c + 16, a->own_tag);  // initial TSN
  wr16(c + 20, 7);           // State Cookie parameter
  wr16(c + 22, 8);
  wr32(c + 24, 2);
  send_packet(a, 28);
}

void answer_cookie_echo(SCTP_ASSOC* a) {
  uint8_t* c = chunk_buffer(a);
  c[0] = SCTP_CHUNK_COOKIE_ACK;
  c[1] = 0;
  wr16(c + 2, 4);
  send_packet(a, 4);
  // A repeated COOKIE ECHO is acknowledged again, but on_open runs just once. open is set first,
  // so the callback already sees the association as open.
  if (a->open) return;
  a->open = 1;
  if (a->on_open) a->on_open(a->user_data);
}

}  // namespace

// Leaves on_open, on_message and the open flag as they were.
void sctp_setup(SCTP_ASSOC* a, DTLS_SRTP* dtls, void* user_data) {
  a->local_port = SCTP_PORT;
  a->remote_port = SCTP_PORT;
  a->own_tag = SCTP_OWN_TAG;
  a->dtls = dtls;
  a->user_data = user_data;
  a->write = write_dtls;
  a->write_ctx = dtls;
}

void sctp_set_writer(SCTP_ASSOC* a, sctp_write_fn write, void* ctx) {
  a->write = write;
  a->write_ctx = ctx;
}

void sctp_incoming_data(SCTP_ASSOC* a, const uint8_t* packet, int len) {
  if (!packet || len < SCTP_COMMON_HEADER) return;
  if (!checksum_ok(packet, len)) {
    log_print(HT_LOG_ERR, "checksum error\r\n");
    return;
  }
  // Clears what an earlier, longer reply left behind.
  memset(a->send_buffer, 0, sizeof(a->send_buffer));
  int pos = SCTP_COMMON_HEADER;
  while (len - pos >= 4) {
    const uint8_t* chunk = packet + pos;
    int type = chunk[0];
    int clen = rd16(chunk + 2);
    log_print(HT_LOG_DBG, "%s, type=%d\r\n", "sctp_incoming_data", type);
    if (clen < 4 || clen > len - pos) return;  // malformed: stop here
    switch (type) {
      case SCTP_CHUNK_DATA:
        // Sixteen bytes cover the TSN and the payload protocol number that answer_data reads.
        if (clen >= kDataHeader) answer_data(a, chunk, clen);
        return;
      case SCTP_CHUNK_INIT:
        if (clen >= kInitMin) answer_init(a, chunk);
        break;
      case SCTP_CHUNK_COOKIE_ECHO:
        answer_cookie_echo(a);
        return;
      default:
        break;  // SACK and everything else: no answer
    }
    // A clen of 17 advances by 20. Since clen is at least 4, the walk moves on each time; padding
    // may carry pos past len, which ends the loop.
    pos += (clen + 3) & ~3;  // chunks are padded to 4 bytes
  }
}
