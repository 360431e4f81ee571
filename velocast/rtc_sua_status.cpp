// The status of the sessions as JSON, for the web server's status endpoint.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/sys_os.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"

namespace {

const char* video_codec_name(const RTC_SUA* sua) {
  if (!(sua->media_flags & RTC_MEDIA_VIDEO)) return "none";
  return sua->video.codec == RTC_VCODEC_H264 ? "H264" : "unknown";
}

const char* audio_codec_name(const RTC_SUA* sua) {
  if (!(sua->media_flags & RTC_MEDIA_AUDIO)) return "none";
  switch (sua->audio.codec) {
    case RTC_ACODEC_PCMA:
      return "PCMA";
    case RTC_ACODEC_PCMU:
      return "PCMU";
    case RTC_ACODEC_OPUS:
      return "opus";
    default:
      return "unknown";
  }
}

// Appends text as the inside of a JSON string.
void append_escaped(char* out, int size, int* pos, const char* text) {
  for (const char* p = text; *p && *pos + 7 < size; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out[(*pos)++] = '\\';
      out[(*pos)++] = static_cast<char>(c);
    } else if (c < 0x20) {
      *pos += snprintf(out + *pos, (size_t)(size - *pos), "\\u%04x", c);
    } else {
      out[(*pos)++] = static_cast<char>(c);
    }
  }
  out[*pos] = 0;
}

void append(char* out, int size, int* pos, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void append(char* out, int size, int* pos, const char* fmt, ...) {
  if (*pos >= size - 1) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out + *pos, (size_t)(size - *pos), fmt, ap);
  va_end(ap);
  if (n > 0) *pos = n < size - *pos ? *pos + n : size - 1;
}

void append_feedback(char* out, int size, int* pos, const RTC_SUA* sua, const PC_STATS* stats) {
  RTC_FEEDBACK_FIGURES f;
  rtc_feedback_figures(sua, stats, &f);
  append(out, size, pos,
         "\"nacks_received\":%" PRIu64 ",\"packets_retransmitted\":%" PRIu64 ",\"retransmit_misses\":%" PRIu64
         ",\"plis_received\":%" PRIu64 ",\"firs_received\":%" PRIu64 ",\"keyframes_forced\":%" PRIu64
         ",\"remb_bps\":%" PRId64 ",\"send_errors\":%" PRIu64 "}",
         f.nacks_received, f.packets_retransmitted, f.retransmit_misses, f.plis_received, f.firs_received,
         f.keyframes_forced, stats->remb_bps, f.send_errors);
}

void append_session(char* out, int size, int* pos, RTC_SUA* sua, uint64_t now_us) {
  PC_STATS stats;
  memset(&stats, 0, sizeof(stats));
  stats.rtt_ms = -1;
  stats.remb_bps = -1;
  {
    // A peer connection busy with an answer is not waited for.
    std::unique_lock<std::mutex> use(sua->pc_use, std::try_to_lock);
    if (use.owns_lock() && sua->pc) pc_get_stats(sua->pc.get(), &stats);
  }
  RTP_SENT_STATS v;
  RTP_SENT_STATS a;
  rtp_sender_get_sent(&sua->rtp, RTP_MEDIUM_VIDEO, &v);
  rtp_sender_get_sent(&sua->rtp, RTP_MEDIUM_AUDIO, &a);
  append(out, size, pos, "{\"index\":%u,\"session\":\"", rtc_sua_index(sua));
  append_escaped(out, size, pos, sua->sid);
  const char* via = strncmp(sua->sid, "whep-", 5) == 0 ? "whep" : "meetpoint";
  append(out, size, pos, "\",\"via\":\"%s\",\"streamid\":\"", via);
  append_escaped(out, size, pos, sua->streamid);
  append(out, size, pos,
         "\",\"state\":\"%s\",\"peer_state\":\"%s\",\"video_codec\":\"%s\",\"audio_codec\":\"%s\","
         "\"video_packets_sent\":%" PRIu64 ",\"audio_packets_sent\":%" PRIu64 ",\"packets_sent\":%" PRIu64
         ",\"bytes_sent\":%" PRIu64 ","
         "\"packets_received\":%" PRIu64 ",\"datagrams_received\":%" PRIu64 ",\"rtt_ms\":%d,\"seconds\":%" PRIu64 ",",
         rtc_sua_phase_name(sua->get_phase()), pc_state_name(static_cast<PcState>(sua->pc_state.load())),
         video_codec_name(sua), audio_codec_name(sua), v.packets, a.packets, v.packets + a.packets, v.bytes + a.bytes,
         __atomic_load_n(&sua->recv_rtp, __ATOMIC_RELAXED), stats.packets_received, stats.rtt_ms,
         (now_us - sua->create_us) / 1000000);
  append_feedback(out, size, pos, sua, &stats);
}

}  // namespace

int rtc_sua_status_json(char* out, int size) {
  if (!out || size < 3) return 0;
  int pos = 0;
  out[0] = 0;
  append(out, size, &pos, "[");
  uint64_t now = sys_os_get_us();
  int n = 0;
  {
    // Records stay in their sessions while the session lock is held.
    SysLock lock(rtc_sua_lock());
    uint32_t cap = rtc_sua_capacity();
    for (uint32_t i = 0; i < cap; i++) {
      RTC_SUA* sua = rtc_sua_by_index(i);
      if (!sua || sua->get_phase() == SuaPhase::Free) continue;
      // Only whole objects: a body too small for every session still parses.
      int mark = pos;
      if (n) append(out, size, &pos, ",");
      append_session(out, size, &pos, sua, now);
      if (pos >= size - 2) {
        pos = mark;
        out[pos] = 0;
        break;
      }
      n++;
    }
  }
  append(out, size, &pos, "]");
  return pos;
}
