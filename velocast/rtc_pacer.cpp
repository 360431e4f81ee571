/*
 * Sends the media frames of many sessions from a few shared threads, called lanes, each frame when
 * it is due. A session is attached to the lane with the fewest sessions. The lane's loop serves
 * its sessions in turn, passes their due frames to their send callback, and sleeps until the
 * earliest next deadline or a wake. Locks are taken in the order g_lanes_mutex, then a lane's
 * m_mutex. The session callbacks run under m_mutex, so they may call rtc_pacer_wake but must not
 * attach or detach.
 */
#include "velocast/rtc_pacer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "runtime/sys_log.h"
#include "velocast/rtc_job_pool.h"

namespace {

// Frame length of the head frame of medium m; 0: send the next one at once.
int64_t frame_ns(const RTC_PACED* p, int m, const RTC_MEDIA_FRAME& f) {
  if (m == RTC_PACED_VIDEO) return rtc_pace_video_ns(p->framerate);
  return rtc_pace_audio_ns(p->samplerate, f.samples);
}

// When the head frame of medium m is due: live frames at once, stored ones
// on the medium's schedule.
int64_t due_of(const RTC_PACED* p, int m, const RTC_MEDIA_FRAME& f, int64_t now_ns) {
  // A stored frame is also due at once while its medium's schedule has not started.
  if (!f.pace || !p->sched[m].started) return now_ns;
  return p->sched[m].due_ns;
}

}  // namespace

RtcPacerLane::RtcPacerLane(rtc_pacer_clock_fn clock)
    : m_clock(clock), m_batch(static_cast<RTC_TICK_BATCH*>(malloc(sizeof(RTC_TICK_BATCH)))) {}

RtcPacerLane::~RtcPacerLane() {
  // The thread must be gone before the batch is freed, since serve hands it to send.
  stop();
  free(m_batch);
}

int64_t RtcPacerLane::now() const { return m_clock ? m_clock() : rtc_pace_now_ns(); }

bool RtcPacerLane::start() {
  if (!m_batch) return false;
  // Already running: a second call starts no second thread.
  if (m_run.exchange(true)) return true;
  if (!m_thread.start(thread_main, this)) {
    m_run = false;
    return false;
  }
  return true;
}

void RtcPacerLane::stop() {
  if (!m_run.exchange(false)) return;
  // Without it a lane with nothing due would sleep on and the join would wait for it.
  wake();
  m_thread.join(0xFFFFFFFFu / 2);
}

void RtcPacerLane::attach(RTC_PACED* p) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A session that had failed or drained is served again once attached anew.
    p->stopped = 0;
    m_sessions.push_back(p);
  }
  wake();
}

void RtcPacerLane::detach(RTC_PACED* p) {
  // run_due holds this mutex for its whole pass, so when detach returns the lane is no longer
  // using p and the caller may release it.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), p), m_sessions.end());
}

int RtcPacerLane::sessions() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return (int)m_sessions.size();
}

void RtcPacerLane::wake() {
  std::lock_guard<std::mutex> lock(m_wake_mutex);
  // The flag keeps a wake that comes while the lane is serving, when nobody waits on the
  // condition.
  m_woken = true;
  m_wake.notify_one();
}

// Returns when the session next needs serving: INT64_MAX for not before a wake, or a time not
// after now_ns if frames already due were left by the per-medium limit.
int64_t RtcPacerLane::serve(RTC_PACED* p, int64_t now_ns) {
  if (p->stopped) return INT64_MAX;
  RTC_MEDIA_FRAME frames[RTC_PACED_MEDIA * RTC_PACER_TICK_FRAMES];
  int media[RTC_PACED_MEDIA * RTC_PACER_TICK_FRAMES];
  int n = 0;
  int taken[RTC_PACED_MEDIA] = {0, 0};
  for (int m = 0; m < RTC_PACED_MEDIA; m++) {
    RTC_MEDIA_FRAME f;
    while (taken[m] < RTC_PACER_TICK_FRAMES && p->ring[m].peek(&f)) {
      // A frame due within the slack goes out now with the others, saving a separate wakeup.
      if (due_of(p, m, f, now_ns) > now_ns + RTC_PACER_SLACK_NS) break;
      p->ring[m].pop(&f);
      if (f.pace) {
        int64_t len = frame_ns(p, m, f);
        // Live frames and those of length 0 leave the schedule as it is.
        if (len > 0) rtc_pace_next(&p->sched[m], len, now_ns);
      }
      frames[n] = f;
      media[n++] = m;
      taken[m]++;
    }
  }
  if (n > 0) {
    int r = p->ops->send(p->user, frames, media, n, now_ns, m_batch);
    // The lane owns popped frames and frees them whether or not send succeeded, so send must not
    // keep pointers into them.
    for (int i = 0; i < n; i++) free(frames[i].alloc);
    if (r < 0) {
      p->stopped = 1;
      if (p->ops->failed) p->ops->failed(p->user);
      return INT64_MAX;
    }
    for (int m = 0; m < RTC_PACED_MEDIA; m++)
      if (taken[m] && p->ops->taken) p->ops->taken(p->user, m, p->ring[m].count());
  }
  int64_t poll = p->poll_due.load();
  if (poll && poll <= now_ns && p->ops->poll) {
    poll = p->ops->poll(p->user, now_ns);
    p->poll_due.store(poll);
  }
  int64_t next = poll ? poll : INT64_MAX;
  bool empty = true;
  for (int m = 0; m < RTC_PACED_MEDIA; m++) {
    RTC_MEDIA_FRAME f;
    if (!p->ring[m].peek(&f)) continue;
    empty = false;
    next = std::min(next, due_of(p, m, f, now_ns));
  }
  if (empty && p->source_done.load()) {
    p->stopped = 1;
    if (p->ops->drained) p->ops->drained(p->user);
    return INT64_MAX;
  }
  return next;
}

