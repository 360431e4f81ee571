// RTMP client: FLV video, audio and metadata messages to access units,
// frames, parameter sets and the stream description.
#include <cstring>

#include "media/media_types.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/flv_metadata.h"
#include "sources/flv_tag.h"
#include "sources/rtmp_client.h"

namespace {

constexpr int AVC_NALU_MIN = 10;  // tag header and one length field
constexpr int AVC_SEQUENCE_MIN = 15;
constexpr int HEVC_SEQUENCE_MIN = 32;
constexpr int AAC_TAG_MIN = 4;

// Keeps each set the record carries; 1 when any of them changed.
int store_sets(VIDEO_PARAM_SETS* kept, const VIDEO_PARAM_SETS* got) {
  int changed = 0;
  // The first four bytes of a set are its start code, passed over here. A set with nothing after
  // it leaves the kept one as it was.
  if (got->vps.len > 4) changed |= param_set_store(&kept->vps, got->vps.data + 4, got->vps.len - 4) > 0;
  if (got->sps.len > 4) changed |= param_set_store(&kept->sps, got->sps.data + 4, got->sps.len - 4) > 0;
  if (got->pps.len > 4) changed |= param_set_store(&kept->pps, got->pps.data + 4, got->pps.len - 4) > 0;
  return changed;
}

}  // namespace

// Parses the tag only to choose the handler, which parses the same bytes again for itself. An
// unreadable tag is logged and dropped with 0, so the session goes on.
int CRtmpClient::rtmp_video_rx(uint8_t* b, int n, uint32_t ts) {
  FLV_VIDEO_TAG tag;
  if (!flv_parse_video_tag(b, n, &tag)) {
    log_print(HT_LOG_WARN, "%s, dataLen=%d\r\n", "CRtmpClient::rtmp_video_rx", n);
    return 0;
  }
  if (tag.codec == VIDEO_CODEC_H264) return rtmp_h264_rx(b, n, ts);
  if (tag.codec == VIDEO_CODEC_H265) return rtmp_h265_rx(b, n, ts);
  return 0;
}

int CRtmpClient::rtmp_h264_rx(uint8_t* b, int n, uint32_t ts) {
  const char* fn = "CRtmpClient::rtmp_h264_rx";
  FLV_VIDEO_TAG tag;
  flv_parse_video_tag(b, n, &tag);
  {
    // The codec is recorded before the packet type is looked at, so a tag dropped below still sets
    // it. The ready event is not raised here; that waits for a sequence header or metadata.
    SysLock lock(m_cb_mutex);
    m_video_codec = VIDEO_CODEC_H264;
  }
  if (tag.packet_type == FLV_VIDEO_NALU) {
    if (n < AVC_NALU_MIN) {
      log_print(HT_LOG_WARN, "%s, dataLen=%d\r\n", fn, n);
      return 0;
    }
    return rtmp_nalu_rx(fn, b, n, tag.offset, ts);
  }
  if (tag.packet_type == FLV_VIDEO_SEQUENCE_HEADER) {
    if (n < AVC_SEQUENCE_MIN) {
      log_print(HT_LOG_WARN, "%s, dataLen=%d\r\n", fn, n);
      return 0;
    }
    return rtmp_sequence_rx(fn, VIDEO_CODEC_H264, b, n, tag.offset);
  }
  log_print(HT_LOG_INFO, "%s, tag type [%02x]!!!\r\n", fn, tag.raw_type);
  return 0;
}

int CRtmpClient::rtmp_h265_rx(uint8_t* b, int n, uint32_t ts) {
  const char* fn = "CRtmpClient::rtmp_h265_rx";
  FLV_VIDEO_TAG tag;
  flv_parse_video_tag(b, n, &tag);
  {
    SysLock lock(m_cb_mutex);
    m_video_codec = VIDEO_CODEC_H265;
  }
  if (tag.packet_type == FLV_VIDEO_NALU) {
    // Asks for four length bytes and one byte of the unit after the tag header: with an offset of
    // 5, n must be at least 10, the same as AVC_NALU_MIN.
    if (n < tag.offset + 5) {
      log_print(HT_LOG_WARN, "%s, dataLen=%d\r\n", fn, n);
      return 0;
    }
    return rtmp_nalu_rx(fn, b, n, tag.offset, ts);
  }
  if (tag.packet_type == FLV_VIDEO_SEQUENCE_HEADER) {
    if (n < HEVC_SEQUENCE_MIN) {
      log_print(HT_LOG_WARN, "%s, dataLen=%d\r\n", fn, n);
      return 0;
    }
    return rtmp_sequence_rx(fn, VIDEO_CODEC_H265, b, n, tag.offset);
  }
  log_print(HT_LOG_INFO, "%s, tag type [%02x]!!!\r\n", fn, tag.raw_type);
  return 0;
}

// The units of one picture become one Annex B access unit in place.
int CRtmpClient::rtmp_nalu_rx(const char* fn, uint8_t* b, int n, int offset, uint32_t ts) {
  // Works with the length size from the last sequence header, or 4 before one was seen. A negative
  // result is logged once and the pictures are dropped; the next good sequence header arms the log
  // line again.
  int au = flv_nalus_to_annexb(b + offset, n - offset, m_nal_length_size);
  if (au < 0) {
    if (!m_length_warned) log_print(HT_LOG_ERR, "%s, NAL length size %d not supported\r\n", fn, m_nal_length_size);
    m_length_warned = 1;
    return 0;
  }
  if (au > 0) video_out(b + offset, au, ts);
  return 0;
}

