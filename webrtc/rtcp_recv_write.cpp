/*
 * Writes a receiver's RTCP packets into the caller's buffer and finds the sender report time that
 * a later receiver report echoes. The builders share header() and produce whole 32-bit words. A
 * receiver report can be followed by a source description in the same buffer, forming one
 * compound.
 */
#include "webrtc/rtcp_recv_write.h"

#include <cstring>

#include "webrtc/rtp_wire.h"

namespace {

// words_after is the packet's length in 32-bit words less one: the 32-byte receiver report is 8
// words and passes 7.
void header(uint8_t* p, int count, int pt, int words_after) {
  p[0] = uint8_t(0x80 | (count & 0x1F));
  p[1] = uint8_t(pt);
  rtp_put_be16(p + 2, uint16_t(words_after));
}

// SDES with one chunk: our SSRC and the CNAME item, padded to 32 bits.
int sdes(uint32_t ssrc, const char* cname, uint8_t* out, int size) {
  int n = int(strnlen(cname, RTCP_RECV_CNAME_MAX));
  // A 6-character name needs 13 bytes, padded to 16; with the header word that is 20 bytes and a
  // length field of 4.
  int body = 4 + 2 + n + 1;  // ssrc, type and length, text, end item
  int padded = (body + 3) & ~3;
  if (4 + padded > size) return -1;
  // The zeros also serve as the end item and the padding.
  memset(out, 0, size_t(4 + padded));
  header(out, 1, 202, padded / 4);
  rtp_put_be32(out + 4, ssrc);
  out[8] = 1;
  out[9] = uint8_t(n);
  memcpy(out + 10, cname, size_t(n));
  return 4 + padded;
}

}  // namespace

int rtcp_build_rr(const RTCP_RR_INPUT* in, uint8_t* out, int size) {
  if (!in || !out || size < 32) return -1;
  header(out, 1, 201, 7);
  rtp_put_be32(out + 4, in->sender_ssrc);
  uint8_t* b = out + 8;
  rtp_put_be32(b, in->media_ssrc);
  // Keeps the low 24 bits, so -1 becomes FFFFFF and does not spill into the fraction lost byte.
  uint32_t lost = uint32_t(in->report.cumulative_lost) & 0xFFFFFF;
  rtp_put_be32(b + 4, (uint32_t(in->report.fraction_lost) << 24) | lost);
  rtp_put_be32(b + 8, in->report.highest_ext);
  rtp_put_be32(b + 12, in->report.jitter);
  rtp_put_be32(b + 16, in->lsr);
  rtp_put_be32(b + 20, in->dlsr);
  if (!in->cname || !in->cname[0]) return 32;
  int n = sdes(in->sender_ssrc, in->cname, out + 32, size - 32);
  return n < 0 ? -1 : 32 + n;
}

int rtcp_build_nack(uint32_t sender_ssrc, uint32_t media_ssrc, const uint16_t* seqs, int count, uint8_t* out,
                    int size) {
  if (!out || !seqs || count <= 0 || size < 16) return -1;
  int entries = 0;
  uint8_t* e = out + 12;
  bool used[RTP_RECV_MAX_NACK] = {};
  // Numbers beyond RTP_RECV_MAX_NACK are left out without an error, which keeps used[] in bounds.
  int n = count < RTP_RECV_MAX_NACK ? count : RTP_RECV_MAX_NACK;
  for (int i = 0; i < n; i++) {
    if (used[i]) continue;
    if (12 + 4 * (entries + 1) > size) return -1;
    uint16_t pid = seqs[i];
    uint16_t blp = 0;
    for (int k = i + 1; k < n; k++) {
      // Distance modulo 2^16, so 0 follows 65535. For 100, 103, 120 the first entry takes 103 as
      // bit 2, while 120 is 19 away and starts its own. A duplicate or an earlier number gives a
      // large d and also gets its own entry.
      uint16_t d = uint16_t(seqs[k] - pid - 1);
      if (!used[k] && d < 16) {
        blp |= uint16_t(1u << d);
        used[k] = true;
      }
    }
    rtp_put_be16(e + 4 * entries, pid);
    rtp_put_be16(e + 4 * entries + 2, blp);
    entries++;
  }
  // Written last because the length depends on the number of entries.
  header(out, 1, 205, 2 + entries);
  rtp_put_be32(out + 4, sender_ssrc);
  rtp_put_be32(out + 8, media_ssrc);
  return 12 + 4 * entries;
}

int rtcp_build_pli(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t* out, int size) {
  if (!out || size < 12) return -1;
  header(out, 1, 206, 2);
  rtp_put_be32(out + 4, sender_ssrc);
  rtp_put_be32(out + 8, media_ssrc);
  return 12;
}

int rtcp_find_sr(const uint8_t* data, int len, uint32_t ssrc, uint32_t* middle) {
  for (int pos = 0; data && pos + 4 <= len;) {
    const uint8_t* p = data + pos;
    if ((p[0] >> 6) != 2) return 0;
    // At least 4, so the walk always advances.
    int bytes = 4 * (rtp_get_be16(p + 2) + 1);
    if (pos + bytes > len) return 0;
    if (p[1] == 200 && bytes >= 28 && rtp_get_be32(p + 4) == ssrc) {
      *middle = (rtp_get_be32(p + 8) << 16) | (rtp_get_be32(p + 12) >> 16);
      return 1;
    }
    pos += bytes;
  }
  return 0;
}
