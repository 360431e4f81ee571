// Ending a session. The main task takes it off the used list at once and
// hands it to the release worker, which tells the browser why (through the
// signaling server), stops the media threads (each wait bounded), destroys
// the peer connection, frees what the session held and gives the record back.
// A thread that overruns keeps its record out of the pool until it ended, so
// nothing it uses is freed under it; the worker meanwhile goes on with the
// other sessions.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "runtime/ppstack.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_feedback.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"
#include "velocast/rtc_whip.h"
#include "velocast/signal_client.h"

namespace {

// How often a release whose thread overran is tried again.
constexpr uint32_t RETRY_MS = 500;
// How long the stop sequence waits for releases in all.
constexpr uint32_t DRAIN_MS = 15000;

struct ReleaseWorker {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  uint32_t queued[RTC_MAX_SUA] = {};
  int queued_count = 0;
  uint32_t retry[RTC_MAX_SUA] = {};
  int retry_count = 0;
  bool busy = false;
  bool run = false;
  SysThread thread;
};

ReleaseWorker g_worker;

bool worker_running() {
  std::lock_guard<std::mutex> lock(g_worker.mutex);
  return g_worker.run;
}

void enqueue(uint32_t idx) {
  std::lock_guard<std::mutex> lock(g_worker.mutex);
  if (g_worker.queued_count < (int)RTC_MAX_SUA) g_worker.queued[g_worker.queued_count++] = idx;
  g_worker.wake.notify_one();
}

// Every end but the browser's own close is told to the browser.
void tell_browser(RTC_SUA* sua) {
  SuaEnd why = static_cast<SuaEnd>(sua->end.load());
  if (why == SuaEnd::None || why == SuaEnd::BrowserClose) return;
  // A WHEP viewer has no signaling link: its resource keeps the reason.
  if (rtc_whip_viewer_ended(sua->sid, rtc_sua_end_text(why))) return;
  signal_send_close_msg(signal_cln(), sua->sid, rtc_sua_end_text(why));
}

// One round of the worker over what it was given; false when something is
// left to retry.
bool release_round(uint32_t* items, int count, bool first) {
  int left = 0;
  for (int i = 0; i < count; i++) {
    RTC_SUA* sua = rtc_sua_record(items[i]);
    if (!sua) continue;
    if (first) tell_browser(sua);
    if (!rtc_sua_release_now(sua)) {
      std::lock_guard<std::mutex> lock(g_worker.mutex);
      g_worker.retry[g_worker.retry_count++] = items[i];
      left++;
    }
  }
  return left == 0;
}

void* release_task(void*) {
  std::unique_lock<std::mutex> lock(g_worker.mutex);
  for (;;) {
    // Stopping with only overrun threads left: the stop sequence gave up.
    if (!g_worker.run && g_worker.queued_count == 0 && !g_worker.busy && g_worker.retry_count > 0) break;
    if (g_worker.queued_count == 0 && g_worker.retry_count == 0) {
      g_worker.idle.notify_all();
      if (!g_worker.run) break;
      g_worker.wake.wait(lock);
      continue;
    }
    if (g_worker.queued_count == 0) g_worker.wake.wait_for(lock, std::chrono::milliseconds(RETRY_MS));
    uint32_t fresh[RTC_MAX_SUA];
    uint32_t again[RTC_MAX_SUA];
    int nfresh = g_worker.queued_count;
    int nagain = g_worker.retry_count;
    std::copy(g_worker.queued, g_worker.queued + nfresh, fresh);
    std::copy(g_worker.retry, g_worker.retry + nagain, again);
    g_worker.queued_count = 0;
    g_worker.retry_count = 0;
    g_worker.busy = true;
    lock.unlock();
    release_round(fresh, nfresh, true);
    release_round(again, nagain, false);
    lock.lock();
    g_worker.busy = false;
  }
  return nullptr;
}

// The figures of a session whose peer connection goes join the ended
// sessions' in the metrics.
void retire_figures(RTC_SUA* sua) {
  if (!sua->pc) return;
  PC_STATS stats;
  pc_get_stats(sua->pc.get(), &stats);
  RTC_FEEDBACK_FIGURES f;
  rtc_feedback_figures(sua, &stats, &f);
  rtc_metrics_retire_feedback(&f);
}

}  // namespace

