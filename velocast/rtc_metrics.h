// Velocast's figures for the web server's "metrics" endpoint: counters kept
// as the media flows (atomics, any thread, no lock, no allocation), and
// the Prometheus text that adds what the sessions show at the moment.
#pragma once
#include <cstdint>

struct RTC_SUA;
struct PC_STATS;

// Buckets of the time-to-first-frame histogram, in seconds (upper bounds;
// +Inf follows).
constexpr int RTC_METRICS_TTFF_BUCKETS = 8;
extern const double kRtcTtffBuckets[RTC_METRICS_TTFF_BUCKETS];

// A sender thread sent a frame of its session (video or audio): what the
// session's RTP sender counted since the last call goes into the totals.
// One call per sender thread and frame; the session's own thread only.
void rtc_metrics_sent(RTC_SUA* sua, int video);
// The session sent its first video frame: its time from the connect goes
// into the histogram (call once, after times.first_video is stamped).
void rtc_metrics_first_frame(const RTC_SUA* sua);
// A time to first frame, in microseconds (the histogram's own entry).
void rtc_metrics_observe_ttff_us(uint64_t us);
// A media proxy (key "<app>/<suffix>") got media from its source again
// after a loss (one per outage).
void rtc_metrics_proxy_reconnect(const char* key);
// A media proxy started its source client again after a loss, whether or
// not it got through.
void rtc_metrics_proxy_reconnect_attempt(const char* key);
// Why a browser's connect made no session.
enum { RTC_REFUSED_BUSY = 0, RTC_REFUSED_NOT_FOUND = 1, RTC_REFUSED_NOT_AUTHORIZED = 2, RTC_REFUSED_KINDS = 3 };
void rtc_metrics_connect_refused(int reason);
// The labelled counters (reconnects per proxy, refusals per reason) and the
// build info, as exposition text appended at out (cut to size - 1); returns
// the length written.
int rtc_metrics_labelled_text(char* out, int size);
// Times the proxy of key reconnected, and tried to (tests).
uint64_t rtc_metrics_proxy_reconnects(const char* key);
uint64_t rtc_metrics_proxy_reconnect_attempts(const char* key);
// Clears the labelled counters (tests).
void rtc_metrics_labelled_reset();
// A desktop or camera capture handed a coded picture to the session
// (called on the capture's thread).
void rtc_metrics_capture_frame(const RTC_SUA* sua);

// What a session's browser asked through RTCP feedback and what came of it:
// its peer connection's counters and the key pictures it forced.
struct RTC_FEEDBACK_FIGURES {
  uint64_t nacks_received;
  uint64_t packets_retransmitted;
  uint64_t retransmit_misses;
  uint64_t plis_received;
  uint64_t firs_received;
  uint64_t keyframes_forced;
  uint64_t send_errors;
};
// The figures of a session from its peer connection's statistics.
void rtc_feedback_figures(const RTC_SUA* sua, const PC_STATS* stats, RTC_FEEDBACK_FIGURES* out);
// Adds b to a.
void rtc_feedback_figures_add(RTC_FEEDBACK_FIGURES* a, const RTC_FEEDBACK_FIGURES* b);
// A session's peer connection goes: its last figures join those of the
// ended sessions. The counters of the metrics are these plus the live
// sessions': call it under the session lock (rtc_sua_lock), as the text is
// made under it, so no figure is counted twice or dropped from the total.
void rtc_metrics_retire_feedback(const RTC_FEEDBACK_FIGURES* f);
// The ended sessions' figures (under the session lock).
void rtc_metrics_retired_feedback(RTC_FEEDBACK_FIGURES* out);

// The whole exposition text (cut to size - 1); returns its length.
int rtc_metrics_text(char* out, int size);

// Clears every counter (tests).
void rtc_metrics_reset();
// Clock of the per-second capture rate, milliseconds; null restores the
// monotonic clock (tests).
typedef uint64_t (*rtc_metrics_clock_fn)();
void rtc_metrics_set_clock(rtc_metrics_clock_fn fn);

// Counter values, for the text and for tests.
struct RTC_METRICS_SNAPSHOT {
  uint64_t packets_sent[2];  // 0 video, 1 audio
  uint64_t bytes_sent[2];
  uint64_t ttff_buckets[RTC_METRICS_TTFF_BUCKETS + 1];  // per bucket, not cumulative; last: above all
  uint64_t ttff_count;
  uint64_t ttff_sum_us;
  uint64_t capture_frames;
};
void rtc_metrics_snapshot(RTC_METRICS_SNAPSHOT* out);
// Pictures the session in slot got from its capture in the last full
// second; 0 when it got none then, or when serial is not that session's.
uint32_t rtc_metrics_capture_rate(uint32_t slot, uint32_t serial);
