/*
 * Builds RTP packets for both media and passes them to the peer connection. Whole payloads and
 * audio chunks all go through rtp_send_parts, which sends a due report, writes the header, keeps a
 * copy in the history and then sends or collects the packet. Collected video packets leave through
 * rtp_flush_video, when the batch fills or when it is called. Each stream's state belongs to its
 * medium's thread; just the sent totals are read from elsewhere, atomically.
 */
#include "webrtc/rtp_sender.h"

#include <cstdio>
#include <cstring>

#include "runtime/sys_os.h"
#include "webrtc/peer_connection.h"
#include "webrtc/rtcp_sr.h"
#include "webrtc/rtp_history.h"
#include "webrtc/rtp_packet.h"
#include "webrtc/rtp_wire.h"

namespace {

bool valid_medium(int medium) { return medium >= 0 && medium < RTP_MEDIUM_COUNT; }

uint64_t clock_now(const RTP_SENDER* s) { return s->clock ? s->clock() : rtp_ntp_now_us(); }

void maybe_report(RTP_SENDER* s, int medium, uint32_t timestamp) {
  RTP_STREAM* st = &s->media[medium];
  uint64_t now = clock_now(s);
  if (!rtcp_report_due(st, now)) return;
  // Marked sent only when it went out, so the first media packet that
  // reaches the browser is preceded by a report.
  if (rtcp_send_sr(s, medium, timestamp, now) <= 0) return;
  st->octets_at_report = st->octet_count;
  st->report_sent = 1;
}

}  // namespace

uint64_t rtp_ntp_now_us() {
  sys_timeval tv;
  sys_os_gettimeofday(&tv);
  // Drops the part below a millisecond: 123456 becomes 123000.
  uint64_t ms = uint64_t(tv.tv_usec) / 1000;
  return (uint64_t(tv.tv_sec) + NTP_UNIX_OFFSET_SEC) * 1000000ull + ms * 1000ull;
}

void rtp_sender_init(RTP_SENDER* s, PEER_CONNECTION* pc) {
  // Wipes both streams, the clock and the batch, so streams are set up after this call.
  memset(s, 0, sizeof(*s));
  s->pc = pc;
}

void rtp_stream_init(RTP_STREAM* st, uint32_t ssrc, int payload_type, const char* cname) {
  // Also clears the history pointer, so a history is attached afterwards.
  memset(st, 0, sizeof(*st));
  st->ssrc = ssrc;
  st->payload_type = uint8_t(payload_type & 0x7F);
  snprintf(st->cname, sizeof(st->cname), "%s", cname ? cname : "");
}

void rtp_sender_get_sent(const RTP_SENDER* s, int medium, RTP_SENT_STATS* out) {
  if (!out) return;
  out->packets = 0;
  out->bytes = 0;
  if (!s || !valid_medium(medium)) return;
  // Two separate loads: the packet and byte totals may be a packet apart while the medium is
  // sending.
  out->packets = __atomic_load_n(&s->media[medium].packets_sent, __ATOMIC_RELAXED);
  out->bytes = __atomic_load_n(&s->media[medium].bytes_sent, __ATOMIC_RELAXED);
}

const char* rtp_video_cname() { return "webrtc-h264"; }

const char* rtp_audio_cname(int audio_codec) {
  switch (audio_codec) {
    case 1:
      return "webrtc-pcma";
    case 2:
      return "webrtc-pcmu";
    case 6:
      return "webrtc-opus";
    default:
      return "";
  }
}

namespace {

void count_sent(RTP_STREAM* st, int payload_len) {
  st->octet_count += uint32_t(payload_len);
  st->packet_count++;
  // One writer (this medium's thread); status readers load atomically.
  __atomic_store_n(&st->packets_sent, st->packets_sent + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&st->bytes_sent, st->bytes_sent + uint64_t(payload_len), __ATOMIC_RELAXED);
}

}  // namespace

