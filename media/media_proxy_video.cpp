// Video path of the media proxy: picture size, the pass-through or recode
// decision, the recoder (decoder to H.264 encoder) and the parameter sets in
// front of passed-through key frames. Runs on the source client's thread.
#include <cstdlib>
#include <cstring>
#include <new>

#include "media/bitstream.h"
#include "media/bitstream_reader.h"
#include "media/media_proxy.h"
#include "media/media_types.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "runtime/sys_log.h"

namespace {

const char* video_codec_name(int codec) {
  switch (codec) {
    case VIDEO_CODEC_H264:
      return "H264";
    case VIDEO_CODEC_H265:
      return "H265";
    case VIDEO_CODEC_JPEG:
      return "JPEG";
    case VIDEO_CODEC_MP4:
      return "MPEG4";
    default:
      return "unknown";
  }
}

// Profiles the browsers' H.264 decoders are offered in (42, 4d, f4).
bool h264_profile_offered(int profile_idc) { return profile_idc == 66 || profile_idc == 77 || profile_idc == 244; }

// First SPS in an Annex B buffer.
bool find_sps(const uint8_t* buf, int len, H264_SPS_INFO* info) {
  int pos = 0, nal_len = 0;
  const uint8_t* nal = nullptr;
  while (nal_next_unit(buf, len, &pos, &nal, &nal_len))
    if (nal_len > 1 && (nal[0] & 0x1F) == 7) return h264_parse_sps(info, nal, nal_len) == 0;
  return false;
}

// slice_type of the first slice of an access unit (0 P, 1 B, 2 I, ... mod
// 5); -1 when there is none.
int h264_first_slice_type(const uint8_t* buf, int len) {
  int pos = 0, nal_len = 0;
  const uint8_t* nal = nullptr;
  while (nal_next_unit(buf, len, &pos, &nal, &nal_len)) {
    int type = nal_len > 0 ? nal[0] & 0x1F : 0;
    if (type != 1 && type != 5) continue;
    uint8_t head[24];
    int n = nal_unescape(head, sizeof(head), nal + 1, nal_len - 1);
    BitReader br;
    br_init(&br, head, n);
    br_ue(&br);  // first_mb_in_slice
    uint32_t slice_type = br_ue(&br);
    if (br.overrun || slice_type > 9) return -1;
    return (int)(slice_type % 5);
  }
  return -1;
}

// 1 when the unit holds a picture (it is not only parameter sets, SEI or
// delimiters).
bool has_picture(int codec, const uint8_t* data, int len) {
  int has_params = 0;
  if (codec == VIDEO_CODEC_H264) return h264_first_vcl_type(data, len, &has_params) > 0;
  if (codec == VIDEO_CODEC_H265) return h265_first_vcl_type(data, len, &has_params) >= 0;
  return true;
}

}  // namespace

int CMediaProxy::getParamSets(uint8_t* buf, int size) {
  if (!m_source) return 0;
  return m_source->getParamSets(buf, size);
}

void CMediaProxy::onClientVideo(uint8_t* data, int len) {
  if (!data || len <= 0 || (m_state.load() & kStopping)) return;
  ProxySourceDesc src;
  getSourceDesc(&src);
  if (!src.video_codec) return;
  if (src.width <= 0 || src.height <= 0) {
    int w = 0, h = 0;
    avc_parse_video_size(src.video_codec, data, len, &w, &h);
    if (w <= 0 || h <= 0) {
      // The client may hold the parameter sets without sending them in band.
      uint8_t sets[1024];
      int n = getParamSets(sets, sizeof(sets));
      if (n > 0) avc_parse_video_size(src.video_codec, sets, n, &w, &h);
    }
    if (w > 0 && h > 0) {
      std::lock_guard<std::mutex> lock(m_desc_mutex);
      m_desc.width = w;
      m_desc.height = h;
    }
  }
  // Decided as soon as the size is known (parameter sets may come well
  // before the first picture), so that sessions need not wait for it.
  int d = needVideoRecodec(data, len);
  if (!has_picture(src.video_codec, data, len)) {
    // Parameter sets alone are kept by the client and go in front of key
    // frames; a decoder takes them as they come.
    if (d == PROXY_RECODE && m_vdec) m_vdec->decode(data, len, 0);
    return;
  }
  noteMedia();
  if (d == PROXY_RECODE) {
    if (m_vdec) m_vdec->decode(data, len, 0);
  } else if (d == PROXY_PASS) {
    passVideo(data, len);
  }
}