// Takes over a new decoder configuration. The -1 for a bad one travels through on_message and
// handle_packet to rx_thread, whose loop then ends the session.
int CRtmpClient::rtmp_sequence_rx(const char* fn, int codec, const uint8_t* b, int n, int offset) {
  VIDEO_PARAM_SETS got;
  int length_size = 4;
  int ret = codec == VIDEO_CODEC_H265 ? flv_parse_hevc_config(b + offset, n - offset, &got, &length_size)
                                      : flv_parse_avc_config(b + offset, n - offset, &got, &length_size);
  if (ret < 0) {
    log_print(HT_LOG_ERR, "%s, bad decoder configuration, dataLen=%d\r\n", fn, n);
    return -1;
  }
  m_nal_length_size = length_size;
  m_length_warned = 0;
  {
    // The lock is held in a block of its own because video_ready takes the same mutex.
    SysLock lock(m_cb_mutex);
    store_sets(&m_sets, &got);
  }
  // The ready event goes out before the sets, so the receiver can learn the codec before the first
  // data arrives.
  video_ready();
  SysLock lock(m_cb_mutex);
  // Judged on the kept sets, not on this record alone: a record with only a PPS completes an SPS
  // stored earlier.
  bool complete = m_sets.sps.len > 0 && m_sets.pps.len > 0 && (codec != VIDEO_CODEC_H265 || m_sets.vps.len > 0);
  if (complete) push_sets_locked();
  return 0;
}

// Relies on on_message having refused empty bodies, since b[0] is read unchecked. A first byte of
// 0x72 means format 7, A-law, with the low bit clear for mono; 0x83 means mu-law stereo. A tag of
// one byte sets the format but delivers no frame.
int CRtmpClient::rtmp_g711_rx(uint8_t* b, int n, uint32_t ts) {
  {
    SysLock lock(m_cb_mutex);
    m_audio_codec = (b[0] >> 4) == 7 ? AUDIO_CODEC_G711A : AUDIO_CODEC_G711U;
    m_samplerate = 8000;
    m_channels = (b[0] & 1) + 1;
  }
  audio_ready();
  if (n > 1) audio_out(b + 1, n - 1, ts);
  return 0;
}

int CRtmpClient::rtmp_aac_rx(uint8_t* b, int n, uint32_t ts) {
  // The minimum covers both packet kinds and makes b[2] and b[3] readable below. A shorter tag
  // ends the session.
  if (n < AAC_TAG_MIN) return -1;
  // Type 1 is a raw frame, handed on whether or not a configuration was seen; type 0 is the
  // AudioSpecificConfig.
  if (b[1] == 1) {
    audio_out(b + 2, n - 2, ts);
    return 0;
  }
  if (b[1] != 0) return 0;
  log_print(HT_LOG_DBG, "%s, len[%u] data[%02X %02X %02X %02X]\r\n", "CRtmpClient::rtmp_aac_rx", unsigned(n), b[0], b[1],
            b[2], b[3]);
  int rate = 0;
  int channels = 0;
  // By the AudioSpecificConfig layout, bytes 12 10 give object type 2, rate index 4 (44100 Hz) and
  // two channels.
  flv_aac_config_info(b[2], b[3], &rate, &channels);
  {
    SysLock lock(m_cb_mutex);
    m_aac_config[0] = b[2];
    m_aac_config[1] = b[3];
    m_aac_config_len = 2;
    m_audio_codec = AUDIO_CODEC_AAC;
    m_samplerate = rate;
    if (channels > 0) m_channels = channels;
  }
  audio_ready();
  return 0;
}

int CRtmpClient::rtmp_metadata_rx(uint8_t* b, int n) {
  FLV_METADATA meta;
  if (flv_parse_metadata(b, n, &meta, log_get_level() <= HT_LOG_DBG) < 0) {
    log_print(HT_LOG_ERR, "%s, error decoding invoke packet\r\n", "CRtmpClient::rtmp_metadata_rx");
    return -1;
  }
  {
    SysLock lock(m_cb_mutex);
    // Fields that are absent or zero keep the earlier value, so a partial metadata message does
    // not wipe what is already known.
    if (meta.width > 0) m_width = meta.width;
    if (meta.height > 0) m_height = meta.height;
    if (meta.framerate > 0) m_framerate = meta.framerate;
    if (meta.video_codec) m_video_codec = meta.video_codec;
    if (meta.audio_codec) m_audio_codec = meta.audio_codec;
    if (meta.samplerate > 0) m_samplerate = meta.samplerate;
    if (meta.channels > 0) m_channels = meta.channels;
    // G.711 in FLV is always 8 kHz, whatever the rate field says.
    if (m_audio_codec == AUDIO_CODEC_G711A || m_audio_codec == AUDIO_CODEC_G711U) m_samplerate = 8000;
  }
  // Metadata alone can raise the ready event, so the parameter sets may still be empty when it
  // arrives.
  if (m_video_codec) video_ready();
  if (m_audio_codec) audio_ready();
  return 0;
}

// Reached from every good sequence header and from metadata; the flag lets only the first call
// with a known codec through. The callback runs under m_cb_mutex, so rtmp_close cannot clear it
// halfway through a call.
void CRtmpClient::video_ready() {
  SysLock lock(m_cb_mutex);
  if (m_video_notified || !m_video_codec) return;
  m_video_notified = 1;
  if (m_notify) m_notify(RTMP_NOTIFY_VIDEO_READY, m_user);
}

// rtmp_g711_rx calls this for each tag, so the flag is what keeps the event from repeating with
// every frame.
void CRtmpClient::audio_ready() {
  SysLock lock(m_cb_mutex);
  if (m_audio_notified || !m_audio_codec) return;
  m_audio_notified = 1;
  if (m_notify) m_notify(RTMP_NOTIFY_AUDIO_READY, m_user);
}
