// The Prometheus text of the metrics endpoint: the counters, and what the
// sessions show now (states, loss and round trip from the browsers'
// receiver reports, their estimates, capture rates), read as the status
// endpoint reads them. The feedback counters are the ended sessions' and
// the live ones'.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"

namespace {

// The text being built: pos is the length so far and stays at size - 1 or below, leaving room for
// the terminator.
struct Text {
  char* out;
  int size;
  int pos;
};

// The attribute lets the compiler check the arguments against the format.
void add(Text* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(Text* t, const char* fmt, ...) {
  // Once the text is full, later calls do nothing, so callers can go on adding without checking.
  if (t->pos >= t->size - 1) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(t->out + t->pos, (size_t)(t->size - t->pos), fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had. With size 100 and pos 90, a line
  // of 20 is cut to 9 characters and pos becomes 99, not 110.
  if (n > 0) t->pos = n < t->size - t->pos ? t->pos + n : t->size - 1;
}

// Goes before the family's samples. The help text is written unescaped, so it must hold no
// backslash or line feed.
void head(Text* t, const char* name, const char* type, const char* help) {
  add(t, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// One session as the metrics see it.
struct SessionView {
  uint32_t slot;
  // Goes with slot to rtc_metrics_capture_rate, which answers 0 if the slot's figures belong to
  // another session by then.
  uint32_t serial;
  SuaPhase phase;
  int pc_state;
  PC_STATS stats;
  // 0 when the session has no peer connection or it was busy; stats and feedback then hold no
  // readings and must not be shown.
  int have_stats;
  RTC_FEEDBACK_FIGURES feedback;  // with have_stats
};

// Must cover the PcState values without a gap, as add_session_gauges casts 0 to 6 back to the
// enum.
constexpr int kPcStates = 7;  // PcState Closed .. Disconnected

// The sessions, and in *totals the feedback figures of the ended sessions
// and these, read under one hold of the session lock.
int collect(SessionView* views, RTC_FEEDBACK_FIGURES* totals) {
  int n = 0;
  SysLock lock(rtc_sua_lock());
  // Overwrites *totals, so it has to come before the live sessions are added. Reading both under
  // this lock keeps a session that ends meanwhile from being counted as live and as ended.
  rtc_metrics_retired_feedback(totals);
  uint32_t cap = rtc_sua_capacity();
  for (uint32_t i = 0; i < cap; i++) {
    RTC_SUA* sua = rtc_sua_by_index(i);
    if (!sua || sua->get_phase() == SuaPhase::Free) continue;
    // Views are packed, so their index is not the slot. The array has RTC_SUA_LIMIT places and n
    // is not checked here: the capacity must not exceed that limit.
    SessionView& v = views[n++];
    memset(&v, 0, sizeof(v));
    v.slot = i;
    v.serial = sua->serial.load();
    v.phase = sua->get_phase();
    v.pc_state = sua->pc_state.load();
    // Below zero means no round trip yet; a zero left by the memset would read as a measured 0 ms.
    v.stats.rtt_ms = -1;
    // A peer connection busy with an answer is not waited for.
    std::unique_lock<std::mutex> use(sua->pc_use, std::try_to_lock);
    if (use.owns_lock() && sua->pc) {
      pc_get_stats(sua->pc.get(), &v.stats);
      v.have_stats = 1;
      rtc_feedback_figures(sua, &v.stats, &v.feedback);
      rtc_feedback_figures_add(totals, &v.feedback);
    }
  }
  return n;
}

void add_session_gauges(Text* t, const SessionView* views, int n) {
  // Free is left out because collect skips free slots.
  static const SuaPhase phases[] = {SuaPhase::Setup, SuaPhase::Media, SuaPhase::Releasing};
  head(t, "velocast_sessions", "gauge", "Browser sessions by state.");
  for (SuaPhase p : phases) {
    int count = 0;
    // The comparison yields 0 or 1, so the sum is the number of sessions in this phase. A phase
    // with none still gets its line with 0.
    for (int i = 0; i < n; i++) count += views[i].phase == p;
    add(t, "velocast_sessions{state=\"%s\"} %d\n", rtc_sua_phase_name(p), count);
  }
  head(t, "velocast_session_limit", "gauge", "Sessions velocast holds at most.");
  add(t, "velocast_session_limit %u\n", rtc_sua_capacity());
  head(t, "velocast_peer_connections", "gauge", "Sessions by the state of their peer connection.");
  for (int s = 0; s < kPcStates; s++) {
    int count = 0;
    for (int i = 0; i < n; i++) count += views[i].pc_state == s;
    add(t, "velocast_peer_connections{state=\"%s\"} %d\n", pc_state_name(static_cast<PcState>(s)), count);
  }
  // Stream and state stay in getsessions: as labels they would make a series
  // per browser-chosen name.
  head(t, "velocast_session_info", "gauge", "One per session slot in use.");
  // A slot label takes at most as many values as there are slots, however many sessions come and
  // go.
  for (int i = 0; i < n; i++) add(t, "velocast_session_info{slot=\"%u\"} 1\n", views[i].slot);
}

// Works on the copies in views, after the session lock is released. A session without a reading
// gets no sample, rather than a 0 that would look like a measurement.
void add_rtcp_gauges(Text* t, const SessionView* views, int n) {
  head(t, "velocast_session_packets_lost", "gauge",
       "Packets the browser reported lost in its RTCP receiver reports, per session slot.");
  for (int i = 0; i < n; i++) {
    if (!views[i].have_stats) continue;
    add(t, "velocast_session_packets_lost{slot=\"%u\"} %u\n", views[i].slot, views[i].stats.packets_lost);
  }
  head(t, "velocast_session_rtt_seconds", "gauge",
       "Round-trip time from the browser's RTCP receiver reports, per session slot (once one came).");
  for (int i = 0; i < n; i++) {
    if (views[i].have_stats && views[i].stats.rtt_ms >= 0) {
      // Prometheus uses base units, so milliseconds become seconds: 45 is written as 0.045.
      add(t, "velocast_session_rtt_seconds{slot=\"%u\"} %.3f\n", views[i].slot, views[i].stats.rtt_ms / 1000.0);
    }
  }
  head(t, "velocast_session_remb_bps", "gauge",
       "The browser's last bandwidth estimate (REMB) for a session's video, per session slot (once one came).");
  for (int i = 0; i < n; i++) {
    if (views[i].have_stats && views[i].stats.remb_bps >= 0) {
      add(t, "velocast_session_remb_bps{slot=\"%u\"} %" PRId64 "\n", views[i].slot, views[i].stats.remb_bps);
    }
  }
  head(t, "velocast_session_capture_fps", "gauge",
       "Pictures a session got from its desktop or camera capture in the last full second.");
  for (int i = 0; i < n; i++) {
    uint32_t rate = rtc_metrics_capture_rate(views[i].slot, views[i].serial);
    // A rate of 0 may mean no capture at all, or figures of another session, so no sample is
    // written.
    if (rate) add(t, "velocast_session_capture_fps{slot=\"%u\"} %u\n", views[i].slot, rate);
  }
}

void add_counters(Text* t, const RTC_METRICS_SNAPSHOT& s) {
  // In the order of the snapshot's arrays: 0 is video, 1 audio.
  static const char* const media[] = {"video", "audio"};
  head(t, "velocast_rtp_packets_sent_total", "counter", "RTP packets sent to browsers, by medium.");
  for (int m = 0; m < 2; m++) {
    add(t, "velocast_rtp_packets_sent_total{medium=\"%s\"} %" PRIu64 "\n", media[m], s.packets_sent[m]);
  }
  head(t, "velocast_rtp_bytes_sent_total", "counter", "RTP payload bytes sent to browsers, by medium.");
  for (int m = 0; m < 2; m++) {
    add(t, "velocast_rtp_bytes_sent_total{medium=\"%s\"} %" PRIu64 "\n", media[m], s.bytes_sent[m]);
  }
  // The labelled text writes its own terminator within the room left and returns what it wrote, so
  // pos stays in range. When the text is already full, the call is skipped.
  if (t->pos < t->size - 1) t->pos += rtc_metrics_labelled_text(t->out + t->pos, t->size - t->pos);
  head(t, "velocast_capture_frames_total", "counter",
       "Coded pictures desktop and camera captures handed to sessions (one per viewer).");
  add(t, "velocast_capture_frames_total %" PRIu64 "\n", s.capture_frames);
}

// For a family with a single sample and no labels.
void counter(Text* t, const char* name, const char* help, uint64_t value) {
  head(t, name, "counter", help);
  add(t, "%s %" PRIu64 "\n", name, value);
}

// f is the sum made by collect, of ended and live sessions, so a counter does not fall back when a
// session ends.
void add_feedback_counters(Text* t, const RTC_FEEDBACK_FIGURES& f) {
  counter(t, "velocast_rtcp_nacks_received_total", "Generic NACK messages browsers sent about velocast's video.",
          f.nacks_received);
  counter(t, "velocast_rtp_packets_retransmitted_total", "Video packets resent for NACKs.", f.packets_retransmitted);
  counter(t, "velocast_rtp_retransmit_misses_total",
          "Packets a NACK asked for that were no longer (or never) in the sent-packet history.", f.retransmit_misses);
  counter(t, "velocast_rtcp_plis_received_total", "Picture loss indications browsers sent about velocast's video.",
          f.plis_received);
  counter(t, "velocast_rtcp_firs_received_total", "Full intra request entries browsers sent about velocast's video.",
          f.firs_received);
  counter(t, "velocast_keyframes_forced_total", "Key pictures velocast's encoders made at a browser's request.",
          f.keyframes_forced);
  counter(t, "velocast_send_errors_total", "Datagrams to browsers the system refused to send (dropped).",
          f.send_errors);
}

// These figures belong to the network side as a whole, not to a session, so they are read here and
// not in collect.
void add_network_counters(Text* t) {
  PC_NET_STATS net;
  pc_net_get_stats(&net);
  counter(t, "velocast_udp_unmatched_datagrams_total",
          "Datagrams on the shared UDP port (rtc_udp_port) that belonged to no session (dropped).",
          net.unmatched_datagrams);
  counter(t, "velocast_network_wakeups_total", "Times the network thread woke (datagrams, timers, requests).",
          net.wakeups);
}

void add_ttff(Text* t, const RTC_METRICS_SNAPSHOT& s) {
  const char* name = "velocast_time_to_first_frame_seconds";
  head(t, name, "histogram", "Time from a browser's connect request to the first video frame sent.");
  // The snapshot counts each time in one bucket, but a Prometheus bucket includes those below it.
  // Counts of 1, 2 and 0 in the first three are written as 1, 3 and 3.
  uint64_t cumulative = 0;
  for (int b = 0; b < RTC_METRICS_TTFF_BUCKETS; b++) {
    cumulative += s.ttff_buckets[b];
    add(t, "%s_bucket{le=\"%g\"} %" PRIu64 "\n", name, kRtcTtffBuckets[b], cumulative);
  }
  cumulative += s.ttff_buckets[RTC_METRICS_TTFF_BUCKETS];
  add(t, "%s_bucket{le=\"+Inf\"} %" PRIu64 "\n", name, cumulative);
  add(t, "%s_sum %.6f\n", name, (double)s.ttff_sum_us / 1e6);
  // Uses the running sum, not ttff_count: a time recorded while the snapshot was taken may be in a
  // bucket but not yet in that count, and the format requires _count to equal the +Inf bucket.
  add(t, "%s_count %" PRIu64 "\n", name, cumulative);
}

}  // namespace

int rtc_metrics_text(char* out, int size) {
  if (!out || size < 1) return 0;
  Text t = {out, size, 0};
  out[0] = 0;
  // Up to 256 views: not on the listener thread's stack.
  std::unique_ptr<SessionView[]> views(new (std::nothrow) SessionView[RTC_SUA_LIMIT]);
  // Out of memory gives an empty, terminated text, as out[0] is already set.
  if (!views) return 0;
  RTC_FEEDBACK_FIGURES feedback = {};
  // The session lock is held within this call only; the formatting below works on copies and holds
  // up no session.
  int n = collect(views.get(), &feedback);
  RTC_METRICS_SNAPSHOT snap;
  rtc_metrics_snapshot(&snap);
  add_session_gauges(&t, views.get(), n);
  add_rtcp_gauges(&t, views.get(), n);
  add_counters(&t, snap);
  add_feedback_counters(&t, feedback);
  add_network_counters(&t);
  add_ttff(&t, snap);
  return t.pos;
}
