/*
 * Sorts a publisher's packets by payload type and SSRC, puts them in order in one receive buffer
 * per medium, joins them into video units or audio frames and passes these to the attached sink.
 * In the other direction, rtc_publish_rtcp_out flushes the buffers, asks the sink whether it needs
 * a key picture and builds the feedback. A table under g_table_mutex finds publishers by key,
 * while each publisher's own mutex guards its buffers and sink. Where both are held, the table's
 * is taken first. Sink callbacks run under the publisher's mutex, so they must not attach or
 * detach.
 */
#include "velocast/rtc_publish.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "media/media_types.h"
#include "media/rtp_depack.h"
#include "runtime/sys_log.h"
#include "velocast/rtc_config.h"
#include "webrtc/rtcp_recv_write.h"
#include "webrtc/rtp_recv_buffer.h"
#include "webrtc/rtp_wire.h"

struct RTC_PUBLISHER {
  char key[256];
  RTC_PUBLISH_MEDIA media;
  uint32_t own_ssrc;  // sender of our RTCP
  std::mutex mutex;   // the packet path and the sink
  RTC_PUBLISH_SINK sink;
  int attached;
  RTP_RECV_BUFFER video_rx;
  RTP_RECV_BUFFER audio_rx;
  RTP_CODEC_DEPACK video_depack;
  uint8_t* video_buf;  // RTP_VIDEO_DEPACK_BUF_SIZE
  RTP_AUDIO_REASM audio_reasm;
  // Sent back in our reports so that the publisher can work out the round trip. It counts only
  // while sr_at_us is not 0.
  uint32_t sr_middle;  // the publisher's last sender report on video
  uint64_t sr_at_us;
  uint64_t report_at_us;
  uint64_t pli_at_us;
  // Stays set until a PLI has really been built, so a wish that comes too soon after the last one
  // is delayed, not lost.
  int pli_pending;
  RTC_PUBLISH_STATS stats;
};

namespace {

std::mutex g_table_mutex;
RTC_PUBLISHER* g_table[RTC_PUBLISH_MAX];

// The caller holds g_table_mutex. A null key matches nothing.
RTC_PUBLISHER* find_locked(const char* key) {
  for (RTC_PUBLISHER* p : g_table)
    if (p && key && strcmp(p->key, key) == 0) return p;
  return nullptr;
}

// Called from within rtp_recv_put or rtp_recv_flush with p->mutex already held; locking it here
// would deadlock. Without a sink the unit is dropped.
void on_video_unit(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user) {
  auto* p = static_cast<RTC_PUBLISHER*>(user);
  if (p->attached && p->sink.video) p->sink.video(data, len, p->sink.user);
}

void on_audio_frame(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user) {
  auto* p = static_cast<RTC_PUBLISHER*>(user);
  if (p->attached && p->sink.audio) p->sink.audio(data, len, p->sink.user);
}

// In order out of the receive buffers, into the depacketizers.
void video_in_order(uint8_t* pkt, int len, void* user) {
  auto* p = static_cast<RTC_PUBLISHER*>(user);
  rtp_codec_depack_rx(&p->video_depack, pkt, len);
}

void audio_in_order(uint8_t* pkt, int len, void* user) {
  auto* p = static_cast<RTC_PUBLISHER*>(user);
  rtp_audio_reasm_rx(&p->audio_reasm, p->media.audio_codec, pkt, len);
}

// Which stream a packet is, by payload type (unique within the bundle);
// an SSRC not named in the offer is learnt from the first packet.
enum Stream { NONE, VIDEO, VIDEO_RTX, AUDIO };

// Zero means not known yet: the first packet's SSRC is stored, and from then on a packet with
// another one is refused.
bool ssrc_fits(uint32_t* known, uint32_t ssrc) {
  if (!*known) *known = ssrc;
  return *known == ssrc;
}

Stream stream_of(RTC_PUBLISHER* p, const uint8_t* pkt) {
  // The top bit is the RTP marker, not part of the type: a second byte of 0xE0 is payload type 96
  // with the marker set.
  int pt = pkt[1] & 0x7F;
  uint32_t ssrc = rtp_get_be32(pkt + 8);
  RTC_PUBLISH_MEDIA& m = p->media;
  if (m.video && pt == m.video_pt) return ssrc_fits(&m.video_ssrc, ssrc) ? VIDEO : NONE;
  if (m.video && m.video_rtx_pt >= 0 && pt == m.video_rtx_pt)
    return ssrc_fits(&m.video_rtx_ssrc, ssrc) ? VIDEO_RTX : NONE;
  if (m.audio_codec && pt == m.audio_pt) return ssrc_fits(&m.audio_ssrc, ssrc) ? AUDIO : NONE;
  return NONE;
}

uint32_t random_ssrc() {
  uint32_t v = 0;
  while (v == 0)
    if (getrandom(&v, sizeof(v), 0) != sizeof(v)) return 0x5643;
  return v;
}

int append_rr(RTC_PUBLISHER* p, uint64_t now_us, uint8_t* out, int size) {
  // The report has one block: video once its buffer has started, audio otherwise.
  bool video = p->media.video && p->video_rx.started;
  RTP_RECV_BUFFER* rx = video ? &p->video_rx : &p->audio_rx;
  RTCP_RR_INPUT in = {};
  in.sender_ssrc = p->own_ssrc;
  in.media_ssrc = rx->started ? rx->ssrc : 0;
  rtp_recv_report(rx, &in.report);
  if (video && p->sr_at_us) {
    in.lsr = p->sr_middle;
    // RTCP wants this delay in units of 1/65536 second: a sender report that came 250000 us ago
    // gives 250000 * 65536 / 1000000 = 16384.
    in.dlsr = uint32_t((now_us - p->sr_at_us) * 65536 / 1000000);
  }
  in.cname = "velocast";
  return rtcp_build_rr(&in, out, size);
}

}  // namespace

