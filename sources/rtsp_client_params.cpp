// H.264 / H.265 parameter sets for the owner: from the SDP's fmtp
// (sprop-parameter-sets, sprop-vps/sps/pps), else those the depacketizer
// captured in the stream.
#include <cstring>

#include "media/media_types.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/rtsp_client.h"

namespace {

// Hands the H.264 and H.265 parameter sets to the owner in two ways: pushed through the video
// callback, or copied into the caller's buffers on request. Both decode the base64 units in the
// fmtp of the SDP's video section; the copying methods can also fall back on the sets kept in
// m_vdepack. Pushed units carry timestamp and sequence 0 and go out under m_cb_mutex, the lock
// that media units take too.
constexpr int kUnitSize = 1000;  // start code + at most 996 bytes

// Calls fn(unit, len) for every comma-separated base64 unit of value.
template <typename Fn>
void for_each_unit(const char* value, Fn fn) {
  uint8_t unit[kUnitSize];
  for (const char* p = value; *p;) {
    size_t n = strcspn(p, ",");
    int len = rtsp_b64_unit(p, int(n), unit, sizeof(unit));
    // The start code takes 4 bytes, so a length of 4 or less means there is no unit behind it.
    if (len > 4) fn(unit, len);
    p += n;
    if (*p == ',') p++;
  }
}

int copy_out(const uint8_t* src, int len, uint8_t* dst, int* dst_len) {
  // *dst_len is the capacity on entry and the size on return. A set that does not fit is refused
  // whole, with *dst_len left as it was.
  if (!dst || !dst_len || len <= 0 || len > *dst_len) return 0;
  memcpy(dst, src, size_t(len));
  *dst_len = len;
  return 1;
}

}  // namespace

// The fmtp parameter of the video section, "" when absent.
static bool video_param(const RTSP_SDP_MEDIA* m, const char* encoding, const char* name, char* out, int size) {
  char params[1025];
  return rtsp_sdp_fmtp(m, encoding, params, sizeof(params)) && rtsp_sdp_param(params, name, out, size) && out[0];
}

int CRtspClient::rtsp_push_h264_params() {
  char value[1000];
  if (!video_param(&m_rua.channels[0].media, "H264", "sprop-parameter-sets", value, sizeof(value))) return 0;
  int pushed = 0;
  SysLock lock(m_cb_mutex);
  for_each_unit(value, [&](uint8_t* unit, int len) {
    if (m_video) m_video(unit, len, 0, 0, m_user);
    // Counts decoded units even with no callback set, so the result says that the SDP held sets,
    // not that they were received.
    pushed++;
  });
  return pushed > 0;
}

int CRtspClient::rtsp_push_h265_params() {
  static const char* const kNames[3] = {"sprop-vps", "sprop-sps", "sprop-pps"};
  int pushed = 0;
  SysLock lock(m_cb_mutex);
  for (const char* name : kNames) {
    char value[512];
    if (!video_param(&m_rua.channels[0].media, "H265", name, value, sizeof(value))) continue;
    uint8_t unit[1024];
    int len = rtsp_b64_unit(value, int(strlen(value)), unit, sizeof(unit));
    // A missing or empty set is skipped and the others still go out, in the order VPS, SPS, PPS.
    if (len <= 4) continue;
    if (m_video) m_video(unit, len, 0, 0, m_user);
    pushed++;
  }
  return pushed > 0;
}

int CRtspClient::rtsp_get_h264_params(uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len) {
  if (m_rua.video_codec != VIDEO_CODEC_H264) return 0;
  char value[1000];
  int have_sps = 0, have_pps = 0;
  if (video_param(&m_rua.channels[0].media, "H264", "sprop-parameter-sets", value, sizeof(value))) {
    for_each_unit(value, [&](uint8_t* unit, int len) {
      // The NAL header follows the start code and its low five bits are the type: 0x67 gives 7
      // (SPS), 0x68 gives 8 (PPS). The first of each type that fits is kept.
      int type = unit[4] & 0x1F;
      if (type == 7 && !have_sps) have_sps = copy_out(unit, len, sps, sps_len);
      if (type == 8 && !have_pps) have_pps = copy_out(unit, len, pps, pps_len);
    });
    if (have_sps && have_pps) return 1;
  }
  const RTP_H264_INFO& cap = m_vdepack.h264;
  if (!m_vbuf || cap.sps.len == 0 || cap.pps.len == 0) return 0;
  return copy_out(cap.sps.data, cap.sps.len, sps, sps_len) && copy_out(cap.pps.data, cap.pps.len, pps, pps_len);
}

int CRtspClient::rtsp_get_h265_params(uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len, uint8_t* vps,
                                      int* vps_len) {
  if (m_rua.video_codec != VIDEO_CODEC_H265) return 0;
  static const char* const kNames[3] = {"sprop-vps", "sprop-sps", "sprop-pps"};
  uint8_t* outs[3] = {vps, sps, pps};
  int* lens[3] = {vps_len, sps_len, pps_len};
  const RTP_PARAM_SET* caps[3] = {&m_vdepack.h265.vps, &m_vdepack.h265.sps, &m_vdepack.h265.pps};
  for (int i = 0; i < 3; i++) {
    char value[1000];
    uint8_t unit[kUnitSize];
    int len = 0;
    if (video_param(&m_rua.channels[0].media, "H265", kNames[i], value, sizeof(value))) {
      len = rtsp_b64_unit(value, int(strlen(value)), unit, sizeof(unit));
    }
    // Each set picks its source by itself, so a VPS from the stream may join an SPS from the SDP.
    // The first set that cannot be delivered ends the call with 0, when earlier buffers may
    // already be filled.
    if (len > 4) {
      if (!copy_out(unit, len, outs[i], lens[i])) return 0;
    } else if (!m_vbuf || caps[i]->len == 0 || !copy_out(caps[i]->data, caps[i]->len, outs[i], lens[i])) {
      return 0;
    }
  }
  return 1;
}
