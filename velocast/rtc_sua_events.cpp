// What happens to a session: its offer goes out, the browser's answer comes
// in, and the main task hands it its peer connection's states, the timer's
// ticks and the end requests as typed calls.
//
// The peer connection's thread records each state in the session (a bit per
// state and the latest one) and posts a message naming the session; the
// main task hands the recorded states to the session when the message comes.
// The main queue has room for every session's messages, and the timer tick
// looks at every session too, so a state is handled even if a post failed.
#include <cstring>
#include <new>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"
#include "velocast/signal_client.h"

namespace {

constexpr uint32_t state_bit(PcState s) { return 1u << static_cast<int>(s); }

// The session a message names, unless its slot went to another session
// since the message was posted, or it is ending.
RTC_SUA* session_of(uint32_t idx, uint32_t serial) {
  if (idx != PPS_INVALID_INDEX && idx >= rtc_sua_capacity()) {
    log_print(HT_LOG_WARN, "%s, index [%u]error!!!\r\n", "pps_get_node_by_index", idx);
    return nullptr;
  }
  // Under the session lock: a session already releasing may be freed by a
  // worker at any moment. Only the main task starts a release, so what this
  // returns stays until the main task lets it go.
  SysLock lock(rtc_sua_lock());
  RTC_SUA* sua = rtc_sua_by_index(idx);
  if (!sua || sua->get_phase() == SuaPhase::Releasing) return nullptr;
  if (serial && sua->serial != serial) return nullptr;
  return sua;
}

void start_media(RTC_SUA* sua) {
  // Set once per session: a repeated "completed" starts nothing.
  uint32_t old = sua->flags.fetch_or(RTC_SUA_MEDIA_RUNNING);
  if (old & RTC_SUA_MEDIA_RUNNING) return;
  sua->times.completed = sys_os_get_us();
  sua->phase.store(static_cast<uint32_t>(SuaPhase::Media));
  if (!rtc_media_start(sua)) {
    // A completed session without media would only wait for its time-out.
    log_print(HT_LOG_ERR, "%s, sua idx=%u, media did not start\r\n", __func__, rtc_sua_index(sua));
    rtc_sua_set_idle_sua(sua, SuaEnd::SourceEnded);
  }
}

void deliver(RTC_SUA* sua) {
  uint32_t request = sua->end_request.load();
  if (request) {
    sua->on_end_request(static_cast<SuaEnd>(request));
    return;
  }
  uint32_t events = sua->pc_events.exchange(0);
  if (events) sua->on_peer_states(events);
}

}  // namespace

void RTC_SUA::on_end_request(SuaEnd why) { rtc_sua_set_idle_sua(this, why); }

void RTC_SUA::on_peer_states(uint32_t events) {
  uint32_t idx = rtc_sua_index(this);
  for (int s = 0; s <= static_cast<int>(PcState::Disconnected); s++)
    if (events & (1u << s))
      log_print(HT_LOG_DBG, "sua idx=%u, evt=%s\r\n", idx, pc_state_name(static_cast<PcState>(s)));
  // An end seen together with "completed" wins: no media for a session that
  // is already gone.
  if (events & state_bit(PcState::Failed)) {
    rtc_sua_set_idle_sua(this, SuaEnd::IceFailed);
  } else if (events & state_bit(PcState::Disconnected)) {
    rtc_sua_set_idle_sua(this, SuaEnd::Disconnected);
  } else if (events & state_bit(PcState::Closed)) {
    rtc_sua_set_idle_sua(this, SuaEnd::BrowserLeft);
  } else if (events & state_bit(PcState::Completed)) {
    start_media(this);
  }
}

void RTC_SUA::on_timer(uint32_t now) {
  SuaPhase p = get_phase();
  if (p == SuaPhase::Media) {
    rtc_media_check(this);
    return;
  }
  if (p != SuaPhase::Setup || (flags.load() & RTC_SUA_SOURCE_WAIT)) return;
  if ((uint32_t)(now - create_time) <= RTC_SUA_SETUP_TIMEOUT_SEC) return;
  log_print(HT_LOG_INFO, "%s, session %s not set up in %u s\r\n", "rtc_main_task", sid, RTC_SUA_SETUP_TIMEOUT_SEC);
  rtc_sua_set_idle_sua(this, SuaEnd::SetupTimeout);
}

int rtc_sua_post(uint32_t type, RTC_SUA* sua, uint32_t state) {
  if (!sua) return 0;
  return rtc_post_msg_serial(type, rtc_sua_index(sua), state, sua->serial);
}

namespace {

int post_end(RTC_SUA* sua, SuaEnd why) {
  if (!rtc_sua_post(RTC_MSG_STOP_SUA, sua, static_cast<uint32_t>(why)))
    log_print(HT_LOG_WARN, "%s, main queue full, the request waits for the next tick\r\n", "rtc_stop_rua");
  return 1;
}

}  // namespace

int rtc_sua_request_end(RTC_SUA* sua, SuaEnd why) {
  if (!sua || why == SuaEnd::None) return 0;
  uint32_t none = 0;
  // Only the first request is posted: a session has one end.
  if (!sua->end_request.compare_exchange_strong(none, static_cast<uint32_t>(why))) return 1;
  return post_end(sua, why);
}

