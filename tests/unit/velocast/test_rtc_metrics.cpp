// The metrics counters and their Prometheus text: RTP counts taken as
// deltas per session (a slot used again starts from zero), the
// time-to-first-frame histogram's bucket edges, the per-second capture rate
// on a fake clock, label escaping of browser-given stream ids, and the text
// as Prometheus' own parser reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/sys_buf.h"
#include "tests/unit/common/test_util.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"

namespace {

// The clock the metrics code reads through fake_ms. Tests set it by hand, so a second begins and
// ends exactly where a test wants it.
uint64_t g_ms = 0;
uint64_t fake_ms() { return g_ms; }

// The returned length bounds the string, so the unused rest of the 64 KiB buffer never reaches the
// comparisons.
std::string metrics_text() {
  std::vector<char> buf(64 * 1024);
  int n = rtc_metrics_text(buf.data(), (int)buf.size());
  return std::string(buf.data(), (size_t)n);
}

// The newline on both sides makes this a whole-line match: a wanted value of 1 is not found in a
// line ending in 17. The very first line of the text cannot match, as no newline stands before it.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// The counters belong to the process, not to a test, so they are reset both before and after each
// one. Records taken from the pool are kept in taken_ and go back to it in TearDown.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_buf_init(16, 0);
    rtc_config_clear();
    ASSERT_EQ(1, rtc_sua_pool_init());
    rtc_metrics_reset();
    // 5000 ms is the very start of second 5, which the capture rate test counts from.
    g_ms = 5000;
    rtc_metrics_set_clock(fake_ms);
  }
  void TearDown() override {
    // The records go back while the pool still exists; give_back has already dropped those
    // returned during the test, so none is put back twice.
    for (RTC_SUA* s : taken_) rtc_sua_put_back(s);
    rtc_sua_release_all();
    rtc_sua_pool_deinit();
    rtc_metrics_set_clock(nullptr);
    rtc_metrics_reset();
  }
  // Gives null when the pool has no idle record; such a result is not remembered, so taken_ holds
  // real records only.
  RTC_SUA* take() {
    RTC_SUA* s = rtc_sua_get_idle_sua();
    if (s) taken_.push_back(s);
    return s;
  }
  // Puts the record back early and strikes it from taken_. If it stayed there, TearDown would put
  // the same record back a second time.
  void give_back(RTC_SUA* s) {
    rtc_sua_put_back(s);
    for (auto& t : taken_)
      if (t == s) t = nullptr;
    std::vector<RTC_SUA*> kept;
    for (RTC_SUA* t : taken_)
      if (t) kept.push_back(t);
    taken_ = kept;
  }
  // Writes the session's running totals, not an increment. It is rtc_metrics_sent that works out
  // what is new since its last call for this session and medium.
  static void set_sent(RTC_SUA* s, int medium, uint64_t packets, uint64_t bytes) {
    s->rtp.media[medium].packets_sent = packets;
    s->rtp.media[medium].bytes_sent = bytes;
  }
  std::vector<RTC_SUA*> taken_;
};

TEST_F(MetricsTest, SentCountsAreDeltasPerSessionAndMedium) {
  RTC_SUA* a = take();
  RTC_SUA* b = take();
  ASSERT_TRUE(a && b);
  // Video of a adds 10, then 15 - 10 = 5, then 0 for the repeated call. With 2 from b that makes
  // 17 packets, and 12000 + 6000 + 100 = 18100 bytes.
  set_sent(a, RTP_MEDIUM_VIDEO, 10, 12000);
  rtc_metrics_sent(a, 1);
  set_sent(a, RTP_MEDIUM_VIDEO, 15, 18000);
  rtc_metrics_sent(a, 1);
  rtc_metrics_sent(a, 1);  // nothing new
  set_sent(b, RTP_MEDIUM_AUDIO, 50, 8000);
  rtc_metrics_sent(b, 0);
  set_sent(b, RTP_MEDIUM_VIDEO, 2, 100);
  rtc_metrics_sent(b, 1);
  RTC_METRICS_SNAPSHOT s;
  rtc_metrics_snapshot(&s);
  // Index 0 of the snapshot is video and 1 is audio, the other way round from the second argument
  // of rtc_metrics_sent, where 1 stands for video.
  EXPECT_EQ(17u, s.packets_sent[0]);
  EXPECT_EQ(18100u, s.bytes_sent[0]);
  EXPECT_EQ(50u, s.packets_sent[1]);
  EXPECT_EQ(8000u, s.bytes_sent[1]);
  std::string text = metrics_text();
  EXPECT_TRUE(has_line(text, "velocast_rtp_packets_sent_total{medium=\"video\"} 17")) << text;
  EXPECT_TRUE(has_line(text, "velocast_rtp_bytes_sent_total{medium=\"audio\"} 8000")) << text;
}