int rtp_flush_video(RTP_SENDER* s) {
  RTP_BATCH* b = &s->batch;
  int count = b->count;
  // Emptied before sending, so a failed batch is not sent again by the next flush.
  b->count = 0;
  if (count == 0) return 1;
  uint8_t* packets[RTP_BATCH_MAX];
  for (int i = 0; i < count; i++) packets[i] = b->packets[i];
  int sent = pc_send_rtp_many(s->pc, packets, b->lens, count, RTP_PACKET_BUFFER);
  RTP_STREAM* st = &s->media[RTP_MEDIUM_VIDEO];
  // Counts the packets that went out; a negative result skips the loop. The payload sizes are kept
  // apart because lens ends up holding protected lengths.
  for (int i = 0; i < sent; i++) count_sent(st, b->payload[i]);
  if (sent < 0) return -1;
  // A partly sent batch reports 0, like a socket that was not writable.
  return sent < count ? 0 : b->lens[count - 1];
}

int rtp_send_parts(RTP_SENDER* s, int medium, const uint8_t* prefix, int prefix_len, const uint8_t* data, int len,
                   uint32_t timestamp, int marker) {
  if (!s || !valid_medium(medium) || len < 0 || prefix_len < 0 || (len > 0 && !data) ||
      (prefix_len > 0 && !prefix))
    return -1;
  int payload_len = prefix_len + len;
  if (payload_len > RTP_MAX_PAYLOAD || !pc_can_send(s->pc)) return -1;

  maybe_report(s, medium, timestamp);
  RTP_STREAM* st = &s->media[medium];
  RTP_BATCH* b = &s->batch;
  // The batch belongs to the video thread: the audio thread never reads it.
  bool batched = medium == RTP_MEDIUM_VIDEO && b->active;
  // Built straight in its final buffer, so a batched packet needs no second copy. count is below
  // RTP_BATCH_MAX here because a full batch is flushed at once.
  uint8_t* p = batched ? b->packets[b->count] : st->packet;
  rtp_write_header(p, marker, st->payload_type, st->seq, timestamp, st->ssrc);
  if (prefix_len > 0) memcpy(p + RTP_HEADER_SIZE, prefix, size_t(prefix_len));
  if (len > 0) memcpy(p + RTP_HEADER_SIZE + prefix_len, data, size_t(len));
  // Must come before sending, as the history holds unprotected packets. The time is sys_os_get_us,
  // not the sender's NTP clock, so lookups need that same time base.
  if (st->history) rtp_history_put(st->history, p, RTP_HEADER_SIZE + payload_len, sys_os_get_us());
  // Advances even if the send then fails, so the receiver sees a gap rather than a reused number.
  st->seq++;
  st->last_timestamp = timestamp;
  if (batched) {
    b->lens[b->count] = RTP_HEADER_SIZE + payload_len;
    b->payload[b->count] = payload_len;
    b->count++;
    if (b->count == RTP_BATCH_MAX) return rtp_flush_video(s);
    return RTP_HEADER_SIZE + payload_len;
  }
  int n = pc_send_rtp(s->pc, p, RTP_HEADER_SIZE + payload_len, int(sizeof(st->packet)));
  if (n > 0) count_sent(st, payload_len);
  return n;
}

int rtp_send_packet(RTP_SENDER* s, int medium, const uint8_t* payload, int len, uint32_t timestamp, int marker) {
  return rtp_send_parts(s, medium, nullptr, 0, payload, len, timestamp, marker);
}

int rtp_send_audio(RTP_SENDER* s, const uint8_t* frame, int len, uint32_t timestamp) {
  if (!frame || len <= 0) return 1;
  int result = 1;
  // A frame of 3000 bytes goes out as 1344, 1344 and 312, the marker on the last. A result of 0
  // does not stop the loop; a negative one does.
  for (int off = 0; off < len;) {
    int chunk = len - off < RTP_AUDIO_MAX_CHUNK ? len - off : RTP_AUDIO_MAX_CHUNK;
    int last = off + chunk >= len;
    result = rtp_send_packet(s, RTP_MEDIUM_AUDIO, frame + off, chunk, timestamp, last);
    if (result < 0) return -1;
    off += chunk;
  }
  return result;
}
