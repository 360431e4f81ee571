// H.264 RTP payload (RFC 6184, non-interleaved mode): single NAL units,
// STAP-A and FU-A. Access units are collected in Annex B form (00 00 00 01
// before every NAL unit) and delivered at the marker bit.
#include "media/rtp_depack.h"
#include "media/rtp_depack_internal.h"
#include "runtime/sys_log.h"

using namespace rtp_depack;

namespace {

const char kTooBig[] = "%s, packet too big %d!!!\r\n";
const char kFragTooBig[] = "%s, fragment packet too big %d!!!\r\n";

// Marks the end of a whole NAL unit: parameter sets are taken from it, and
// the access unit goes out at the marker.
int unit_complete(RTP_CODEC_DEPACK* c, const uint8_t* nal, int len) {
  capture_h264_params(c, nal, len);
  if (has_marker(c)) unit_deliver(c);
  return 1;
}

int stap_a(RTP_CODEC_DEPACK* c, const uint8_t* p, int len) {
  if (c->unit_flags & RTP_UNIT_F_OPEN) {
    unit_drop(c);  // the open fragment never ended
    return 0;
  }
  int pos = 1;
  while (len - pos > 2) {
    int n = (p[pos] << 8) | p[pos + 1];
    pos += 2;
    if (n > len - pos) {
      log_print(HT_LOG_ERR, "%s, nal size exceeds length: %d %d\n", "h264_handle_aggregated_packet", n, len - pos);
      unit_drop(c);
      return 0;
    }
    if (n > 0) {
      if (!unit_append(c, p + pos, n, true, "h264_handle_aggregated_packet", kTooBig)) return 0;
      capture_h264_params(c, p + pos, n);
    }
    pos += n;
  }
  // Aggregated units belong to the access unit like any other; it ends at
  // the marker (a STAP-A in the middle of a picture must not split it).
  if (has_marker(c)) unit_deliver(c);
  return 1;
}

int fu_a(RTP_CODEC_DEPACK* c, const uint8_t* p, int len) {
  if (len < 2) return 0;
  uint8_t fu_hdr = p[1];
  bool start = fu_hdr & 0x80;
  bool end = fu_hdr & 0x40;
  bool open = c->unit_flags & RTP_UNIT_F_OPEN;
  if (start == open) {  // a start inside a fragment, or a continuation without one
    log_print(HT_LOG_WARN, "%s, fragment out of order, unit dropped\r\n", "h264_data_rx");
    unit_drop(c);
    return 0;
  }
  if (start) {
    uint8_t nal_hdr = uint8_t((p[0] & 0xE0) | (fu_hdr & 0x1F));
    c->frag_start = c->rtp.offset;
    if (!unit_append(c, &nal_hdr, 1, true, "h264_data_rx", kFragTooBig)) return 0;
    c->unit_flags |= RTP_UNIT_F_OPEN;
  }
  if (!unit_append(c, p + 2, len - 2, false, "h264_data_rx", kFragTooBig)) return 0;
  if (end) {
    c->unit_flags &= ~RTP_UNIT_F_OPEN;
    int nal_off = c->frag_start + 4;
    return unit_complete(c, c->rtp.buf + nal_off, c->rtp.offset - nal_off);
  }
  if (has_marker(c)) {  // the access unit ends inside a fragment
    unit_drop(c);
    return 0;
  }
  return 1;
}

}  // namespace

int h264_data_rx(RTP_CODEC_DEPACK* c, const uint8_t* p, int len) {
  if (!c || !p || len < 1) return 0;
  if (!unit_packet_begin(c, true)) return 0;
  int type = p[0] & 0x1F;
  switch (type) {
    case 24:
      return stap_a(c, p, len);
    case 28:
      return fu_a(c, p, len);
    case 25:  // STAP-B, MTAP16, MTAP24, FU-B: interleaved mode only
    case 26:
    case 27:
    case 29:
      log_print(HT_LOG_ERR, "%s, unsupported packet type %d\r\n", "h264_data_rx", type);
      unit_drop(c);
      return 0;
    default:
      break;
  }
  if (c->unit_flags & RTP_UNIT_F_OPEN) {
    unit_drop(c);
    return 0;
  }
  if (!unit_append(c, p, len, true, "h264_data_rx", kFragTooBig)) return 0;
  return unit_complete(c, p, len);
}