TEST_F(MetricsTest, ASlotTakenAgainCountsItsNewSessionFromZero) {
  RTC_SUA* a = take();
  ASSERT_TRUE(a);
  uint32_t slot = rtc_sua_index(a);
  set_sent(a, RTP_MEDIUM_VIDEO, 100, 1000);
  rtc_metrics_sent(a, 1);
  give_back(a);
  // Take records until the same slot comes back, with a new serial.
  RTC_SUA* again = nullptr;
  // Each record taken is held, so the next take must yield a different one. After at most as many
  // takes as the pool has records, the wanted slot has come up.
  for (int i = 0; i < (int)rtc_sua_capacity() && !again; i++) {
    RTC_SUA* s = take();
    if (s && rtc_sua_index(s) == slot) again = s;
  }
  ASSERT_TRUE(again);
  // The new total of 3 is below the 100 last seen in this slot. Taken against the old session the
  // difference would be negative; counted from zero it gives 100 + 3 = 103 packets and 1000 + 30 =
  // 1030 bytes.
  set_sent(again, RTP_MEDIUM_VIDEO, 3, 30);
  rtc_metrics_sent(again, 1);
  RTC_METRICS_SNAPSHOT s;
  rtc_metrics_snapshot(&s);
  EXPECT_EQ(103u, s.packets_sent[0]);  // counters only grow
  EXPECT_EQ(1030u, s.bytes_sent[0]);
}

TEST_F(MetricsTest, TimeToFirstFrameBucketEdges) {
  // Upper edges are inclusive: 100000 us still falls into the 0.1 s bucket, 100001 us into the
  // next. 45 s lies beyond the last edge of 30 s.
  struct {
    uint64_t us;
    int bucket;  // index of the first bucket that holds it; 8: only +Inf
  } cases[] = {{0, 0}, {100000, 0}, {100001, 1}, {250000, 1}, {999999, 3}, {1000000, 3},
               {4200000, 5}, {30000000, 7}, {45000000, 8}};
  uint64_t sum = 0;
  for (const auto& c : cases) {
    rtc_metrics_observe_ttff_us(c.us);
    sum += c.us;
  }
  RTC_METRICS_SNAPSHOT s;
  rtc_metrics_snapshot(&s);
  // One element more than there are buckets, for the times above the last edge.
  uint64_t want[RTC_METRICS_TTFF_BUCKETS + 1] = {};
  for (const auto& c : cases) want[c.bucket]++;
  for (int b = 0; b <= RTC_METRICS_TTFF_BUCKETS; b++) EXPECT_EQ(want[b], s.ttff_buckets[b]) << b;
  std::string text = metrics_text();
  // The snapshot counts each bucket by itself, while the text is cumulative as Prometheus expects.
  // Up to 1 s that is 2 + 2 + 0 + 2 = 6, up to 30 s two more, and +Inf holds all 9, the same as
  // the count line.
  EXPECT_TRUE(has_line(text, "velocast_time_to_first_frame_seconds_bucket{le=\"0.1\"} 2")) << text;
  EXPECT_TRUE(has_line(text, "velocast_time_to_first_frame_seconds_bucket{le=\"1\"} 6")) << text;
  EXPECT_TRUE(has_line(text, "velocast_time_to_first_frame_seconds_bucket{le=\"30\"} 8")) << text;
  EXPECT_TRUE(has_line(text, "velocast_time_to_first_frame_seconds_bucket{le=\"+Inf\"} 9")) << text;
  EXPECT_TRUE(has_line(text, "velocast_time_to_first_frame_seconds_count 9")) << text;
  char line[128];
  // The sum is kept in microseconds and printed in seconds: 81650000 us becomes 81.650000.
  snprintf(line, sizeof(line), "velocast_time_to_first_frame_seconds_sum %.6f", (double)sum / 1e6);
  EXPECT_TRUE(has_line(text, line)) << text;
}

