// The packets of one pacer tick of a session: its H.264 access units
// (single NAL unit packets and FU-A fragments) and audio frames become RTP
// packets of their streams in the lane's batch, a sender report goes first
// when one is due, and the batch is protected and sent in one go.
#include <cstring>

#include "runtime/sys_os.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_pacer.h"
#include "velocast/rtc_snapshot.h"
#include "velocast/rtc_sua.h"
#include "webrtc/rtcp_sr.h"
#include "webrtc/rtp_h264.h"
#include "webrtc/rtp_history.h"
#include "webrtc/rtp_wire.h"

namespace {

constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

struct Tick {
  RTC_SUA* sua;
  RTC_TICK_BATCH* b;
  int result;  // last packet's bytes, 0 refused, -1 failed
};

void count_sent(RTP_STREAM* st, int payload_len) {
  st->octet_count += uint32_t(payload_len);
  st->packet_count++;
  // One writer (the session's lane); status readers load atomically.
  __atomic_store_n(&st->packets_sent, st->packets_sent + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&st->bytes_sent, st->bytes_sent + uint64_t(payload_len), __ATOMIC_RELAXED);
}

bool flush(Tick* t) {
  RTC_TICK_BATCH* b = t->b;
  int count = b->count;
  b->count = 0;
  if (count == 0) return true;
  int sent = pc_send_rtp_many(t->sua->rtp.pc, b->packets, b->lens, count, RTP_PACKET_BUFFER);
  for (int i = 0; i < sent && i < count; i++) count_sent(&t->sua->rtp.media[b->medium[i]], b->payload[i]);
  if (sent < 0) {
    t->result = -1;
    return false;
  }
  t->result = sent < count ? 0 : b->lens[count - 1];
  return true;
}

void maybe_report(RTP_SENDER* s, int medium, uint32_t timestamp) {
  RTP_STREAM* st = &s->media[medium];
  uint64_t now = s->clock ? s->clock() : rtp_ntp_now_us();
  if (!rtcp_report_due(st, now)) return;
  // Marked sent only when it went out, so the first media packet that
  // reaches the browser is preceded by a report.
  if (rtcp_send_sr(s, medium, timestamp, now) <= 0) return;
  st->octets_at_report = st->octet_count;
  st->report_sent = 1;
}

// One RTP packet: prefix (0..2 bytes) and data as payload.
bool add_packet(Tick* t, int medium, const uint8_t* prefix, int prefix_len, const uint8_t* data, int len,
                uint32_t ts, int marker) {
  RTC_TICK_BATCH* b = t->b;
  if (b->count == RTC_TICK_PACKETS && !flush(t)) return false;
  RTP_SENDER* s = &t->sua->rtp;
  maybe_report(s, medium, ts);
  RTP_STREAM* st = &s->media[medium];
  int payload_len = prefix_len + len;
  uint8_t* p = b->buf[b->count];
  rtp_write_header(p, marker, st->payload_type, st->seq, ts, st->ssrc);
  if (prefix_len > 0) memcpy(p + RTP_HEADER_SIZE, prefix, size_t(prefix_len));
  if (len > 0) memcpy(p + RTP_HEADER_SIZE + prefix_len, data, size_t(len));
  if (st->history) rtp_history_put(st->history, p, RTP_HEADER_SIZE + payload_len, sys_os_get_us());
  st->seq++;
  st->last_timestamp = ts;
  b->packets[b->count] = p;
  b->lens[b->count] = RTP_HEADER_SIZE + payload_len;
  b->payload[b->count] = payload_len;
  b->medium[b->count] = medium;
  b->count++;
  return true;
}

bool add_fu_a(Tick* t, const uint8_t* nal, int len, uint32_t ts, int last_unit) {
  uint8_t h = nal[0];
  uint8_t hdr[2] = {uint8_t((h & 0x60) | kFuA), 0};
  // The first fragment takes the unit's bytes after H up to its 1342nd.
  int off = 1;
  int room = RTP_H264_MAX_FRAGMENT - 1;
  bool first = true;
  while (off < len) {
    int chunk = len - off < room ? len - off : room;
    bool end = off + chunk >= len;
    hdr[1] = uint8_t((h & 0x1F) | (first ? kFuStart : 0) | (end ? kFuEnd : 0));
    if (!add_packet(t, RTP_MEDIUM_VIDEO, hdr, 2, nal + off, chunk, ts, last_unit && end)) return false;
    off += chunk;
    room = RTP_H264_MAX_FRAGMENT;
    first = false;
  }
  return true;
}

bool add_nal(Tick* t, const uint8_t* nal, int len, uint32_t ts, int last_unit) {
  if (len <= RTP_H264_MAX_FRAGMENT) return add_packet(t, RTP_MEDIUM_VIDEO, nullptr, 0, nal, len, ts, last_unit);
  return add_fu_a(t, nal, len, ts, last_unit);
}

// Types 0 and 24 to 31 are unspecified in H.264 and name RTP's own packet
// kinds: the browser would misread such a unit.
bool next_sendable(const uint8_t* au, int len, int* pos, int* off, int* n) {
  while (rtp_h264_next_nal(au, len, pos, off, n)) {
    int type = au[*off] & 0x1F;
    if (type >= 1 && type <= 23) return true;
  }
  return false;
}

// One unit is held back so that the last one carries the marker.
bool add_h264(Tick* t, const uint8_t* au, int len, uint32_t ts) {
  int pos = 0, off = 0, n = 0;
  if (!next_sendable(au, len, &pos, &off, &n)) return true;
  int next_off = 0, next_len = 0;
  while (next_sendable(au, len, &pos, &next_off, &next_len)) {
    if (!add_nal(t, au + off, n, ts, 0)) return false;
    off = next_off;
    n = next_len;
  }
  return add_nal(t, au + off, n, ts, 1);
}

bool add_audio(Tick* t, const uint8_t* frame, int len, uint32_t ts) {
  for (int off = 0; off < len;) {
    int chunk = len - off < RTP_AUDIO_MAX_CHUNK ? len - off : RTP_AUDIO_MAX_CHUNK;
    if (!add_packet(t, RTP_MEDIUM_AUDIO, nullptr, 0, frame + off, chunk, ts, off + chunk >= len)) return false;
    off += chunk;
  }
  return true;
}

bool add_video_frame(Tick* t, const RTC_MEDIA_FRAME& f) {
  RTC_SUA* sua = t->sua;
  if (sua->video.codec != RTC_VCODEC_H264) return false;
  rtc_snapshot_keep(sua, f.data, (int)f.len);
  return add_h264(t, f.data, (int)f.len, rtc_media_wallclock_ts(90000));
}

bool add_audio_frame(Tick* t, const RTC_MEDIA_FRAME& f) {
  RTC_SUA* sua = t->sua;
  uint32_t ts = f.samples < 1 ? rtc_media_wallclock_ts((uint32_t)sua->audio.samplerate)
                              : sua->audio_ts + (uint32_t)f.samples;
  sua->audio_ts = ts;
  int codec = sua->audio.codec;
  if (codec != RTC_ACODEC_PCMA && codec != RTC_ACODEC_PCMU && codec != RTC_ACODEC_OPUS) return false;
  return add_audio(t, f.data, (int)f.len, ts);
}

}  // namespace

int rtc_media_send_tick(RTC_SUA* sua, const RTC_MEDIA_FRAME* frames, const int* media, int count, int64_t now_ns,
                        RTC_TICK_BATCH* batch) {
  if (!pc_can_send(sua->rtp.pc)) return -1;
  Tick t = {sua, batch, 1};
  batch->count = 0;
  bool video = false, audio = false;
  for (int i = 0; i < count; i++) {
    bool ok = media[i] == RTC_PACED_VIDEO ? add_video_frame(&t, frames[i]) : add_audio_frame(&t, frames[i]);
    if (!ok) {
      batch->count = 0;
      return -1;
    }
    (media[i] == RTC_PACED_VIDEO ? video : audio) = true;
  }
  if (!flush(&t)) return -1;
  if (video) rtc_metrics_sent(sua, 1);
  if (audio) rtc_metrics_sent(sua, 0);
  if (video && !sua->times.first_video) {
    sua->times.first_video = sys_os_get_us();
    rtc_metrics_first_frame(sua);
    rtc_sua_log_times(sua);
  }
  return t.result;
}
