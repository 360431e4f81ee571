// Video of the file demuxer: pass-through or recoding, Annex B conversion and
// parameter sets in front of key pictures.
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/bitstream.h"
#include "media/file_demux.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "runtime/sys_log.h"

namespace {

// Profiles the receiving browsers decode (42, 4d, f4); High is not among them.
bool h264_profile_offered(int profile_idc) { return profile_idc == 66 || profile_idc == 77 || profile_idc == 244; }

bool first_sps(const uint8_t* buf, int len, H264_SPS_INFO* info) {
  int pos = 0, nal_len = 0;
  const uint8_t* nal = nullptr;
  while (nal_next_unit(buf, len, &pos, &nal, &nal_len))
    if (nal_len > 0 && (nal[0] & 0x1F) == 7) return h264_parse_sps(info, nal, nal_len) == 0;
  return false;
}

}  // namespace

// H.264 may pass only in a profile the receiver decodes and without
// B-frames (browsers cannot reorder pictures received over WebRTC).
bool CFileDemux::canPassThrough(int codec_id, int width, int height) {
  AVCodecParameters* par = m_pFormatContext->streams[m_nVideoIndex]->codecpar;
  if (codec_id != par->codec_id || width != par->width || height != par->height) return false;
  if (codec_id != AV_CODEC_ID_H264) return true;

  H264_SPS_INFO sps;
  int profile = par->profile;
  int reorder = -1;
  if (par->extradata && first_sps(par->extradata, par->extradata_size, &sps)) {
    profile = sps.profile_idc;
    reorder = sps.max_num_reorder_frames;
  }
  if (!h264_profile_offered(profile)) {
    log_print(HT_LOG_INFO, "%s, H264 profile %d is recoded\r\n", "CFileDemux::setVideoFormat", profile);
    return false;
  }
  if (profile == 66) return true;  // baseline has no B slices
  bool bframes = reorder > 0 || (reorder < 0 && par->video_delay > 0);
  if (bframes) log_print(HT_LOG_INFO, "%s, H264 with B-frames is recoded\r\n", "CFileDemux::setVideoFormat");
  return !bframes;
}

bool CFileDemux::setVideoFormat(int codec, int width, int height, double framerate, int bitrate) {
  if (!hasVideo()) return false;
  if (m_bVideoReady) return false;
  AVStream* st = m_pFormatContext->streams[m_nVideoIndex];
  AVCodecParameters* par = st->codecpar;
  int codec_id = media_video_codec_id(codec);
  if (canPassThrough(codec_id, width, height)) {
    m_bVideoReady = true;
    return true;
  }

  m_pVideoDecoder = new (std::nothrow) CVideoDecoder();
  if (!m_pVideoDecoder) return false;
  if (!m_pVideoDecoder->init(par->codec_id, par->extradata, par->extradata_size)) {
    delete m_pVideoDecoder;
    m_pVideoDecoder = nullptr;
    return false;
  }
  m_pVideoDecoder->setCallback(onVideoPicture, this);

  VideoEncodeParams params = {par->width, par->height, par->format, 0, codec, width, height, 0, framerate, bitrate, 0};
  m_pVideoEncoder = new (std::nothrow) CVideoEncoder();
  if (!m_pVideoEncoder || !m_pVideoEncoder->init(&params)) {
    delete m_pVideoEncoder;
    delete m_pVideoDecoder;
    m_pVideoEncoder = nullptr;
    m_pVideoDecoder = nullptr;
    return false;
  }
  m_pVideoEncoder->addCallback(onVideoEncoded, this);

  m_bVideoReady = true;
  return true;
}