TEST_F(MetricsTest, FirstFrameIsTakenFromTheSessionTimes) {
  RTC_SUA* a = take();
  ASSERT_TRUE(a);
  // Session times are in microseconds, so the first frame came 1400000 - 1000000 = 400000 us after
  // the connect.
  a->times.connect = 1000000;
  a->times.first_video = 1400000;
  rtc_metrics_first_frame(a);
  // Zero means that the time was never set. Were it used as a real start, a bogus 1.4 s would be
  // added to the sum.
  a->times.connect = 0;  // never connected: not counted
  rtc_metrics_first_frame(a);
  RTC_METRICS_SNAPSHOT s;
  rtc_metrics_snapshot(&s);
  EXPECT_EQ(1u, s.ttff_buckets[2]);  // 0.4 s: le 0.5
  EXPECT_EQ(400000u, s.ttff_sum_us);
}

TEST_F(MetricsTest, CaptureRateIsThatOfTheLastFullSecond) {
  RTC_SUA* a = take();
  ASSERT_TRUE(a);
  uint32_t slot = rtc_sua_index(a);
  uint32_t serial = a->serial.load();
  for (int i = 0; i < 3; i++) rtc_metrics_capture_frame(a);  // second 5
  EXPECT_EQ(0u, rtc_metrics_capture_rate(slot, serial));      // second 5 is not over
  // Now in second 6, so second 5 with its three frames is the last full one. The two frames that
  // follow belong to second 6 and must not change the answer until 7000 ms.
  g_ms = 6100;
  EXPECT_EQ(3u, rtc_metrics_capture_rate(slot, serial));
  rtc_metrics_capture_frame(a);
  rtc_metrics_capture_frame(a);
  EXPECT_EQ(3u, rtc_metrics_capture_rate(slot, serial));
  g_ms = 7000;
  EXPECT_EQ(2u, rtc_metrics_capture_rate(slot, serial));
  // The last full second is now 8, which had no frames. The old count of second 6 must not live on
  // just because no newer frame replaced it.
  g_ms = 9500;  // nothing for two seconds
  EXPECT_EQ(0u, rtc_metrics_capture_rate(slot, serial));
  rtc_metrics_capture_frame(a);
  g_ms = 10000;
  EXPECT_EQ(1u, rtc_metrics_capture_rate(slot, serial));
  // The serial tells sessions in one slot apart, so a reader asking for another session does not
  // get this one's rate.
  EXPECT_EQ(0u, rtc_metrics_capture_rate(slot, serial + 1));  // another session
  RTC_METRICS_SNAPSHOT s;
  rtc_metrics_snapshot(&s);
  // The total is independent of the seconds: 3 + 2 + 1 frames.
  EXPECT_EQ(6u, s.capture_frames);
}