int rtc_sua_release_start() {
  std::lock_guard<std::mutex> lock(g_worker.mutex);
  if (g_worker.run) return 1;
  g_worker.run = true;
  if (!g_worker.thread.start(release_task, nullptr)) {
    g_worker.run = false;
    return 0;
  }
  return 1;
}

void rtc_sua_release_stop() {
  {
    std::unique_lock<std::mutex> lock(g_worker.mutex);
    if (!g_worker.run) return;
    bool drained = g_worker.idle.wait_for(lock, std::chrono::milliseconds(DRAIN_MS), [] {
      return g_worker.queued_count == 0 && g_worker.retry_count == 0 && !g_worker.busy;
    });
    if (!drained) log_print(HT_LOG_ERR, "%s, sessions not released in %u ms\r\n", __func__, DRAIN_MS);
    g_worker.run = false;
    g_worker.wake.notify_all();
  }
  if (!g_worker.thread.join(RTC_SUA_JOIN_MS)) {
    log_print(HT_LOG_ERR, "%s, release worker did not end\r\n", __func__);
    g_worker.thread.detach();
  }
}

bool rtc_sua_release_now(RTC_SUA* sua) {
  if (!sua->send_thread.join(RTC_SUA_JOIN_MS)) {
    log_print(HT_LOG_WARN, "%s, sua idx=%u, send thread did not end in %u ms\r\n", __func__, rtc_sua_index(sua),
              RTC_SUA_JOIN_MS);
    return false;
  }
  // The send thread stops its senders; these catch one that overran.
  if (!rtc_media_stop_sender(sua, 1) || !rtc_media_stop_sender(sua, 0)) return false;
  // Name look-ups of an answer end within their own bound.
  if (!sua->answer_thread.join(RTC_SUA_JOIN_MS)) {
    log_print(HT_LOG_WARN, "%s, sua idx=%u, answer still being applied after %u ms\r\n", __func__,
              rtc_sua_index(sua), RTC_SUA_JOIN_MS);
    return false;
  }
  sua->answer.reset();
  PcPtr pc;
  {
    // The metrics read the sessions and the ended ones' figures under the
    // session lock: the last figures move over under it.
    SysLock sessions(rtc_sua_lock());
    // Waits for a statistics read in progress.
    std::lock_guard<std::mutex> use(sua->pc_use);
    retire_figures(sua);
    pc = std::move(sua->pc);
    sua->rtp.pc = nullptr;
  }
  pc.reset();  // ends the peer connection's thread: nothing calls into recv after it
  rtc_feedback_release(sua);
  sua->recv.release();
  sua->source.release();
  log_print(HT_LOG_INFO, "%s, p_sua=%p, index[%u]\r\n", "rtc_sua_set_idle_sua", (void*)sua, rtc_sua_index(sua));
  rtc_sua_free_record(sua);
  return true;
}

void rtc_sua_set_idle_sua(RTC_SUA* sua, SuaEnd why) {
  if (!sua || !(sua->flags.load() & RTC_SUA_IN_USE)) return;
  uint32_t phase = sua->phase.load();
  if (phase == static_cast<uint32_t>(SuaPhase::Releasing)) return;
  sua->end.store(static_cast<uint32_t>(why));
  sua->phase.store(static_cast<uint32_t>(SuaPhase::Releasing));
  sua->flags.fetch_and(~RTC_SUA_MEDIA_RUNNING);
  rtc_sua_unlist(sua);
  if (why != SuaEnd::None)
    log_print(HT_LOG_INFO, "%s, sua idx=%u, session %s ended: %s\r\n", __func__, rtc_sua_index(sua), sua->sid,
              rtc_sua_end_text(why));
  if (worker_running()) {
    enqueue(rtc_sua_index(sua));
    return;
  }
  tell_browser(sua);
  while (!rtc_sua_release_now(sua)) {
  }
}

void rtc_sua_release_all() {
  for (uint32_t i = 0; i < RTC_MAX_SUA; i++) {
    RTC_SUA* sua = rtc_sua_by_index(i);
    if (sua) rtc_sua_set_idle_sua(sua, SuaEnd::Stopping);
  }
  rtc_sua_release_stop();
}