// Rewrites length prefixes as start codes: in place for 3- and 4-byte
// prefixes, into the scratch buffer for shorter ones. A prefix that
// overruns the packet stops the walk; what was converted is delivered.
bool CFileDemux::toAnnexB(AVPacket* pkt, uint8_t** data, int* len) {
  int n = m_nNalLength;
  uint8_t* src = pkt->data;
  int size = pkt->size;
  *data = src;
  *len = size;
  if (n >= 3) {
    if (av_packet_make_writable(pkt) < 0) return false;
    src = pkt->data;
    *data = src;
    for (int pos = 0; pos + n <= size;) {
      uint32_t nal = 0;
      for (int i = 0; i < n; i++) nal = (nal << 8) | src[pos + i];
      if (nal < 1 || nal > (uint32_t)(size - pos - n)) {
        log_print(HT_LOG_DBG, "len=%d, pkt->size=%d\r\n", (int)nal, size);
        break;
      }
      memset(src + pos, 0, n - 1);
      src[pos + n - 1] = 1;
      pos += n + (int)nal;
    }
    return true;
  }
  // Each unit grows by at most 3 bytes (a 1-byte prefix becomes 4); room
  // for the parameter sets is kept so that they can go in front in place.
  uint8_t* out = scratch(size * 4 + 4 + m_pFormatContext->streams[m_nVideoIndex]->codecpar->extradata_size);
  if (!out) return false;
  int o = 0;
  for (int pos = 0; pos + n <= size;) {
    uint32_t nal = 0;
    for (int i = 0; i < n; i++) nal = (nal << 8) | src[pos + i];
    if (nal < 1 || nal > (uint32_t)(size - pos - n)) {
      log_print(HT_LOG_DBG, "len=%d, pkt->size=%d\r\n", (int)nal, size);
      break;
    }
    out[o] = 0;
    out[o + 1] = 0;
    out[o + 2] = 0;
    out[o + 3] = 1;
    memcpy(out + o + 4, src + pos + n, nal);
    o += 4 + (int)nal;
    pos += n + (int)nal;
  }
  *data = out;
  *len = o;
  return true;
}

void CFileDemux::deliverVideo(AVPacket* pkt, int64_t ts) {
  AVCodecParameters* par = m_pFormatContext->streams[m_nVideoIndex]->codecpar;
  bool annexb_codec = par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC;
  uint8_t* data = pkt->data;
  int len = pkt->size;
  if (annexb_codec && m_nNalLength > 0) {
    if (!toAnnexB(pkt, &data, &len)) return;
  } else if (annexb_codec) {
    bool start = len >= 4 && data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && data[3] == 1));
    if (!start) {
      log_print(HT_LOG_ERR, "%s, unknown format\r\n", "CFileDemux::readFrame");
      return;
    }
  }
  if (len <= 0) return;

  if (m_pVideoDecoder) {
    if (data == pkt->data) {
      pkt->pts = ts;
      pkt->dts = ts;
      m_pVideoDecoder->decode(pkt);
    } else {
      m_pVideoDecoder->decode(data, len, ts);
    }
    return;
  }
  passVideo(data, len, (pkt->flags & AV_PKT_FLAG_KEY) != 0);
}

// Key pictures (and the first packet) carry the parameter sets so that a
// receiver can start there, unless they already hold them.
void CFileDemux::passVideo(uint8_t* data, int len, bool key) {
  if (!m_pCallback) return;
  AVCodecParameters* par = m_pFormatContext->streams[m_nVideoIndex]->codecpar;
  int extra_len = par->extradata_size;
  bool prepend = false;
  if (extra_len > 8 && (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC)) {
    int has_params = 0;
    bool irap;
    if (par->codec_id == AV_CODEC_ID_H264) {
      irap = h264_first_vcl_type(data, len, &has_params) == 5;
    } else {
      int type = h265_first_vcl_type(data, len, &has_params);
      irap = type >= 16 && type <= 23;
    }
    prepend = (irap || key || m_bFirst) && !has_params;
  }
  m_bFirst = false;
  if (prepend) {
    bool in_scratch = data == m_pScratch;  // then it has room already
    uint8_t* buf = scratch(extra_len + len);
    if (buf) {
      memmove(buf + extra_len, in_scratch ? buf : data, len);
      memcpy(buf, par->extradata, extra_len);
      output(buf, extra_len + len, FILE_MEDIA_VIDEO, 0);
      return;
    }
  }
  output(data, len, FILE_MEDIA_VIDEO, 0);
}

void CFileDemux::onVideoPicture(AVFrame* frame, void* user) {
  CFileDemux* self = (CFileDemux*)user;
  if (self->m_pVideoEncoder) self->m_pVideoEncoder->encode(frame);
}

void CFileDemux::onVideoEncoded(uint8_t* data, int len, int extra, void* user) {
  ((CFileDemux*)user)->output(data, len, FILE_MEDIA_VIDEO, 0);
}
