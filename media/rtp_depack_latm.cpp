// AAC in LATM over RTP (RFC 6416) with the StreamMuxConfig in the SDP
// (cpresent=0): a packet holds one or more audioMuxElements, or a fragment
// of one, up to the marker. Each element of one stream is a PayloadLengthInfo
// (bytes of 255 summed, ended by a byte below 255) and that many bytes of
// raw AAC.
#include "media/rtp_depack.h"
#include "media/rtp_depack_internal.h"
#include "runtime/sys_log.h"

using namespace rtp_depack;

namespace {

// Delivers every element of the collected data; false when it is cut short.
bool deliver_elements(RTP_CODEC_DEPACK* c) {
  const uint8_t* buf = c->rtp.buf;
  int end = c->rtp.offset;
  int pos = 0;
  while (pos < end) {
    int size = 0;
    uint8_t b = 255;
    while (b == 255 && pos < end) {
      b = buf[pos++];
      size += b;
    }
    if (b == 255 || size > end - pos) return false;
    if (size > 0 && c->rtp.callback)
      c->rtp.callback(c->rtp.buf + pos, size, c->au_ts, last_seq(c), c->rtp.userdata);
    pos += size;
  }
  return true;
}

}  // namespace

int latm_data_rx(RTP_CODEC_DEPACK* c, const uint8_t* p, int len) {
  if (!c || !p || len <= 0) return 0;
  if (!unit_packet_begin(c, false)) return 0;
  if (c->rtp.offset + len > c->rtp.buf_len) {
    log_print(HT_LOG_ERR, "%s, buffer overflow! offset=%d, len=%d, buf_len=%d\r\n", "latm_data_rx", c->rtp.offset,
              len, c->rtp.buf_len);
    unit_drop(c);
    return 0;
  }
  unit_put(c, p, len);
  c->unit_flags |= RTP_UNIT_F_OPEN;
  if (!has_marker(c)) return 1;
  bool whole = deliver_elements(c);
  unit_discard(c);
  return whole ? 1 : 0;
}
