// link: sources media http runtime
// RTSP from a server, arbitrary bytes. Even first byte: one message parsed
// in place (start line, headers, body) and every header reader run on it.
// Odd first byte: the bytes arrive on a playing session's connection in
// chunks; answers and interleaved frames are told apart, grown buffers and
// pending frames stay in bounds, and every pooled record comes back.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/media_types.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "sources/http_client.h"
#include "sources/rtsp_client.h"
#include "sources/rtsp_msg.h"

constexpr uint32_t kMsgs = 8;

// Reaches into the client's receive path without a server.
struct RtspClientTestPeer {
  static void feed(const uint8_t* data, size_t size) {
    CRtspClient* c = new CRtspClient();
    RCUA& r = c->m_rua;
    r.state = RCUA_PLAYING;
    r.video_codec = VIDEO_CODEC_H264;
    r.audio_codec = AUDIO_CODEC_G711A;
    snprintf(r.channels[0].ctl, sizeof(r.channels[0].ctl), "%s", "v");
    snprintf(r.channels[1].ctl, sizeof(r.channels[1].ctl), "%s", "a");
    r.channels[1].interleaved = 2;
    c->rtsp_init_depayloaders();
    size_t chunk = size ? size_t(data[0] % 61) + 1 : 1;
    for (size_t off = 0; off < size;) {
      size_t n = size - off < chunk ? size - off : chunk;
      // As the socket read would: into the pending frame first, else the buffer.
      while (n > 0) {
        if (r.rtp_t_len > 0) {
          int room = r.rtp_t_len - r.rtp_rcv_len;
          int k = int(n) < room ? int(n) : room;
          memcpy(r.rtp_pend + r.rtp_rcv_len, data + off, size_t(k));
          r.rtp_rcv_len += k;
          off += size_t(k);
          n -= size_t(k);
          if (r.rtp_rcv_len == r.rtp_t_len) {
            int total = r.rtp_t_len;
            r.rtp_t_len = r.rtp_rcv_len = 0;
            c->rtsp_interleaved_rx(r.rtp_pend, total);
          }
          continue;
        }
        if (r.rcv_dlen >= r.rcv_size && !c->rcv_make_room()) goto done;
        int room = r.rcv_size - r.rcv_dlen;
        int k = int(n) < room ? int(n) : room;
        memcpy(r.rcv_buf + r.rcv_dlen, data + off, size_t(k));
        r.rcv_dlen += k;
        r.rcv_buf[r.rcv_dlen] = '\0';
        off += size_t(k);
        n -= size_t(k);
        if (c->rtsp_tcp_data_rx() < 0) goto done;
        if (r.rcv_dlen < 0 || r.rcv_dlen > r.rcv_size) abort();
      }
    }
  done:
    c->m_running = 0;
    delete c;
  }
};

namespace {

void parse_one(const uint8_t* data, size_t size) {
  RTSP_MSG* msg = rtsp_get_msg_buf_size(uint32_t(size + 1));
  if (!msg) abort();
  memcpy(msg->msg_buf, data, size);
  msg->msg_buf[size] = '\0';
  int hdr = rtsp_msg_parse_part1(msg->msg_buf, int(size), msg);
  if (hdr > int(size)) abort();
  if (hdr > 0 && size_t(hdr) < size) rtsp_msg_parse_body(msg->msg_buf + hdr, int(size) - hdr, msg);
  char sid[64], v[32], lower[256];
  int timeout = 60;
  rtsp_get_session_info(msg, sid, sizeof(sid), &timeout);
  rtsp_get_transport_param(msg, "destination", v, sizeof(v));
  rtsp_get_transport_port(msg, "client_port");
  if (HDRV* pub = rtsp_get_headline(msg, "Public")) {
    if (pub->value_string) rtsp_get_headline_string(pub->value_string, lower, sizeof(lower));
  }
  DIGEST_INFO info = {};
  snprintf(info.auth_name, sizeof(info.auth_name), "u");
  if (rtsp_find_digest_challenge(msg, &info)) digest_make_response(&info, "DESCRIBE");
  rtsp_free_msg(msg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_level(HT_LOG_FATAL);
  sys_buf_init(4, 1);
  rtsp_msg_buf_init(kMsgs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  uint32_t hdrv = pps_node_count(hdrv_buf_pool());
  if (data[0] & 1) {
    RtspClientTestPeer::feed(data + 1, size - 1);
  } else {
    parse_one(data + 1, size - 1);
  }
  if (pps_node_count(rtsp_msg_buf_pool()) != kMsgs || pps_node_count(hdrv_buf_pool()) != hdrv) abort();
  return 0;
}
