// H.265 RTP payload (RFC 7798): single NAL units, aggregation packets and
// fragmentation units, with DONL/DOND fields when the stream carries them.
// Access units are collected in Annex B form and delivered at the marker.
#include "media/rtp_depack.h"
#include "media/rtp_depack_internal.h"
#include "runtime/sys_log.h"

using namespace rtp_depack;

namespace {

const char kTooBig[] = "%s, packet too big %d!!!\r\n";
const char kFragTooBig[] = "%s, fragment packet too big %d!!!\r\n";

int unit_complete(RTP_CODEC_DEPACK* c, const uint8_t* nal, int len) {
  capture_h265_params(c, nal, len);
  if (has_marker(c)) unit_deliver(c);
  return 1;
}

int aggregation(RTP_CODEC_DEPACK* c, const uint8_t* p, int len) {
  if (c->unit_flags & RTP_UNIT_F_OPEN) {
    unit_drop(c);
    return 0;
  }
  bool donl = c->h265.donl != 0;
  int pos = 2;
  if (donl) {
    if (len < 4) return 0;
    pos += 2;
  }
  while (len - pos > 2) {
    int n = (p[pos] << 8) | p[pos + 1];
    pos += 2;
    if (n > len - pos) {
      log_print(HT_LOG_ERR, "%s, nal size exceeds length: %d %d\n", "h265_handle_aggregated_packet", n, len - pos);
      unit_drop(c);
      return 0;
    }
    if (n > 0) {
      if (!unit_append(c, p + pos, n, true, "h265_handle_aggregated_packet", kTooBig)) return 0;
      capture_h265_params(c, p + pos, n);
    }
    pos += n;
    if (donl) pos += 1;  // DOND of the next unit
  }
  if (has_marker(c)) unit_deliver(c);
  return 1;
}

int fragment(RTP_CODEC_DEPACK* c, const uint8_t* p, int len) {
  int head = c->h265.donl ? 5 : 3;
  if (len < head) return 0;
  uint8_t fu_hdr = p[2];
  bool start = fu_hdr & 0x80;
  bool end = fu_hdr & 0x40;
  bool open = c->unit_flags & RTP_UNIT_F_OPEN;
  if (start == open) {
    log_print(HT_LOG_WARN, "%s, fragment out of order, unit dropped\r\n", "h265_data_rx");
    unit_drop(c);
    return 0;
  }
  if (start) {
    uint8_t nal_hdr[2] = {uint8_t((p[0] & 0x81) | ((fu_hdr & 0x3F) << 1)), p[1]};
    c->frag_start = c->rtp.offset;
    if (!unit_append(c, nal_hdr, 2, true, "h265_data_rx", kFragTooBig)) return 0;
    c->unit_flags |= RTP_UNIT_F_OPEN;
  }
  if (!unit_append(c, p + head, len - head, false, "h265_data_rx", kFragTooBig)) return 0;
  if (end) {
    c->unit_flags &= ~RTP_UNIT_F_OPEN;
    int nal_off = c->frag_start + 4;
    return unit_complete(c, c->rtp.buf + nal_off, c->rtp.offset - nal_off);
  }
  if (has_marker(c)) {
    unit_drop(c);
    return 0;
  }
  return 1;
}

}  // namespace

int h265_data_rx(RTP_CODEC_DEPACK* c, const uint8_t* p, int len) {
  if (!c || !p || len < 2) return 0;
  if (!unit_packet_begin(c, true)) return 0;
  int type = (p[0] >> 1) & 0x3F;
  if (type == 48) return aggregation(c, p, len);
  if (type == 49) return fragment(c, p, len);
  if (type == 50) {  // PACI: not sent by the payloaders we meet
    log_print(HT_LOG_ERR, "%s, unsupported packet type %d\r\n", "h265_data_rx", type);
    unit_drop(c);
    return 0;
  }
  if (c->unit_flags & RTP_UNIT_F_OPEN) {
    unit_drop(c);
    return 0;
  }
  // A single NAL unit: with DONL the two DON bytes sit behind its header.
  if (c->h265.donl) {
    if (len < 4) return 0;
    if (!unit_append(c, p, 2, true, "h265_data_rx", kFragTooBig)) return 0;
    if (!unit_append(c, p + 4, len - 4, false, "h265_data_rx", kFragTooBig)) return 0;
    int nal_off = c->rtp.offset - (len - 2);
    return unit_complete(c, c->rtp.buf + nal_off, len - 2);
  }
  if (!unit_append(c, p, len, true, "h265_data_rx", kFragTooBig)) return 0;
  return unit_complete(c, p, len);
}