int64_t RtcPacerLane::run_due(int64_t now_ns) {
  std::lock_guard<std::mutex> lock(m_mutex);
  int64_t next = INT64_MAX;
  // One pass serves the sessions one after another, so a slow callback delays the others on this
  // lane.
  for (RTC_PACED* p : m_sessions) next = std::min(next, serve(p, now_ns));
  return next;
}

void* RtcPacerLane::thread_main(void* arg) {
  static_cast<RtcPacerLane*>(arg)->loop();
  return nullptr;
}

void RtcPacerLane::loop() {
  using Clock = std::chrono::steady_clock;
  while (m_run.load()) {
    int64_t t = now();
    int64_t next = run_due(t);
    std::unique_lock<std::mutex> lock(m_wake_mutex);
    // A wake during the pass may have brought a frame that next does not know of, so the lane goes
    // round again instead of sleeping.
    if (m_woken || !m_run.load()) {
      m_woken = false;
      continue;
    }
    if (next == INT64_MAX) {
      // The predicate is checked under m_wake_mutex, which wake also takes, so a wake cannot slip
      // in between the check and the sleep.
      m_wake.wait(lock, [this] { return m_woken || !m_run.load(); });
    } else if (next > t) {
      // steady_clock is CLOCK_MONOTONIC, the clock of the deadlines.
      Clock::time_point at{std::chrono::nanoseconds(next)};
      m_wake.wait_until(lock, at, [this] { return m_woken || !m_run.load(); });
    }
    m_woken = false;
  }
}

namespace {

constexpr int kMaxLanes = 4;
RtcPacerLane* g_lanes[kMaxLanes];
int g_lane_count = 0;
std::mutex g_lanes_mutex;
// Wakes come from sources and from a lane's own serving (which holds its
// session lock): they take only this lock, never the lanes' one, so that an
// attach (lanes, then a lane's sessions) cannot wait on them in reverse.
std::mutex g_wake_mutex;
int g_wake_count = 0;  // lanes a wake may reach

}  // namespace

bool rtc_pacer_start(int lanes) {
  std::lock_guard<std::mutex> lock(g_lanes_mutex);
  if (g_lane_count) return true;
  if (lanes <= 0) lanes = rtc_pool_threads(8, 1, kMaxLanes);
  if (lanes > kMaxLanes) lanes = kMaxLanes;
  for (int i = 0; i < lanes; i++) {
    RtcPacerLane* lane = new RtcPacerLane();
    if (!lane->start()) {
      delete lane;
      // The lanes already started are kept; the pacer works with fewer, and start fails only if
      // there are none.
      break;
    }
    g_lanes[g_lane_count++] = lane;
  }
  if (!g_lane_count) log_print(HT_LOG_ERR, "%s, no pacer thread could be made\r\n", __func__);
  {
    std::lock_guard<std::mutex> wakes(g_wake_mutex);
    g_wake_count = g_lane_count;
  }
  return g_lane_count > 0;
}

void rtc_pacer_stop() {
  std::lock_guard<std::mutex> lock(g_lanes_mutex);
  {
    std::lock_guard<std::mutex> wakes(g_wake_mutex);
    // Set before the lanes are deleted, so a later wake no longer reaches them. A lane's last pass
    // can still call rtc_pacer_wake while being joined, as that does not need g_lanes_mutex.
    g_wake_count = 0;
  }
  for (int i = 0; i < g_lane_count; i++) {
    delete g_lanes[i];
    g_lanes[i] = nullptr;
  }
  g_lane_count = 0;
}

int rtc_pacer_lanes() {
  std::lock_guard<std::mutex> lock(g_lanes_mutex);
  return g_lane_count;
}

bool rtc_pacer_attach(RTC_PACED* p) {
  std::lock_guard<std::mutex> lock(g_lanes_mutex);
  if (!g_lane_count) return false;
  // On a tie the lower index wins: with 3, 2 and 2 sessions, lane 1 is chosen.
  int best = 0;
  for (int i = 1; i < g_lane_count; i++)
    if (g_lanes[i]->sessions() < g_lanes[best]->sessions()) best = i;
  // Set before the attach, as the lane may serve p at once and a wake from its callbacks needs the
  // index.
  p->lane = best;
  g_lanes[best]->attach(p);
  return true;
}

void rtc_pacer_detach(RTC_PACED* p) {
  std::lock_guard<std::mutex> lock(g_lanes_mutex);
  // Covers a session not attached or detached before, and one whose lanes have been stopped.
  if (p->lane < 0 || p->lane >= g_lane_count) return;
  g_lanes[p->lane]->detach(p);
  p->lane = -1;
}

int rtc_pacer_sessions() {
  std::lock_guard<std::mutex> lock(g_lanes_mutex);
  int n = 0;
  for (int i = 0; i < g_lane_count; i++) n += g_lanes[i]->sessions();
  return n;
}

void rtc_pacer_wake(RTC_PACED* p) {
  // Racing a detach is harmless: a lane woken for nothing passes once.
  int lane = p->lane;
  if (lane < 0) return;
  std::lock_guard<std::mutex> lock(g_wake_mutex);
  // The check and the call are under one lock, so rtc_pacer_stop cannot delete the lane in
  // between.
  if (lane < g_wake_count) g_lanes[lane]->wake();
}