RTC_PUBLISHER* rtc_publish_create(const char* key, const RTC_PUBLISH_MEDIA* media, int* taken) {
  if (taken) *taken = 0;
  if (!key || !media) return nullptr;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  if (find_locked(key)) {
    if (taken) *taken = 1;
    return nullptr;
  }
  int slot = -1;
  for (int i = 0; i < RTC_PUBLISH_MAX && slot < 0; i++)
    if (!g_table[i]) slot = i;
  if (slot < 0) return nullptr;
  // Plain new leaves the plain fields unset, so each of them must get its value below before the
  // publisher enters the table.
  RTC_PUBLISHER* p = new (std::nothrow) RTC_PUBLISHER;
  uint8_t* buf = media->video ? static_cast<uint8_t*>(malloc(RTP_VIDEO_DEPACK_BUF_SIZE)) : nullptr;
  // Either allocation may have failed alone; delete and free both accept null, so one path undoes
  // both.
  if (!p || (media->video && !buf)) {
    delete p;
    free(buf);
    log_print(HT_LOG_ERR, "%s, no memory\r\n", __func__);
    return nullptr;
  }
  snprintf(p->key, sizeof(p->key), "%s", key);
  p->media = *media;
  p->own_ssrc = random_ssrc();
  p->sink = {};
  p->attached = 0;
  rtp_recv_init(&p->video_rx, 90000);
  rtp_recv_init(&p->audio_rx, uint32_t(media->audio_rate > 0 ? media->audio_rate : 8000));
  p->video_buf = buf;
  memset(&p->video_depack, 0, sizeof(p->video_depack));
  if (buf) {
    // The depacketizer starts RTP_DEPACK_RESERVE bytes into the block and its size shrinks by the
    // same amount. The block's own start is kept in video_buf, since that is the pointer to free.
    rtp_codec_depack_init(&p->video_depack, RTP_DEPACK_H264, buf + RTP_DEPACK_RESERVE,
                          RTP_VIDEO_DEPACK_BUF_SIZE - RTP_DEPACK_RESERVE, on_video_unit, p);
  }
  rtp_audio_reasm_init(&p->audio_reasm, on_audio_frame, p);
  p->sr_middle = 0;
  p->sr_at_us = p->report_at_us = p->pli_at_us = 0;
  p->pli_pending = 1;  // the first picture should be a key picture
  memset(&p->stats, 0, sizeof(p->stats));
  g_table[slot] = p;
  log_print(HT_LOG_INFO, "%s, %s: video %d (pt %d), audio codec %d (pt %d)\r\n", __func__, key, media->video,
            media->video_pt, media->audio_codec, media->audio_pt);
  return p;
}

// Leaving the table first means no new attach can find the publisher. Packet and RTCP calls use
// the pointer, not the key, so the caller must have stopped making them before this call.
void rtc_publish_destroy(RTC_PUBLISHER* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (RTC_PUBLISHER*& slot : g_table)
      if (slot == p) slot = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(p->mutex);  // a packet being handled ends first
    p->attached = 0;
  }
  log_print(HT_LOG_INFO, "%s, %s\r\n", __func__, p->key);
  free(p->video_buf);
  delete p;
}

void rtc_publish_rtp(RTC_PUBLISHER* p, uint8_t* pkt, int len, uint64_t now_us) {
  // 12 bytes is the fixed RTP header; stream_of reads the SSRC from bytes 8 to 11.
  if (!p || !pkt || len < 12) return;
  std::lock_guard<std::mutex> lock(p->mutex);
  switch (stream_of(p, pkt)) {
    case VIDEO_RTX:
      // A retransmission is turned back into the packet it repeats, so it can fill the gap in the
      // same video buffer.
      len = rtp_recv_unwrap_rtx(pkt, len, p->media.video_ssrc, p->media.video_pt);
      if (len < 0) return;
      [[fallthrough]];  // the original packet
    case VIDEO:
      // A retransmission may arrive before any video packet has taught the SSRC; it is dropped
      // then.
      if (!p->media.video_ssrc) return;
      p->stats.video_packets++;
      rtp_recv_put(&p->video_rx, pkt, len, now_us, video_in_order, p);
      break;
    case AUDIO:
      p->stats.audio_packets++;
      rtp_recv_put(&p->audio_rx, pkt, len, now_us, audio_in_order, p);
      break;
    case NONE:
      break;
  }
}

