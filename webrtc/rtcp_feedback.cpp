/*
 * Turns one RTCP feedback packet into entries of an RTCP_FEEDBACK record. rtcp_read_feedback
 * checks the size, cuts off padding and picks a reader by packet type and format. The readers
 * append to bounded lists, so the record must be zeroed before the first packet of a compound, as
 * rtcp_read_compound does. rtcp_nack_lost later expands a stored NACK entry into sequence numbers.
 */
#include "webrtc/rtcp_feedback.h"

#include "webrtc/rtp_wire.h"

namespace {

constexpr int kCommonSize = 12;  // header word, sender SSRC, media SSRC
constexpr int kFirEntrySize = 8;
constexpr int kRembFixedSize = 8;  // "REMB", count, exponent and mantissa
constexpr uint64_t kMaxEstimate = 1ull << 53;

void add_nacks(const uint8_t* p, int size, RTCP_FEEDBACK* out) {
  uint32_t media = rtp_get_be32(p + 8);
  out->nack_messages++;
  for (int off = kCommonSize; off + 4 <= size; off += 4) {
    if (out->nack_count >= RTCP_MAX_NACK_ITEMS) {
      // Goes on instead of stopping, so that every entry left over is counted.
      out->dropped++;
      continue;
    }
    RTCP_NACK_ITEM* n = &out->nacks[out->nack_count++];
    n->media_ssrc = media;
    n->pid = rtp_get_be16(p + off);
    n->blp = rtp_get_be16(p + off + 2);
  }
}

void add_key_request(RTCP_FEEDBACK* out, uint32_t ssrc, int seq) {
  if (out->key_count >= RTCP_MAX_KEY_REQUESTS) {
    out->dropped++;
    return;
  }
  out->keys[out->key_count++] = {ssrc, seq};
}

// Each entry names its own target SSRC, so the media SSRC in the common header is not used, unlike
// for a PLI.
void add_firs(const uint8_t* p, int size, RTCP_FEEDBACK* out) {
  for (int off = kCommonSize; off + kFirEntrySize <= size; off += kFirEntrySize)
    add_key_request(out, rtp_get_be32(p + off), p[off + 4]);
}

// Mantissa << exponent, saturated.
uint64_t remb_value(uint32_t mantissa, int exponent) {
  if (mantissa == 0) return 0;
  uint64_t v = mantissa;
  for (int i = 0; i < exponent; i++) {
    v <<= 1;
    // Checked after each doubling: v is below 2^53 before the shift, so 64 bits cannot overflow
    // even at the largest exponent, 63.
    if (v >= kMaxEstimate) return kMaxEstimate;
  }
  return v;
}

// 1 when the application layer message is a well-formed REMB.
int read_remb(const uint8_t* p, int size, RTCP_FEEDBACK* out) {
  if (size < kCommonSize + kRembFixedSize) return 0;
  const uint8_t* r = p + kCommonSize;
  if (r[0] != 'R' || r[1] != 'E' || r[2] != 'M' || r[3] != 'B') return 0;
  int count = r[4];
  // A count that runs past the packet leaves an earlier REMB's estimate untouched, but still
  // returns 1 because the packet was recognised.
  if (kCommonSize + kRembFixedSize + 4 * count > size) {
    out->dropped++;
    return 1;
  }
  // Byte 5 holds six exponent bits, then the top two of the 18 mantissa bits. Bytes 0B D0 90 give
  // exponent 2 and mantissa 250000, hence 1000000 bit/s.
  uint32_t mantissa = ((uint32_t(r[5]) & 0x03) << 16) | (uint32_t(r[6]) << 8) | r[7];
  out->remb_valid = 1;
  out->remb_bps = remb_value(mantissa, r[5] >> 2);
  out->remb_ssrc_count = 0;
  for (int i = 0; i < count; i++) {
    if (out->remb_ssrc_count >= RTCP_MAX_REMB_SSRCS) {
      // Adds one however many SSRCs are left over.
      out->dropped++;
      break;
    }
    out->remb_ssrcs[out->remb_ssrc_count++] = rtp_get_be32(r + kRembFixedSize + 4 * i);
  }
  return 1;
}

}  // namespace

int rtcp_read_feedback(const uint8_t* p, int size, RTCP_FEEDBACK* out) {
  if (!p || !out || size < 4) return 0;
  int pt = p[1];
  int fmt = p[0] & 0x1F;
  if (pt != RTCP_PT_RTPFB && pt != RTCP_PT_PSFB) return 0;
  if (size < kCommonSize) {
    out->dropped++;
    return 0;
  }
  if (p[0] & 0x20) {
    // Padding: its count is the last byte, and it is not part of the FCI.
    int pad = p[size - 1];
    // The padding may take everything after the 12 common bytes but none of those, so the readers
    // can rely on the media SSRC being there.
    if (pad == 0 || pad > size - kCommonSize) {
      out->dropped++;
      return 0;
    }
    size -= pad;
  }
  if (pt == RTCP_PT_RTPFB) {
    if (fmt != RTCP_FMT_NACK) return 0;
    add_nacks(p, size, out);
    return 1;
  }
  switch (fmt) {
    case RTCP_FMT_PLI:
      add_key_request(out, rtp_get_be32(p + 8), -1);
      return 1;
    case RTCP_FMT_FIR:
      add_firs(p, size, out);
      return 1;
    case RTCP_FMT_AFB:
      return read_remb(p, size, out);
    default:
      return 0;
  }
}

int rtcp_nack_lost(const RTCP_NACK_ITEM* item, uint16_t* seqs) {
  int n = 0;
  seqs[n++] = item->pid;
  // The cast wraps at 16 bits: pid 65534 with blp 5 gives 65534, 65535 and 1.
  for (int i = 0; i < 16; i++) {
    if (item->blp & (1u << i)) seqs[n++] = uint16_t(item->pid + i + 1);
  }
  return n;
}