int rtc_sua_request_end_by_id(const char* session_id, SuaEnd why) {
  // Under the session lock the session cannot be destroyed, nor its slot
  // pass to the next one.
  SysLock lock(rtc_sua_lock());
  RTC_SUA* sua = rtc_sua_by_index(rtc_sua_find(session_id));
  if (!sua) return 0;
  uint32_t none = 0;
  if (!sua->end_request.compare_exchange_strong(none, static_cast<uint32_t>(why))) return 1;
  return post_end(sua, why);
}

void signal_oniceconnectionstatechange(PcState state, void* session) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(session);
  int s = static_cast<int>(state);
  if (!sua || s < 0 || s > static_cast<int>(PcState::Disconnected)) return;
  sua->pc_state.store(s);
  sua->pc_events.fetch_or(1u << s);
  if (!rtc_sua_post(RTC_MSG_ICE_STATE, sua, (uint32_t)s))
    log_print(HT_LOG_WARN, "%s, main queue full, the state waits for the next tick\r\n", __func__);
}

void signal_send_invite(const char* sdp, void* session) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(session);
  if (!sua || !sdp) return;
  // Set before sending: the answer can come back on the receive thread
  // before this thread runs again.
  uint32_t before = sua->sig_state.load();
  sua->times.offer = sys_os_get_us();
  sua->sig_state.store(RTC_SIG_INVITE_SENT);
  if (signal_send_invite_msg(signal_cln(), sua->sid, sdp)) return;
  sua->sig_state.store(before);
}

namespace {

void apply_answer(void* owner) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(owner);
  std::lock_guard<std::mutex> use(sua->pc_use);
  if (!sua->pc || !sua->answer) return;
  // Stamped first: applying the answer hands the session on to other threads.
  sua->times.answer = sys_os_get_us();
  if (pc_set_remote_description(sua->pc.get(), sua->answer.get()) != 0)
    log_print(HT_LOG_ERR, "%s, sua idx=%u, answer not applied\r\n", __func__, rtc_sua_index(sua));
  sua->answer.reset();
}

}  // namespace

int rtc_sua_handle_answer(const char* sid, const char* answer) {
  RTC_SUA* sua = nullptr;
  {
    // The session cannot be destroyed while the session lock is held; once
    // the job is queued, its destroy waits for it.
    SysLock lock(rtc_sua_lock());
    uint32_t serial = 0;
    sua = rtc_sua_by_index(rtc_sua_find(sid, &serial));
    if (!sua || sua->serial != serial || !sua->pc) {
      log_print(HT_LOG_ERR, "%s, invalid session %s\r\n", "signal_handle_result", sid ? sid : "");
      return 0;
    }
    uint32_t sig_state = sua->sig_state.load();
    if (sig_state != RTC_SIG_INVITE_SENT) {
      log_print(HT_LOG_ERR, "%s, invalid state %d\r\n", "signal_handle_result", (int)sig_state);
      return 0;
    }
    if (!answer) {
      log_print(HT_LOG_ERR, "%s, without answer\r\n", "signal_handle_result");
      return 0;
    }
    size_t len = strlen(answer);
    {
      std::lock_guard<std::mutex> use(sua->pc_use);
      sua->answer.reset(new (std::nothrow) char[len + 1]);
      if (!sua->answer) return 0;
      memcpy(sua->answer.get(), answer, len + 1);
    }
    // One answer per offer: a second one finds the state moved on.
    sua->sig_state.store(RTC_SIG_ANSWER_TAKEN);
    if (rtc_sua_post_job(apply_answer, sua)) return 1;
  }
  // No worker (tests): applied here.
  apply_answer(sua);
  return 1;
}

void rtc_sua_log_times(RTC_SUA* sua) {
  const RTC_SUA_TIMES& t = sua->times;
  auto ms = [&t](uint64_t at) { return at >= t.connect ? (unsigned)((at - t.connect) / 1000) : 0u; };
  log_print(HT_LOG_DBG,
            "%s, sua idx=%u, first video frame %u ms after the connect: media %u, peer connection %u, offer %u, "
            "answer %u, completed %u\r\n",
            "rtc_media_video_thread", rtc_sua_index(sua), ms(t.first_video), ms(t.media), ms(t.peer), ms(t.offer),
            ms(t.answer), ms(t.completed));
}

void rtc_sua_on_message(uint32_t idx, uint32_t serial) {
  RTC_SUA* sua = session_of(idx, serial);
  if (sua) deliver(sua);
}

void rtc_sua_poll_states() {
  uint32_t n = rtc_sua_capacity();
  for (uint32_t i = 0; i < n; i++) {
    RTC_SUA* sua = session_of(i, 0);
    if (sua) deliver(sua);
  }
}

void rtc_sua_on_timer() {
  uint32_t now = rtc_sua_uptime();
  rtc_sua_poll_states();
  rtc_sua_poll_waiting(now);
  uint32_t n = rtc_sua_capacity();
  for (uint32_t i = 0; i < n; i++) {
    RTC_SUA* sua = session_of(i, 0);
    if (sua) sua->on_timer(now);
  }
}

void rtc_sua_stop(uint32_t idx, uint32_t serial, SuaEnd why) {
  RTC_SUA* sua = session_of(idx, serial);
  if (sua) rtc_sua_set_idle_sua(sua, why);
}
