// AAC in RTP, RFC 3640 mode AAC-hbr: AU headers of sizeLength plus
// indexLength (first) or indexDeltaLength (further) bits; several whole AUs
// per packet, or one AU fragmented over packets that end at the marker.
#include <cstring>

#include "media/rtp_depack.h"
#include "media/rtp_depack_internal.h"
#include "runtime/sys_log.h"

using namespace rtp_depack;

namespace {

struct BitReader {
  const uint8_t* p;
  int bits;  // available
  int pos;

  uint32_t read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      int bit = 0;
      if (pos < bits) bit = (p[pos >> 3] >> (7 - (pos & 7))) & 1;
      pos++;
      v = (v << 1) | uint32_t(bit);
    }
    return v;
  }
};

// Sizes of the AUs the header section announces; -1 when it is malformed
// or announces more than RTP_AAC_MAX_AUS.
int read_au_sizes(const RTP_AAC_INFO& a, const uint8_t* hdr, int hdr_bits, int* sizes) {
  int first = a.size_length + a.index_length;
  int further = a.size_length + a.index_delta_length;
  if (a.size_length <= 0 || a.size_length > 32 || a.index_length < 0 || a.index_length > 32 ||
      a.index_delta_length < 0 || a.index_delta_length > 32 || hdr_bits < first) {
    return -1;
  }
  int count = 1 + (hdr_bits - first) / further;
  if (count > RTP_AAC_MAX_AUS) return -1;
  BitReader br{hdr, hdr_bits, 0};
  for (int i = 0; i < count; i++) {
    sizes[i] = int(br.read(a.size_length) & 0x7FFFFFFF);
    br.read(i == 0 ? a.index_length : a.index_delta_length);
  }
  return count;
}

int fragment(RTP_CODEC_DEPACK* c, int au_size, const uint8_t* data, int dlen) {
  if (au_size > c->rtp.buf_len) {
    unit_drop(c);
    return 0;
  }
  if (!(c->unit_flags & RTP_UNIT_F_OPEN)) {
    unit_discard(c);
    c->unit_flags |= RTP_UNIT_F_OPEN;
    c->aac.au_size = au_size;
  } else if (c->aac.au_size != au_size) {
    unit_drop(c);
    return 0;
  }
  if (c->rtp.offset + dlen > c->rtp.buf_len) {
    log_print(HT_LOG_ERR, "%s, buffer overflow! offset=%d, len=%d, buf_len=%d\r\n", "aac_data_rx", c->rtp.offset,
              dlen, c->rtp.buf_len);
    unit_drop(c);
    return 0;
  }
  unit_put(c, data, dlen);
  if (!has_marker(c)) return 1;
  if (c->rtp.offset != c->aac.au_size) {
    unit_discard(c);
    return 0;
  }
  unit_deliver(c);
  return 1;
}

}  // namespace

int aac_data_rx(RTP_CODEC_DEPACK* c, const uint8_t* p, int len) {
  if (!c || !p || c->aac.size_length == 0 || len <= 1) return 0;
  if (!unit_packet_begin(c, false)) return 0;
  int hdr_bits = (p[0] << 8) | p[1];
  int hdr_bytes = (hdr_bits + 7) / 8;
  if (2 + hdr_bytes > len) {
    unit_drop(c);
    return 0;
  }
  int sizes[RTP_AAC_MAX_AUS];
  int count = read_au_sizes(c->aac, p + 2, hdr_bits, sizes);
  if (count <= 0) {
    unit_drop(c);
    return 0;
  }
  const uint8_t* data = p + 2 + hdr_bytes;
  int left = len - 2 - hdr_bytes;
  if (count == 1 && sizes[0] > left) return fragment(c, sizes[0], data, left);
  if (c->unit_flags & RTP_UNIT_F_OPEN) unit_discard(c);  // the fragmented AU lost its end

  for (int i = 0; i < count; i++) {
    if (sizes[i] > left) return 0;
    if (sizes[i] > c->rtp.buf_len) {
      log_print(HT_LOG_ERR, "%s, buffer overflow! len=%d, buf_len=%d\r\n", "aac_data_rx", sizes[i], c->rtp.buf_len);
      return 0;
    }
    unit_discard(c);
    unit_put(c, data, sizes[i]);
    c->au_ts = c->rtp.ts;
    unit_deliver(c);
    data += sizes[i];
    left -= sizes[i];
  }
  return 1;
}
