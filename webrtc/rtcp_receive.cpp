#include "webrtc/rtcp_receive.h"

#include <cstring>

#include "webrtc/rtp_wire.h"

namespace {

constexpr int kHeaderSize = 8;       // header word and the sender's SSRC
constexpr int kSenderInfoSize = 20;  // NTP time, RTP time, counts
constexpr uint32_t kMaxRttUnits = 60u * 65536u;

int32_t sign_extend24(uint32_t v) { return (v & 0x800000u) ? int32_t(v | 0xFF000000u) : int32_t(v); }

void read_block(const uint8_t* p, RTCP_REPORT_BLOCK* b) {
  b->ssrc = rtp_get_be32(p);
  b->fraction_lost = p[4];
  b->cumulative_lost = sign_extend24((uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7]);
  b->highest_seq = rtp_get_be32(p + 8);
  b->jitter = rtp_get_be32(p + 12);
  b->lsr = rtp_get_be32(p + 16);
  b->dlsr = rtp_get_be32(p + 20);
}

// Report blocks of one SR or RR; body starts after the sender's SSRC.
void read_blocks(const uint8_t* body, int body_len, int count, RTCP_RECEIVED* out) {
  for (int i = 0; i < count && (i + 1) * RTCP_REPORT_BLOCK_SIZE <= body_len; i++) {
    if (out->block_count >= RTCP_MAX_REPORT_BLOCKS) return;
    read_block(body + i * RTCP_REPORT_BLOCK_SIZE, &out->blocks[out->block_count++]);
  }
}

}  // namespace

int rtcp_read_compound(const uint8_t* data, int len, RTCP_RECEIVED* out) {
  memset(out, 0, sizeof(*out));
  if (!data || len <= 0) return 0;
  int packets = 0;
  int pos = 0;
  while (len - pos >= 4) {
    const uint8_t* p = data + pos;
    if ((p[0] >> 6) != 2) break;
    int count = p[0] & 0x1F;
    int size = (int(rtp_get_be16(p + 2)) + 1) * 4;
    if (size > len - pos) break;
    if (p[1] == RTCP_PT_BYE) {
      out->bye = 1;
    } else if (p[1] == RTCP_PT_RR && size >= kHeaderSize) {
      read_blocks(p + kHeaderSize, size - kHeaderSize, count, out);
    } else if (p[1] == RTCP_PT_SR && size >= kHeaderSize + kSenderInfoSize) {
      read_blocks(p + kHeaderSize + kSenderInfoSize, size - kHeaderSize - kSenderInfoSize, count, out);
    } else {
      rtcp_read_feedback(p, size, &out->feedback);
    }
    packets++;
    pos += size;
  }
  return packets;
}

uint32_t rtcp_ntp_middle(uint64_t ntp_us) {
  uint64_t sec = ntp_us / 1000000;
  uint64_t frac = ((ntp_us % 1000000) << 32) / 1000000;
  return uint32_t((sec << 16) | (frac >> 16));
}

int rtcp_rtt_ms(uint32_t now_middle, uint32_t lsr, uint32_t dlsr) {
  if (lsr == 0) return -1;
  // Modulo 2^32, as the fields wrap. Our report times are whole
  // milliseconds, so a loopback round trip can come out a little below
  // zero: up to 20 ms of that counts as none.
  int32_t signed_rtt = int32_t(now_middle - lsr - dlsr);
  if (signed_rtt < 0) return signed_rtt > -int32_t(65536 / 50) ? 0 : -1;
  uint32_t rtt = uint32_t(signed_rtt);
  if (rtt > kMaxRttUnits) return -1;
  return int((uint64_t(rtt) * 1000 + 32768) / 65536);
}
