// MPEG-4 Visual (RFC 3016): a frame begins with a start code (00 00 01) and
// ends at the marker; each frame goes out with the stream configuration
// (from the SDP) in front.
#include "media/rtp_depack.h"
#include "media/rtp_depack_internal.h"
#include "runtime/sys_log.h"

using namespace rtp_depack;

int mpeg4_data_rx(RTP_CODEC_DEPACK* c, uint8_t* pkt, int len) {
  if (!c || !rtp_data_rx(&c->rtp, pkt, len)) return 0;
  const uint8_t* p = c->rtp.payload;
  int n = c->rtp.payload_len;
  if (!unit_packet_begin(c, true)) return 0;
  bool starts = n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1;
  if (!starts && !(c->unit_flags & RTP_UNIT_F_HAVE)) {
    unit_drop(c);  // the beginning of this frame is missing
    return 0;
  }
  if (!unit_append(c, p, n, false, "mpeg4_data_rx", "%s, fragment packet too big %d!!!\r\n")) return 0;
  if (has_marker(c)) unit_deliver(c);
  return 1;
}
