// The counters behind the metrics endpoint.
#include "velocast/rtc_metrics.h"

#include <atomic>

#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "webrtc/peer_connection.h"
#include "velocast/rtc_sua.h"

// Upper bounds in seconds, which must stay in ascending order: rtc_metrics_observe_ttff_us stops
// at the first one that is not exceeded.
const double kRtcTtffBuckets[RTC_METRICS_TTFF_BUCKETS] = {0.1, 0.25, 0.5, 1, 2, 5, 10, 30};

namespace {

// What a session's RTP sender had counted at the last call, per medium;
// written by that medium's sender thread only.
struct SentMark {
  // The serial names the session the counts belong to. When a slot goes to another session the
  // serials differ and the mark starts again from zero.
  std::atomic<uint32_t> serial{0};
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

// Pictures of one session's capture in the current and the last second;
// written by the capture's thread only.
struct CaptureRate {
  // Stored last when a new session takes the slot, so a reader that sees its serial no longer gets
  // the counts of the session before.
  std::atomic<uint32_t> serial{0};
  std::atomic<uint64_t> second{0};
  std::atomic<uint32_t> current{0};
  std::atomic<uint32_t> last{0};
};

// The arrays without an initializer start at zero because g_metrics has static storage. Index 0 is
// video and 1 audio; the extra ttff entry takes times above the last bound.
struct Metrics {
  std::atomic<uint64_t> packets_sent[2];
  std::atomic<uint64_t> bytes_sent[2];
  std::atomic<uint64_t> ttff[RTC_METRICS_TTFF_BUCKETS + 1];
  std::atomic<uint64_t> ttff_count{0};
  std::atomic<uint64_t> ttff_sum_us{0};
  std::atomic<uint64_t> capture_frames{0};
  SentMark sent[RTC_SUA_LIMIT][2];
  CaptureRate capture[RTC_SUA_LIMIT];
  RTC_FEEDBACK_FIGURES retired;  // under the session lock
};

Metrics g_metrics;

uint64_t real_ms() { return sys_os_get_us() / 1000; }
std::atomic<rtc_metrics_clock_fn> g_clock{real_ms};

uint64_t now_second() { return g_clock.load()() / 1000; }

}  // namespace

// The RTP sender keeps running counts, so what goes into the totals is the difference from the
// mark. Each medium has its own mark, which is why the two sender threads need no lock here.
void rtc_metrics_sent(RTC_SUA* sua, int video) {
  if (!sua) return;
  uint32_t slot = rtc_sua_index(sua);
  if (slot >= RTC_SUA_LIMIT) return;
  int m = video ? 0 : 1;
  RTP_SENT_STATS now;
  rtp_sender_get_sent(&sua->rtp, video ? RTP_MEDIUM_VIDEO : RTP_MEDIUM_AUDIO, &now);
  SentMark& mark = g_metrics.sent[slot][m];
  if (mark.serial.load(std::memory_order_relaxed) != sua->serial.load()) {
    mark.serial.store(sua->serial.load(), std::memory_order_relaxed);
    mark.packets = 0;
    mark.bytes = 0;
  }
  // A count below the mark is a sender that started again from zero.
  uint64_t packets = now.packets >= mark.packets ? now.packets - mark.packets : now.packets;
  // With a mark of 1000 bytes, a count of 1300 adds 300, while a count of 200 adds the whole 200.
  uint64_t bytes = now.bytes >= mark.bytes ? now.bytes - mark.bytes : now.bytes;
  mark.packets = now.packets;
  mark.bytes = now.bytes;
  g_metrics.packets_sent[m].fetch_add(packets, std::memory_order_relaxed);
  g_metrics.bytes_sent[m].fetch_add(bytes, std::memory_order_relaxed);
}

// The comparison is strict, so a time equal to a bound falls in that bound's bucket. 300000 us is
// 0.3 s, which passes 0.1 and 0.25 and lands in index 2 (up to 0.5); 45 s passes all eight and
// lands in index 8.
void rtc_metrics_observe_ttff_us(uint64_t us) {
  double seconds = (double)us / 1e6;
  int b = 0;
  while (b < RTC_METRICS_TTFF_BUCKETS && seconds > kRtcTtffBuckets[b]) b++;
  g_metrics.ttff[b].fetch_add(1, std::memory_order_relaxed);
  g_metrics.ttff_sum_us.fetch_add(us, std::memory_order_relaxed);
  // Raised after the bucket, in step with rtc_metrics_snapshot, which reads the count before the
  // buckets.
  g_metrics.ttff_count.fetch_add(1, std::memory_order_relaxed);
}

void rtc_metrics_first_frame(const RTC_SUA* sua) {
  // The last test also covers a first_video still at zero, and keeps the unsigned subtraction
  // below from wrapping.
  if (!sua || !sua->times.connect || sua->times.first_video < sua->times.connect) return;
  rtc_metrics_observe_ttff_us(sua->times.first_video - sua->times.connect);
}

void rtc_metrics_capture_frame(const RTC_SUA* sua) {
  // Counted before the checks, so the total includes pictures that come without a session.
  g_metrics.capture_frames.fetch_add(1, std::memory_order_relaxed);
  if (!sua) return;
  uint32_t slot = rtc_sua_index(sua);
  if (slot >= RTC_SUA_LIMIT) return;
  CaptureRate& r = g_metrics.capture[slot];
  uint64_t sec = now_second();
  if (r.serial.load() != sua->serial.load()) {
    r.current = 0;
    r.last = 0;
    r.second = sec;
    r.serial = sua->serial.load();
  }
  uint64_t at = r.second.load();
  if (sec != at) {
    // The finished second's count is kept only if it was the one just before. After 25 pictures in
    // second 7, the first in second 8 sets last to 25; had it come in second 9, last would be 0.
    r.last = sec == at + 1 ? r.current.load() : 0;
    r.current = 0;
    r.second = sec;
  }
  r.current.fetch_add(1);
}

uint32_t rtc_metrics_capture_rate(uint32_t slot, uint32_t serial) {
  if (slot >= RTC_SUA_LIMIT) return 0;
  const CaptureRate& r = g_metrics.capture[slot];
  // Serial 0 is refused because cleared slots hold it and would otherwise match.
  if (serial == 0 || r.serial.load() != serial) return 0;
  uint64_t sec = now_second();
  uint64_t at = r.second.load();
  if (sec == at) return r.last.load();
  // No picture has come yet in this second, so the capture's thread has not moved current to last.
  if (sec == at + 1) return r.current.load();  // that second is complete now
  return 0;
}

void rtc_metrics_snapshot(RTC_METRICS_SNAPSHOT* out) {
  for (int m = 0; m < 2; m++) {
    out->packets_sent[m] = g_metrics.packets_sent[m].load(std::memory_order_relaxed);
    out->bytes_sent[m] = g_metrics.bytes_sent[m].load(std::memory_order_relaxed);
  }
  // The count first: the buckets read after it hold at least as many.
  out->ttff_count = g_metrics.ttff_count.load();
  out->ttff_sum_us = g_metrics.ttff_sum_us.load();
  for (int b = 0; b <= RTC_METRICS_TTFF_BUCKETS; b++) out->ttff_buckets[b] = g_metrics.ttff[b].load();
  out->capture_frames = g_metrics.capture_frames.load(std::memory_order_relaxed);
}

// The marks' plain fields are written here without a lock, so no sender thread may be running. The
// clock set by rtc_metrics_set_clock stays.
void rtc_metrics_reset() {
  for (int m = 0; m < 2; m++) {
    g_metrics.packets_sent[m] = 0;
    g_metrics.bytes_sent[m] = 0;
  }
  for (auto& b : g_metrics.ttff) b = 0;
  g_metrics.ttff_count = 0;
  g_metrics.ttff_sum_us = 0;
  rtc_metrics_labelled_reset();
  g_metrics.capture_frames = 0;
  g_metrics.retired = RTC_FEEDBACK_FIGURES{};
  for (auto& slot : g_metrics.sent) {
    for (auto& mark : slot) {
      mark.serial = 0;
      mark.packets = 0;
      mark.bytes = 0;
    }
  }
  for (auto& r : g_metrics.capture) {
    r.serial = 0;
    r.second = 0;
    r.current = 0;
    r.last = 0;
  }
}

// stats must not be null, but sua may be, which gives 0 forced key pictures. A field added to the
// figures needs a line here and in rtc_feedback_figures_add.
void rtc_feedback_figures(const RTC_SUA* sua, const PC_STATS* stats, RTC_FEEDBACK_FIGURES* out) {
  out->nacks_received = stats->nacks_received;
  out->packets_retransmitted = stats->packets_retransmitted;
  out->retransmit_misses = stats->retransmit_misses;
  out->plis_received = stats->plis_received;
  out->firs_received = stats->firs_received;
  out->keyframes_forced = sua ? __atomic_load_n(&sua->keyframes_forced, __ATOMIC_RELAXED) : 0;
  out->send_errors = stats->send_errors;
}

void rtc_feedback_figures_add(RTC_FEEDBACK_FIGURES* a, const RTC_FEEDBACK_FIGURES* b) {
  a->nacks_received += b->nacks_received;
  a->packets_retransmitted += b->packets_retransmitted;
  a->retransmit_misses += b->retransmit_misses;
  a->plis_received += b->plis_received;
  a->firs_received += b->firs_received;
  a->keyframes_forced += b->keyframes_forced;
  a->send_errors += b->send_errors;
}

void rtc_metrics_retire_feedback(const RTC_FEEDBACK_FIGURES* f) { rtc_feedback_figures_add(&g_metrics.retired, f); }

void rtc_metrics_retired_feedback(RTC_FEEDBACK_FIGURES* out) { *out = g_metrics.retired; }

void rtc_metrics_set_clock(rtc_metrics_clock_fn fn) { g_clock = fn ? fn : real_ms; }
