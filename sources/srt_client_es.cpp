// SRT client: elementary stream payloads to access units, ADTS frames,
// parameter sets and the stream description.
#include <cstring>

#include "media/bitstream.h"
#include "media/media_types.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/srt_client.h"

namespace {

constexpr int ADTS_HEADER_LEN = 7;
constexpr int AAC_FRAME_SAMPLES = 1024;
constexpr int64_t PTS_CLOCK = 90000;

int adts_frame_length(const uint8_t* p) { return ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5); }

bool adts_sync(const uint8_t* p) { return p[0] == 0xFF && (p[1] & 0xF0) == 0xF0; }

// Sample rate and channels of the ADTS header at p; false when it is not one.
bool adts_info(const uint8_t* p, int len, int* rate, int* channels) {
  static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  if (len < ADTS_HEADER_LEN || !adts_sync(p) || adts_frame_length(p) <= 6) return false;
  int index = (p[2] >> 2) & 0x0F;
  if (index >= 13) return false;
  *rate = rates[index];
  *channels = ((p[2] & 1) << 2) | (p[3] >> 6);
  return true;
}

}  // namespace

void CSrtClient::on_pes(uint8_t* payload, int len, int stream_type, int64_t pts) {
  uint32_t ts = pts >= 0 ? uint32_t(pts) : 0;
  switch (stream_type) {
    case TS_STREAM_H264:
      video_es(payload, len, VIDEO_CODEC_H264, ts);
      break;
    case TS_STREAM_H265:
      video_es(payload, len, VIDEO_CODEC_H265, ts);
      break;
    case TS_STREAM_MPEG4:
      mpeg4_es(payload, len, ts);
      break;
    case TS_STREAM_AAC_ADTS:
      aac_es(payload, len, pts);
      break;
    default:
      break;
  }
}

void CSrtClient::set_video_codec(int codec) {
  SysLock lock(m_cb_mutex);
  if (m_video_codec == codec) return;
  if (m_video_codec) {
    // The program changed its video: new sets, and the owner is told again.
    log_print(HT_LOG_INFO, "%s, video codec %d -> %d\r\n", "CSrtClient::on_pes", m_video_codec, codec);
    memset(&m_sets, 0, sizeof(m_sets));
    m_video_notified = 0;
  }
  m_video_codec = codec;
}

// Stores parameter sets; 0 for the units that are not handed out (access
// unit delimiters and SEI).
int CSrtClient::keep_unit(int codec, const uint8_t* nal, int len) {
  PARAM_SET* ps = nullptr;
  if (codec == VIDEO_CODEC_H264) {
    int type = nal[0] & 0x1F;
    if (type == 6 || type == 9) return 0;
    ps = type == 7 ? &m_sets.sps : type == 8 ? &m_sets.pps : nullptr;
  } else {
    int type = (nal[0] >> 1) & 0x3F;
    if (type == 35 || type == 39 || type == 40) return 0;
    ps = type == 32 ? &m_sets.vps : type == 33 ? &m_sets.sps : type == 34 ? &m_sets.pps : nullptr;
  }
  if (ps) {
    SysLock lock(m_cb_mutex);
    param_set_store(ps, nal, len);
  }
  return 1;
}

// The units of the PES stay in place, each with the start code it came
// with; dropped units close up, so the access unit is handed out at once.
void CSrtClient::video_es(uint8_t* p, int len, int codec, uint32_t ts) {
  set_video_codec(codec);
  const uint8_t* end = p + len;
  const uint8_t* sc = nal_find_start_code(p, end);
  int w = 0;
  while (sc < end) {
    const uint8_t* nal = sc;
    while (*nal == 0) nal++;
    nal++;  // the 01 of the start code
    if (nal >= end) break;  // a start code that ends the PES: no unit behind it
    const uint8_t* next = nal_find_start_code(nal, end);
    // A start code followed at once by the next one holds no unit: dropped.
    if (next > nal && keep_unit(codec, nal, int(next - nal))) {
      memmove(p + w, sc, size_t(next - sc));
      w += int(next - sc);
    }
    sc = next;
  }
  video_ready();
  if (w > 0) video_out(p, w, ts);
}

void CSrtClient::mpeg4_es(uint8_t* p, int len, uint32_t ts) {
  set_video_codec(VIDEO_CODEC_MP4);
  video_ready();
  video_out(p, len, ts);
}

void CSrtClient::aac_es(uint8_t* p, int len, int64_t pts) {
  if (!m_audio_notified) {
    int rate = 0;
    int channels = 0;
    SysLock lock(m_cb_mutex);
    if (adts_info(p, len, &rate, &channels)) {
      m_samplerate = rate;
      if (channels > 0) m_channels = channels;
    }
    m_audio_codec = AUDIO_CODEC_AAC;
  }
  audio_ready();
  int rate = get_samplerate();
  int64_t base = pts >= 0 ? pts : 0;
  int pos = 0;
  for (int i = 0; len - pos >= ADTS_HEADER_LEN && adts_sync(p + pos); i++) {
    int frame = adts_frame_length(p + pos);
    if (frame < ADTS_HEADER_LEN || frame > len - pos) break;
    audio_out(p + pos, frame, uint32_t(base + int64_t(i) * AAC_FRAME_SAMPLES * PTS_CLOCK / rate));
    pos += frame;
  }
  if (pos < len) log_print(HT_LOG_DBG, "%s, %d bytes without ADTS frame dropped\r\n", "CSrtClient::aac_es", len - pos);
}

void CSrtClient::video_ready() {
  SysLock lock(m_cb_mutex);
  if (m_video_notified || !m_video_codec) return;
  m_video_notified = 1;
  if (m_notify) m_notify(SRT_NOTIFY_VIDEO_READY, m_user);
}

void CSrtClient::audio_ready() {
  SysLock lock(m_cb_mutex);
  if (m_audio_notified || !m_audio_codec) return;
  m_audio_notified = 1;
  if (m_notify) m_notify(SRT_NOTIFY_AUDIO_READY, m_user);
}