// Output of the recoder: always H.264 (the only video the sessions send),
// at the configured size or the source's, at the configured rate or the
// source's or 25.
void CMediaProxy::videoOutputFor(const ProxySourceDesc& src, ProxyVideoParams* out) const {
  ProxyVideoParams o = {0, 0, 0, 0.0, 0};
  if (m_cfg.has_video_output) o = m_cfg.video;
  o.codec = VIDEO_CODEC_H264;
  if (o.width <= 0 || o.height <= 0) {
    o.width = src.width;
    o.height = src.height;
  }
  if (o.framerate <= 0.0) o.framerate = (src.framerate >= 1.0 && src.framerate <= 120.0) ? src.framerate : 25.0;
  *out = o;
}

int CMediaProxy::needVideoRecodec(const uint8_t* data, int len) {
  int d = m_vdecision.load();
  if (d != PROXY_UNDECIDED) return d;
  ProxySourceDesc src;
  getSourceDesc(&src);
  if (src.width <= 0 || src.height <= 0) return PROXY_UNDECIDED;

  ProxyVideoParams out;
  videoOutputFor(src, &out);
  bool browser_ok = src.video_codec == VIDEO_CODEC_H264;
  const char* why = nullptr;
  if (browser_ok) {
    uint8_t sets[1024];
    int n = getParamSets(sets, sizeof(sets));
    H264_SPS_INFO sps;
    memset(&sps, 0, sizeof(sps));
    if (find_sps(sets, n, &sps) || find_sps(data, len, &sps)) {
      if (!h264_profile_offered(sps.profile_idc)) {
        browser_ok = false;
        why = "H264 profile not decoded by browsers";
      } else if (sps.profile_idc != 66 && sps.max_num_reorder_frames > 0) {
        browser_ok = false;
        why = "H264 with B-frames";
      }
    }
  } else {
    why = video_codec_name(src.video_codec);
  }
  bool same_size = out.width == src.width && out.height == src.height;
  int decision = PROXY_PASS;
  if (!browser_ok || !same_size) {
    if (!browser_ok && !m_video_forced_logged) {
      m_video_forced_logged = true;
      log_print(HT_LOG_INFO, "%s, key = %s, %s source recoded to H264 for browsers\r\n", "CMediaProxy::needVideoRecodec",
                m_cfg.key, why);
    }
    if (videoRecoderInit(src.video_codec, src.width, src.height, out)) decision = PROXY_RECODE;
  } else {
    log_print(HT_LOG_INFO, "%s, key = %s, H264 %dx%d passed through\r\n", "CMediaProxy::needVideoRecodec", m_cfg.key,
              src.width, src.height);
  }
  // What the consumers get is fixed before the decision is published.
  if (!m_vout_fixed) {
    m_vout = out;
    m_vout_fixed = true;
  }
  m_vdecision = decision;
  stateChanged();
  return decision;
}