void rtc_publish_rtcp_in(RTC_PUBLISHER* p, const uint8_t* pkt, int len, uint64_t now_us) {
  if (!p) return;
  std::lock_guard<std::mutex> lock(p->mutex);
  uint32_t middle;
  if (p->media.video_ssrc && rtcp_find_sr(pkt, len, p->media.video_ssrc, &middle)) {
    p->sr_middle = middle;
    p->sr_at_us = now_us;
  }
}

int rtc_publish_rtcp_out(RTC_PUBLISHER* p, uint64_t now_us, uint8_t* out, int size) {
  if (!p || !out) return 0;
  std::lock_guard<std::mutex> lock(p->mutex);
  rtp_recv_flush(&p->video_rx, now_us, video_in_order, p);
  rtp_recv_flush(&p->audio_rx, now_us, audio_in_order, p);
  if (p->attached && p->sink.key_wanted && p->sink.key_wanted(p->sink.user)) p->pli_pending = 1;
  uint16_t seqs[RTP_RECV_MAX_NACK];
  int nacks = p->media.nack ? rtp_recv_nacks(&p->video_rx, now_us, seqs, RTP_RECV_MAX_NACK) : 0;
  // With the last PLI at 10.0 s, one wanted at 10.2 s waits for the first call from 10.5 s on.
  // Before video has started there is no SSRC to ask, so the wish stays pending.
  bool pli = p->pli_pending && p->video_rx.started && now_us - p->pli_at_us >= RTC_PUBLISH_PLI_GAP_US;
  bool report = (p->video_rx.started || p->audio_rx.started) && now_us - p->report_at_us >= RTC_PUBLISH_REPORT_US;
  if (!nacks && !pli && !report) return 0;
  // A compound begins with a report.
  int len = append_rr(p, now_us, out, size);
  if (len < 0) return 0;
  // Every compound carries a report, so one sent for a NACK or PLI also puts off the next periodic
  // report.
  p->report_at_us = now_us;
  if (nacks) {
    int n = rtcp_build_nack(p->own_ssrc, p->media.video_ssrc, seqs, nacks, out + len, size - len);
    if (n > 0) {
      len += n;
      p->stats.nacks_sent++;
    }
  }
  if (pli) {
    int n = rtcp_build_pli(p->own_ssrc, p->media.video_ssrc, out + len, size - len);
    // If the PLI was not built, the compound goes out without it and pli_pending stays set for the
    // next call.
    if (n > 0) {
      len += n;
      p->pli_pending = 0;
      p->pli_at_us = now_us;
      p->stats.plis_sent++;
    }
  }
  return len;
}

void rtc_publish_stats(RTC_PUBLISHER* p, RTC_PUBLISH_STATS* out) {
  memset(out, 0, sizeof(*out));
  if (!p) return;
  std::lock_guard<std::mutex> lock(p->mutex);
  *out = p->stats;
  out->recovered = p->video_rx.recovered;
  out->lost = p->video_rx.lost_given_up + p->audio_rx.lost_given_up;
}

int rtc_publish_attach(const char* key, const RTC_PUBLISH_SINK* sink) {
  std::lock_guard<std::mutex> table(g_table_mutex);
  RTC_PUBLISHER* p = find_locked(key);
  if (!p || !sink) return 0;
  std::lock_guard<std::mutex> lock(p->mutex);
  p->sink = *sink;
  p->attached = 1;
  p->pli_pending = 1;  // the proxy starts on a key picture
  return 1;
}

void rtc_publish_detach(const char* key, const RTC_PUBLISH_SINK* sink) {
  std::lock_guard<std::mutex> table(g_table_mutex);
  RTC_PUBLISHER* p = find_locked(key);
  if (!p || !sink) return;
  std::lock_guard<std::mutex> lock(p->mutex);
  // The user pointer identifies the sink: a source that detaches after another has attached must
  // not cut off its successor.
  if (p->sink.user != sink->user) return;
  p->attached = 0;
  p->sink = {};
}

int rtc_publish_describe(const char* key, ProxySourceDesc* d) {
  std::lock_guard<std::mutex> table(g_table_mutex);
  RTC_PUBLISHER* p = find_locked(key);
  if (!p) return 0;
  // Only the fields of media the publisher sends are written; the others keep what the caller put
  // there.
  if (p->media.video) d->video_codec = VIDEO_CODEC_H264;
  if (p->media.audio_codec) {
    // The session's codec numbers are the media layer's for these three.
    d->audio_codec = p->media.audio_codec;
    d->samplerate = p->media.audio_rate;
    d->channels = p->media.audio_channels;
  }
  return 1;
}

int rtc_publish_exists(const char* key) {
  std::lock_guard<std::mutex> table(g_table_mutex);
  return find_locked(key) != nullptr;
}