// The text of sessions as Prometheus reads it, with a stream id that needs
// escaping.
TEST_F(MetricsTest, TextParsesWithPrometheusParser) {
  RTC_SUA* a = take();
  RTC_SUA* b = take();
  ASSERT_TRUE(a && b);
  // Holds a quote, a backslash and a newline, each of which would break a label value if it were
  // written out as it is.
  snprintf(a->streamid, sizeof(a->streamid), "%s", "myapp/a\"b\\c\nd.mp4");
  snprintf(b->streamid, sizeof(b->streamid), "%s", "myapp/screenlive");
  // From here on the sessions are in use and show in the text. Only b is moved to the media phase,
  // so the two state lines come to one each.
  rtc_sua_set_used(a);
  rtc_sua_set_used(b);
  b->phase.store(static_cast<uint32_t>(SuaPhase::Media));
  rtc_metrics_proxy_reconnect("live/cam\"1");
  rtc_metrics_proxy_reconnect("live/cam\"1");
  rtc_metrics_proxy_reconnect("live/door");
  rtc_metrics_connect_refused(RTC_REFUSED_BUSY);
  // Attempts and reconnects are separate counters: live/door ends with five attempts but one
  // reconnect.
  for (int i = 0; i < 5; i++) rtc_metrics_proxy_reconnect_attempt("live/door");
  rtc_metrics_capture_frame(b);
  // The frame rate covers full seconds only, so the second in which b's frame was counted has to
  // pass before its rate reads 1.
  g_ms += 1000;
  rtc_metrics_observe_ttff_us(300000);
  std::string text = metrics_text();
  EXPECT_TRUE(has_line(text, "velocast_sessions{state=\"setup\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "velocast_sessions{state=\"media\"} 1")) << text;
  // In the text itself the quote of the proxy name is preceded by one backslash; the further ones
  // belong to the C++ literal.
  EXPECT_TRUE(has_line(text, "velocast_proxy_reconnects_total{proxy=\"live/cam\\\"1\"} 2")) << text;
  EXPECT_TRUE(has_line(text, "velocast_proxy_reconnects_total{proxy=\"live/door\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "velocast_proxy_reconnect_attempts_total{proxy=\"live/door\"} 5")) << text;
  EXPECT_TRUE(has_line(text, "velocast_connects_refused_total{reason=\"busy\"} 1")) << text;
  // A reason that never occurred is still written, with 0.
  EXPECT_TRUE(has_line(text, "velocast_connects_refused_total{reason=\"not_found\"} 0")) << text;
  // The browser-chosen stream id is no label.
  EXPECT_EQ(std::string::npos, text.find("streamid=")) << text;
  char info[64];
  snprintf(info, sizeof(info), "velocast_session_info{slot=\"%u\"} 1", rtc_sua_index(a));
  EXPECT_TRUE(has_line(text, info)) << text;
  char line[128];
  snprintf(line, sizeof(line), "velocast_session_capture_fps{slot=\"%u\"} 1", rtc_sua_index(b));
  EXPECT_TRUE(has_line(text, line)) << text;

  ScopedTempDir dir;
  write_file("metrics.txt", text);
  const char* script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(open('metrics.txt').read()):\n"
      "    for s in f.samples:\n"
      "        print(f.type, s.name, sorted(s.labels.items()), s.value)\n";
  write_file("parse.py", script);
  // Errors of Python are merged into the output so that a failed check shows them. The echo
  // reports Python's own exit code, which the status of the whole shell command would hide.
  FILE* p = popen("/usr/bin/python3 parse.py 2>&1; echo rc=$?", "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  EXPECT_NE(std::string::npos, out.find("rc=0")) << out;
  EXPECT_NE(std::string::npos, out.find("histogram velocast_time_to_first_frame_seconds_bucket [('le', '0.5')] 1.0"))
      << out;
  // The parser has undone the escaping: the name comes back with its plain quote.
  EXPECT_NE(std::string::npos, out.find("counter velocast_proxy_reconnects_total [('proxy', 'live/cam\"1')] 2.0"))
      << out;
  EXPECT_NE(std::string::npos, out.find("gauge velocast_build_info [('version', '" VC_VERSION "')] 1.0")) << out;
  EXPECT_NE(std::string::npos, out.find("counter velocast_proxy_reconnect_attempts_total [('proxy', 'live/door')] 5.0"))
      << out;
  EXPECT_NE(std::string::npos, out.find("counter velocast_rtp_packets_retransmitted_total [] 0.0")) << out;
  // Taken out of the list again before the pool goes.
  rtc_sua_unlist(a);
  // TearDown hands records back with rtc_sua_put_back, so taking them off the list and clearing
  // their flags is done here by hand.
  rtc_sua_unlist(b);
  a->flags.store(0);
  b->flags.store(0);
}

// The feedback counters are the ended sessions' figures and the live ones'.
TEST_F(MetricsTest, FeedbackCountersAddEndedSessions) {
  // Retired twice, every figure doubles: 3 gives 6, 40 gives 80. The doubled values are all
  // different, so two fields mixed up on the way to the text would show.
  RTC_FEEDBACK_FIGURES f = {3, 40, 2, 5, 1, 4, 7};
  {
    // The session lock is held for retiring the figures and let go at the end of the block, before
    // the text is made.
    SysLock lock(rtc_sua_lock());
    rtc_metrics_retire_feedback(&f);
    rtc_metrics_retire_feedback(&f);
  }
  std::string text = metrics_text();
  struct Line {
    const char* text;
  } lines[] = {{"velocast_rtcp_nacks_received_total 6"}, {"velocast_rtp_packets_retransmitted_total 80"},
               {"velocast_rtp_retransmit_misses_total 4"}, {"velocast_rtcp_plis_received_total 10"},
               {"velocast_rtcp_firs_received_total 2"}, {"velocast_keyframes_forced_total 8"},
               {"velocast_send_errors_total 14"}};
  for (const Line& l : lines) EXPECT_TRUE(has_line(text, l.text)) << l.text << "\n" << text;
  rtc_metrics_reset();
  // The reset must also clear what ended sessions left behind, not only the live counts.
  EXPECT_TRUE(has_line(metrics_text(), "velocast_send_errors_total 0"));
}

}  // namespace
