// The RTSP connection's receive path: answers and interleaved '$' frames
// share one byte stream; this reader keeps them apart, grows the buffer for
// a large answer and routes media to the depacketizers.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/rtsp_client.h"

namespace {

// Largest interleaved frame: '$', channel, 16-bit length, packet.
constexpr int kMaxFrame = 4 + 65535;

// Offset just past the header block (CR LF CR LF, or LF LF), or 0.
int find_header_end(const char* buf, int len) {
  // The loop bound covers the two-byte ending and the four-byte one checks its own. For "A"
  // followed by CR LF CR LF the match is at 1 and the result is 5, the offset of the body.
  for (int i = 0; i + 1 < len; i++) {
    if (buf[i] == '\n' && buf[i + 1] == '\n') return i + 2;
    if (i + 3 < len && buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') return i + 4;
  }
  return 0;
}

}  // namespace

// Makes the receive buffer at least need bytes (up to RTSP_MAX_MSG_SIZE),
// keeping what it holds. 0 when it cannot.
static int rcv_grow(RCUA* rua, int need) {
  if (need <= rua->rcv_size) return 1;
  if (need > RTSP_MAX_MSG_SIZE) return 0;
  // One byte more than rcv_size, because a NUL is written at rcv_buf[rcv_dlen] even when the
  // buffer is full.
  char* buf = static_cast<char*>(malloc(size_t(need) + 1));
  if (!buf) return 0;
  memcpy(buf, rua->rcv_buf, size_t(rua->rcv_dlen));
  buf[rua->rcv_dlen] = '\0';
  // The inline buffer is part of RCUA and must not be freed; only a buffer from an earlier growth
  // is.
  if (rua->rcv_buf != rua->rcv_inline) free(rua->rcv_buf);
  rua->rcv_buf = buf;
  rua->rcv_size = need;
  return 1;
}

// Drops the first n bytes and moves the rest to the front, so pointers into rcv_buf are stale
// afterwards. It may also free the buffer they pointed into.
void CRtspClient::rcv_consume(int n) {
  RCUA* r = &m_rua;
  if (n > r->rcv_dlen) n = r->rcv_dlen;
  memmove(r->rcv_buf, r->rcv_buf + n, size_t(r->rcv_dlen - n));
  r->rcv_dlen -= n;
  r->rcv_buf[r->rcv_dlen] = '\0';
  // Back to the inline buffer once the large message is gone.
  if (r->rcv_buf != r->rcv_inline && r->rcv_dlen <= RTSP_RCV_BUF_SIZE) {
    memcpy(r->rcv_inline, r->rcv_buf, size_t(r->rcv_dlen));
    r->rcv_inline[r->rcv_dlen] = '\0';
    free(r->rcv_buf);
    r->rcv_buf = r->rcv_inline;
    r->rcv_size = RTSP_RCV_BUF_SIZE;
  }
}

// The buffer is full without a complete element: an answer larger than it
// may grow (doubling, bounded); anything else ends the session.
int CRtspClient::rcv_make_room() {
  RCUA* r = &m_rua;
  // Only an answer may grow the buffer: a frame that is cut short moves to rtp_pend and never
  // waits here.
  if (!rtsp_is_msg_start(r->rcv_buf, r->rcv_dlen)) return 0;
  int need = r->rcv_size * 2;
  if (need > RTSP_MAX_MSG_SIZE) need = RTSP_MAX_MSG_SIZE;
  // At the maximum size doubling is capped to the present size, so need no longer exceeds it and
  // the call fails.
  if (need <= r->rcv_size || !rcv_grow(r, need)) {
    log_print(HT_LOG_ERR, "%s, message larger than %d bytes!!!\r\n", "rtsp_over_tcp_rx", RTSP_MAX_MSG_SIZE);
    return 0;
  }
  return 1;
}

// One round of reading: 1 when nothing arrived in the wait, 2 after any progress or a transient
// retry, -1 when the connection is to end.
int CRtspClient::rtsp_over_tcp_rx() {
  RCUA* r = &m_rua;
  int w = m_transport->wait_readable(1000);
  if (w == 0) return 1;
  if (w < 0) {
    log_print(HT_LOG_ERR, "%s, ret = %d, err = %s\r\n", "rtsp_over_tcp_rx", w, strerror(errno));
    return -1;
  }
  // A frame cut short earlier is finished first, reading no more than it lacks: with 300 of 1004
  // bytes in, at most 704 are asked for. Reading further would put bytes of the next element into
  // rtp_pend.
  if (r->rtp_t_len > 0) {
    int n = m_transport->recv_data(reinterpret_cast<char*>(r->rtp_pend) + r->rtp_rcv_len, r->rtp_t_len - r->rtp_rcv_len);
    if (n == RTSP_TP_AGAIN) return 2;
    if (n <= 0) {
      log_print(HT_LOG_ERR, "%s, ret = %d, err = %s\r\n", "rtsp_over_tcp_rx", n, n < 0 ? strerror(errno) : "closed");
      return -1;
    }
    r->rtp_rcv_len += n;
    if (r->rtp_rcv_len == r->rtp_t_len) {
      int total = r->rtp_t_len;
      // Cleared before the frame is handed on, so the next read goes to rcv_buf again.
      r->rtp_t_len = r->rtp_rcv_len = 0;
      rtsp_interleaved_rx(r->rtp_pend, total);
    }
    return 2;
  }
  if (r->rcv_dlen >= r->rcv_size && !rcv_make_room()) return -1;
  int n = m_transport->recv_data(r->rcv_buf + r->rcv_dlen, r->rcv_size - r->rcv_dlen);
  if (n == RTSP_TP_AGAIN) return 2;
  if (n <= 0) {
    log_print(HT_LOG_ERR, "%s, ret = %d, err = %s\r\n", "rtsp_over_tcp_rx", n, n < 0 ? strerror(errno) : "closed");
    return -1;
  }
  r->rcv_dlen += n;
  r->rcv_buf[r->rcv_dlen] = '\0';
  return rtsp_tcp_data_rx() < 0 ? -1 : 2;
}

// Takes apart whatever rcv_buf holds, in stream order. Each pass either consumes at least one byte
// or returns to wait for more, so the loop ends.
int CRtspClient::rtsp_tcp_data_rx() {
  RCUA* r = &m_rua;
  while (r->rcv_dlen > 0) {
    char* p = r->rcv_buf;
    if (rtsp_is_msg_start(p, r->rcv_dlen)) {
      int ret = rtsp_msg_parser();
      if (ret < 0) return -1;
      if (ret == 0) return 2;
      continue;
    }
    // The start of an answer whose first bytes only are in.
    if (rtsp_is_msg_start_prefix(p, r->rcv_dlen)) return 2;
    if (p[0] == '$') {
      if (r->rcv_dlen < 4) return 2;
      // The length is big-endian and leaves out the 4-byte frame header: 0x05 0xDC is 1500, so the
      // frame takes 1504 bytes.
      int len = (uint8_t(p[2]) << 8) | uint8_t(p[3]);
      if (r->rcv_dlen < len + 4) {
        if (!r->rtp_pend) r->rtp_pend = static_cast<uint8_t*>(malloc(kMaxFrame));
        if (!r->rtp_pend) return -1;
        // All that is left belongs to this frame, so it moves to rtp_pend and rcv_buf is emptied.
        // The block fits the largest frame and is kept for later ones.
        memcpy(r->rtp_pend, p, size_t(r->rcv_dlen));
        r->rtp_t_len = len + 4;
        r->rtp_rcv_len = r->rcv_dlen;
        rcv_consume(r->rcv_dlen);
        return 2;
      }
      rtsp_interleaved_rx(reinterpret_cast<uint8_t*>(p), len + 4);
      // Consumed only after delivery, because the packet is passed on in place, inside rcv_buf.
      rcv_consume(len + 4);
      continue;
    }
    // Garbage: skip to the next frame of one of our channels or the next
    // answer.
    log_print(HT_LOG_WARN, "%s, magic[0x%02X]!!!\r\n", "rtsp_tcp_data_rx", uint8_t(p[0]));
    int skip = r->rcv_dlen;
    // Starting at 1 makes sure that at least one byte goes. A '$' in the last byte is accepted
    // because its channel is not in yet.
    for (int i = 1; i < r->rcv_dlen; i++) {
      bool frame = p[i] == '$' && (i + 1 >= r->rcv_dlen || uint8_t(p[i + 1]) == r->channels[0].interleaved ||
                                   uint8_t(p[i + 1]) == r->channels[1].interleaved);
      if (frame || rtsp_is_msg_start(p + i, r->rcv_dlen - i) || rtsp_is_msg_start_prefix(p + i, r->rcv_dlen - i)) {
        skip = i;
        break;
      }
    }
    rcv_consume(skip);
  }
  return 2;
}

int CRtspClient::rtsp_msg_parser() {
  RCUA* r = &m_rua;
  int hdr_len = find_header_end(r->rcv_buf, r->rcv_dlen);
  // 0 means incomplete: nothing has been consumed, and the same bytes are looked at again after
  // the next read.
  if (hdr_len == 0) return 0;
  RTSP_MSG* msg = rtsp_get_msg_buf_size(uint32_t(hdr_len + 1));
  if (!msg) {
    log_print(HT_LOG_ERR, "%s, rtsp_get_msg_buf return null!!!\r\n", "rtsp_msg_parser");
    return -1;
  }
  memcpy(msg->msg_buf, r->rcv_buf, size_t(hdr_len));
  msg->msg_buf[hdr_len] = '\0';
  log_print(HT_LOG_DBG, "RX << %s\r\n", msg->msg_buf);
  int parsed = rtsp_msg_parse_part1(msg->msg_buf, hdr_len, msg);
  if (parsed != hdr_len) {
    log_print(HT_LOG_ERR, "%s, rtsp_msg_parse_part1=%d, rtsp_pkt_len=%d!!!\r\n", "rtsp_msg_parser", parsed, hdr_len);
    rtsp_free_msg(msg);
    rcv_consume(r->rcv_dlen);
    return -1;
  }
  uint32_t body = msg->ctt_len;
  // Compared as unsigned before the cast to int, so a huge Content-Length cannot turn negative or
  // overflow the sum below.
  if (body > uint32_t(RTSP_MAX_MSG_SIZE - hdr_len)) {
    log_print(HT_LOG_ERR, "%s, content length %u too large!!!\r\n", "rtsp_msg_parser", body);
    rtsp_free_msg(msg);
    return -1;
  }
  int total = hdr_len + int(body);
  // The body is still under way. The record is dropped and the header parsed again later; growing
  // to the full size now lets the rest arrive, so a 200-byte header with a 6000-byte body needs
  // 6200.
  if (total > r->rcv_dlen) {
    rtsp_free_msg(msg);
    if (!rcv_grow(r, total)) return -1;
    return 0;
  }
  if (body > 0) {
    if (uint32_t(total) + 1 > msg->buf_size) {  // the body needs a larger record
      rtsp_free_msg(msg);
      msg = rtsp_get_msg_buf_size(uint32_t(total + 1));
      if (!msg) {
        log_print(HT_LOG_ERR, "%s, rtsp_get_msg_buf return null!!!\r\n", "rtsp_msg_parser");
        return -1;
      }
      memcpy(msg->msg_buf, r->rcv_buf, size_t(hdr_len));
      // The first parse belonged to the record just freed, so the header is parsed again in the
      // larger one.
      if (rtsp_msg_parse_part1(msg->msg_buf, hdr_len, msg) != hdr_len) {
        rtsp_free_msg(msg);
        return -1;
      }
    }
    memcpy(msg->msg_buf + hdr_len, r->rcv_buf + hdr_len, body);
    msg->msg_buf[total] = '\0';
    log_print(HT_LOG_DBG, "%s\r\n", msg->msg_buf + hdr_len);
    rtsp_msg_parse_body(msg->msg_buf + hdr_len, int(body), msg);
  }
  int consumed = total;
  // Stray line ends and blanks after an answer are skipped too, so that the next pass does not
  // take them for garbage.
  while (consumed < r->rcv_dlen &&
         (r->rcv_buf[consumed] == '\r' || r->rcv_buf[consumed] == '\n' || r->rcv_buf[consumed] == ' ')) {
    consumed++;
  }
  // msg holds its own copy, so the buffer can be released before the handler runs.
  rcv_consume(consumed);
  int ret = rtsp_dispatch(msg);
  rtsp_free_msg(msg);
  return ret;
}

void CRtspClient::rtsp_interleaved_rx(uint8_t* data, int len) {
  if (len < 4) return;
  int channel = data[1];
  uint8_t* pkt = data + 4;
  int n = len - 4;
  const RTSP_CHANNEL& v = m_rua.channels[0];
  const RTSP_CHANNEL& a = m_rua.channels[1];
  // The control URL is tested as well, because a channel that is not in use still has a number
  // that could match. RTP numbers are compared before RTCP ones, and a frame matching none is
  // dropped.
  if (v.ctl[0] && channel == v.interleaved) {
    rtp_video_rx(pkt, n);
  } else if (a.ctl[0] && channel == a.interleaved) {
    rtp_audio_rx(pkt, n);
  } else if (v.ctl[0] && channel == v.interleaved + 1) {
    rtcp_rx(pkt, n, 0);
  } else if (a.ctl[0] && channel == a.interleaved + 1) {
    rtcp_rx(pkt, n, 1);
  }
}

void CRtspClient::rtp_video_rx(uint8_t* pkt, int len) {
  // Until rtsp_init_depayloaders has made the buffer there is no depacketizer to feed, so earlier
  // packets are dropped.
  if (!m_vbuf || m_rua.video_codec == 0) return;
  rtp_codec_depack_rx(&m_vdepack, pkt, len);
}

void CRtspClient::rtp_audio_rx(uint8_t* pkt, int len) {
  if (!m_abuf || m_rua.audio_codec == 0) return;
  rtp_codec_depack_rx(&m_adepack, pkt, len);
}

void CRtspClient::rtcp_rx(uint8_t* pkt, int len, int channel) {
  // Packets may come from the TCP reader or from the UDP thread; the lock lets one callback run at
  // a time.
  SysLock lock(m_cb_mutex);
  if (m_rtcp) m_rtcp(pkt, len, channel, m_user);
}

void CRtspClient::on_video_unit(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user) {
  // user is the client itself, given to rtp_codec_depack_init as this.
  auto* self = static_cast<CRtspClient*>(user);
  SysLock lock(self->m_cb_mutex);
  if (self->m_video) self->m_video(data, len, ts, seq, self->m_user);
}

void CRtspClient::on_audio_unit(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user) {
  auto* self = static_cast<CRtspClient*>(user);
  SysLock lock(self->m_cb_mutex);
  if (self->m_audio) self->m_audio(data, len, ts, seq, self->m_user);
}
