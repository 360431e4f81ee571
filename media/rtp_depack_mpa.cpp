// MPEG audio over RTP (RFC 2250, payload type 14): behind a 4-byte header
// (16 bits zero, 16 bits fragment offset) a packet holds whole frames, or
// one fragment of a frame larger than a packet, all fragments with the
// frame's timestamp.
#include "media/mpa_header.h"
#include "media/rtp_depack.h"
#include "media/rtp_depack_internal.h"
#include "runtime/sys_log.h"

using namespace rtp_depack;

int mpa_data_rx(RTP_CODEC_DEPACK* c, const uint8_t* p, int len) {
  if (!c || !p || len <= 4) return 0;
  if (!unit_packet_begin(c, false)) return 0;
  int offset = (p[2] << 8) | p[3];
  const uint8_t* data = p + 4;
  int n = len - 4;
  if (offset == 0) {
    unit_discard(c);  // a frame whose end never came
  } else if (!(c->unit_flags & RTP_UNIT_F_OPEN) || offset != c->rtp.offset || c->au_ts != c->rtp.ts) {
    unit_drop(c);
    return 0;
  }
  if (c->rtp.offset + n > c->rtp.buf_len) {
    log_print(HT_LOG_ERR, "%s, buffer overflow! offset=%d, len=%d, buf_len=%d\r\n", "mpa_data_rx", c->rtp.offset, n,
              c->rtp.buf_len);
    unit_drop(c);
    return 0;
  }
  unit_put(c, data, n);
  MPA_FRAME_INFO info;
  if (!mpa_parse_header(c->rtp.buf, c->rtp.offset, &info)) {
    unit_drop(c);
    return 0;
  }
  // Free format: the length is not in the header; what came is taken whole.
  if (info.bytes > 0 && c->rtp.offset < info.bytes) {
    c->unit_flags |= RTP_UNIT_F_OPEN;
    return 1;
  }
  unit_deliver(c);
  return 1;
}