bool CMediaProxy::videoRecoderInit(int src_codec, int w, int h, const ProxyVideoParams& out) {
  delete m_vdec;
  delete m_venc;
  m_vdec = nullptr;
  m_venc = nullptr;
  uint8_t extra[1024];
  int n = getParamSets(extra, sizeof(extra));
  m_vdec = new (std::nothrow) CVideoDecoder();
  if (!m_vdec || !m_vdec->init(media_video_codec_id(src_codec), n > 0 ? extra : nullptr, n)) {
    log_print(HT_LOG_ERR, "%s, video decoder init failed\r\n", "CMediaProxy::needVideoRecodec");
    delete m_vdec;
    m_vdec = nullptr;
    return false;
  }
  m_vdec->setCallback(onDecodedVideo, this);
  m_venc = new (std::nothrow) CVideoEncoder();
  if (!m_venc) {
    log_print(HT_LOG_ERR, "%s, new video encoder failed\r\n", "CMediaProxy::needVideoRecodec");
  } else {
    VideoEncodeParams p = {w, h, 0, 0, VIDEO_CODEC_H264, out.width, out.height, 0, out.framerate, out.bitrate, 0};
    if (m_venc->init(&p)) {
      m_venc->setFeedback(&m_vfeedback);
      m_venc->addCallback(onEncodedVideo, this);
      m_vdec_codec = src_codec;
      log_print(HT_LOG_INFO, "%s, key = %s, recoding %s %dx%d to H264 %dx%d at %.2f fps\r\n",
                "CMediaProxy::needVideoRecodec", m_cfg.key, video_codec_name(src_codec), w, h, out.width,
                out.height, out.framerate);
      return true;
    }
    log_print(HT_LOG_ERR, "%s, video encoder init failed\r\n", "CMediaProxy::needVideoRecodec");
  }
  delete m_venc;
  delete m_vdec;
  m_venc = nullptr;
  m_vdec = nullptr;
  return false;
}

void CMediaProxy::onDecodedVideo(AVFrame* frame, void* user) {
  CMediaProxy* self = static_cast<CMediaProxy*>(user);
  if (self->m_venc) self->m_venc->encode(frame);
}

void CMediaProxy::onEncodedVideo(uint8_t* data, int len, int extra, void* user) {
  static_cast<CMediaProxy*>(user)->deliverVideo(data, len);
}

// H.264 as it came; a key frame without its parameter sets gets them in
// front. A stream found to carry B-frames is recoded from then on.
void CMediaProxy::passVideo(uint8_t* data, int len) {
  ProxySourceDesc src;
  getSourceDesc(&src);
  if (src.video_codec != VIDEO_CODEC_H264) return;  // a recoder could not be made
  int has_params = 0;
  bool key = h264_first_vcl_type(data, len, &has_params) == 5;
  if (!key && h264_first_slice_type(data, len) == 1) {
    if (!m_bframes_logged) {
      m_bframes_logged = true;
      log_print(HT_LOG_INFO, "%s, key = %s, H264 with B-frames source recoded to H264 for browsers\r\n",
                "CMediaProxy::needVideoRecodec", m_cfg.key);
      ProxyVideoParams out;
      videoOutputFor(src, &out);
      if (videoRecoderInit(src.video_codec, src.width, src.height, out)) {
        m_vdecision = PROXY_RECODE;
        return;  // the decoder starts at the next key frame
      }
    }
  }
  if (key && !has_params) {
    uint8_t sets[1024];
    int n = getParamSets(sets, sizeof(sets));
    if (n > 0) {
      int need = n + len;
      if (need > m_join_cap) {
        uint8_t* grown = static_cast<uint8_t*>(realloc(m_join, (size_t)need));
        if (grown) {
          m_join = grown;
          m_join_cap = need;
        }
      }
      if (need <= m_join_cap) {
        memcpy(m_join, sets, (size_t)n);
        memcpy(m_join + n, data, (size_t)len);
        deliverVideo(m_join, need);
        return;
      }
    }
  }
  deliverVideo(data, len);
}

void CMediaProxy::getVideoOutput(ProxyVideoParams* out) {
  // The first decision fixed it; the proxy's client thread wrote it before
  // publishing the decision.
  *out = m_vout;
}
