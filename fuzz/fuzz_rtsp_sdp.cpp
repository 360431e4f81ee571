// link: sources media http runtime
// SDP bodies of DESCRIBE answers, arbitrary bytes: the body lines, media
// sections, codecs and encoding names, fmtp parameters, parameter sets, AAC
// (RFC 3640 and LATM) and MPEG-4 configurations and control URL resolution.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "sources/rtsp_msg.h"
#include "sources/rtsp_sdp.h"

// Both the pool's size and the count expected back after each input, so a record that was not
// returned shows as a shortfall.
constexpr uint32_t kMsgs = 4;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_level(HT_LOG_FATAL);
  sys_buf_init(4, 1);
  rtsp_msg_buf_init(kMsgs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  // One byte more than the input, for the terminator written at msg_buf[size]; an empty input
  // still gets a valid empty string.
  RTSP_MSG* msg = rtsp_get_msg_buf_size(uint32_t(size + 1));
  if (!msg) abort();
  memcpy(msg->msg_buf, data, size);
  msg->msg_buf[size] = '\0';
  rtsp_msg_parse_body(msg->msg_buf, int(size), msg);
  rtsp_sdp_is_broadcast(msg);
  for (const char* media : {"video", "audio"}) {
    RTSP_SDP_MEDIA m;
    rtsp_sdp_read_media(msg, media, &m);
    // Checked before m goes to the readers below, so a count past its array stops the run here.
    if (m.pt_count > RTSP_SDP_MAX_PT || m.line_count > RTSP_SDP_MAX_LINES) abort();
    int rate = 8000, ch = 1, bits = 0, w = 0, h = 0;
    rtsp_sdp_video_codec(&m);
    rtsp_sdp_audio_codec(&m, &rate, &ch, &bits);
    rtsp_sdp_x_dimensions(&m, &w, &h);
    rtsp_sdp_h265_donl(&m);
    RTSP_AAC_FMTP aac;
    rtsp_sdp_aac_fmtp(&m, &aac);
    if (aac.config_len < 0 || aac.config_len > int(sizeof(aac.config))) abort();
    uint8_t asc[64];
    // The result is a length: one above the 64 bytes offered aborts, while zero or a negative
    // result passes. The MPEG-4 configuration and the parameter set unit are held to the same
    // rule.
    if (rtsp_sdp_latm_config(&m, asc, sizeof(asc)) > int(sizeof(asc))) abort();
    char name[32];
    rtsp_sdp_encoding(&m, name, sizeof(name));
    if (strlen(name) >= sizeof(name)) abort();
    uint8_t cfg[512];
    if (rtsp_sdp_mpeg4_config(&m, cfg, sizeof(cfg)) > int(sizeof(cfg))) abort();
    char params[1025], value[1000];
    if (rtsp_sdp_fmtp(&m, "H264", params, sizeof(params)) &&
        rtsp_sdp_param(params, "sprop-parameter-sets", value, sizeof(value))) {
      uint8_t unit[1000];
      if (rtsp_b64_unit(value, int(strlen(value)), unit, sizeof(unit)) > int(sizeof(unit))) abort();
    }
    char url[512];
    rtsp_resolve_control("rtsp://cam:554/live", m.control, url, sizeof(url));
  }
  // Has to come before the count: with msg still held the pool would show 3 free records, not 4,
  // and every input would abort.
  rtsp_free_msg(msg);
  if (pps_node_count(rtsp_msg_buf_pool()) != kMsgs) abort();
  return 0;
}
