/*
 * Measures an RTP header and, building on that, copies a sent packet into its retransmission form,
 * leaving the original untouched.
 */
#include "webrtc/rtp_rtx.h"

#include <cstring>

#include "webrtc/rtp_wire.h"

int rtp_header_length(const uint8_t* packet, int len) {
  if (!packet || len < 12 || (packet[0] >> 6) != 2) return -1;
  int n = 12 + 4 * (packet[0] & 0x0F);
  if (packet[0] & 0x10) {
    if (n + 4 > len) return -1;
    // The extension's length field counts 32-bit words after its own 4 bytes.
    n += 4 + 4 * rtp_get_be16(packet + n + 2);
  }
  return n <= len ? n : -1;
}

int rtp_build_rtx(const uint8_t* orig, int len, int pt, uint16_t seq, uint32_t ssrc, uint8_t* out, int out_size) {
  int head = rtp_header_length(orig, len);
  if (head < 0 || !out) return -1;
  int payload = len - head;
  if (orig[0] & 0x20) {
    // The padding of the original is not retransmitted.
    int pad = len > head ? orig[len - 1] : 0;
    // The pad count includes its own byte, so zero is malformed.
    if (pad == 0 || pad > payload) return -1;
    payload -= pad;
  }
  int total = head + RTP_RTX_OSN_SIZE + payload;
  if (total > out_size) return -1;
  memcpy(out, orig, size_t(head));
  out[0] &= uint8_t(~0x20);
  out[1] = uint8_t((orig[1] & 0x80) | (pt & 0x7F));
  rtp_put_be16(out + 2, seq);
  rtp_put_be32(out + 8, ssrc);
  // Already in network byte order, so copied as it stands.
  memcpy(out + head, orig + 2, RTP_RTX_OSN_SIZE);
  memcpy(out + head + RTP_RTX_OSN_SIZE, orig + head, size_t(payload));
  return total;
}
