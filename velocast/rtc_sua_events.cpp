// What happens to a session: its offer goes out, the browser's answer comes
// in, and the main task follows its peer connection's states, the set-up
// time-out and stop requests.
#include <cstring>

#include "runtime/ppstack.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"
#include "velocast/signal_client.h"
#include "webrtc/peer_connection.h"

namespace {

// The session a message names, unless the record went to another session
// since the message was posted.
RTC_SUA* session_of(uint32_t idx, uint32_t serial) {
  RTC_SUA* sua = rtc_sua_by_index(idx);
  if (!sua) return nullptr;
  if (serial && sua->serial != serial) return nullptr;
  return sua;
}

void start_media(RTC_SUA* sua) {
  // Set once per session: a repeated "completed" starts nothing.
  uint32_t old = __atomic_fetch_or(&sua->flags, RTC_SUA_MEDIA_RUNNING, __ATOMIC_SEQ_CST);
  if (old & RTC_SUA_MEDIA_RUNNING) return;
  sua->times.completed = sys_os_get_us();
  __atomic_store_n(&sua->send_tid, 1, __ATOMIC_SEQ_CST);
  uint32_t tid = sys_os_create_thread(rtc_media_send_thread, sua);
  if (!tid) {
    // A completed session without media would never time out: end it.
    __atomic_store_n(&sua->send_tid, 0, __ATOMIC_SEQ_CST);
    log_print(HT_LOG_ERR, "%s, create send thread failed\r\n", "rtc_main_task");
    rtc_sua_set_idle_sua(sua);
  }
}

}  // namespace

int rtc_sua_post(uint32_t type, RTC_SUA* sua, uint32_t state) {
  if (!sua) return 0;
  return rtc_post_msg_serial(type, rtc_sua_index(sua), state, sua->serial);
}

void signal_oniceconnectionstatechange(int state, void* session) {
  if (!rtc_sua_post(RTC_MSG_ICE_STATE, static_cast<RTC_SUA*>(session), (uint32_t)state))
    log_print(HT_LOG_ERR, "%s, send msg to main task failed!!!\r\n", "signal_oniceconnectionstatechange");
}

void signal_send_invite(const char* sdp, void* session) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(session);
  if (!sua || !sdp) return;
  // Set before sending: the answer can come back on the receive thread
  // before this thread runs again.
  uint32_t before = __atomic_load_n(&sua->sig_state, __ATOMIC_ACQUIRE);
  sua->times.offer = sys_os_get_us();
  __atomic_store_n(&sua->sig_state, RTC_SIG_INVITE_SENT, __ATOMIC_RELEASE);
  if (signal_send_invite_msg(signal_cln(), sua->sid, sdp)) return;
  __atomic_store_n(&sua->sig_state, before, __ATOMIC_RELEASE);
}

int rtc_sua_handle_answer(const char* sid, const char* answer) {
  SysLock lock(rtc_sua_lock());
  uint32_t serial = 0;
  RTC_SUA* sua = rtc_sua_by_index(rtc_sua_find(sid, &serial));
  if (!sua || !sua->pc || sua->serial != serial) {
    log_print(HT_LOG_ERR, "%s, invalid session %s\r\n", "signal_handle_result", sid ? sid : "");
    return 0;
  }
  uint32_t sig_state = __atomic_load_n(&sua->sig_state, __ATOMIC_ACQUIRE);
  if (sig_state != RTC_SIG_INVITE_SENT) {
    log_print(HT_LOG_ERR, "%s, invalid state %d\r\n", "signal_handle_result", (int)sig_state);
    return 0;
  }
  if (!answer) {
    log_print(HT_LOG_ERR, "%s, without answer\r\n", "signal_handle_result");
    return 0;
  }
  uint32_t video_ssrc = 0;
  uint32_t audio_ssrc = 0;
  signal_parse_answer_ssrc(answer, &video_ssrc, &audio_ssrc);  // logs them
  // Stamped first: applying the answer hands the session on to other threads.
  sua->times.answer = sys_os_get_us();
  // The peer connection takes the remote SSRCs from the answer itself.
  return pc_set_remote_description(sua->pc, answer) == 0 ? 1 : 0;
}

void rtc_sua_log_times(RTC_SUA* sua) {
  const RTC_SUA_TIMES& t = sua->times;
  auto ms = [&t](uint64_t at) { return at >= t.connect ? (unsigned)((at - t.connect) / 1000) : 0u; };
  unsigned dtls = sua->pc ? (unsigned)(__atomic_load_n(&sua->pc->handshake_us, __ATOMIC_RELAXED) / 1000) : 0u;
  log_print(HT_LOG_DBG,
            "%s, sua idx=%u, first video frame %u ms after the connect: media %u, peer connection %u, offer %u, "
            "answer %u, completed %u (DTLS %u)\r\n",
            "rtc_media_video_thread", rtc_sua_index(sua), ms(t.first_video), ms(t.media), ms(t.peer), ms(t.offer),
            ms(t.answer), ms(t.completed), dtls);
}

void rtc_sua_on_ice_state(uint32_t idx, uint32_t state, uint32_t serial) {
  RTC_SUA* sua = session_of(idx, serial);
  if (!sua) return;
  if (state == PC_STATE_COMPLETED) {
    start_media(sua);
  } else if (state == PC_STATE_FAILED || state == PC_STATE_DISCONNECTED) {
    rtc_sua_set_idle_sua(sua);
  }
}

void rtc_sua_on_timer() {
  uint32_t now = rtc_sua_uptime();
  // Collected first: a release must not run inside the list walk.
  RTC_SUA* expired[RTC_MAX_SUA];
  int n = 0;
  for (uint32_t i = 0; i < RTC_MAX_SUA; i++) {
    RTC_SUA* sua = rtc_sua_by_index(i);
    if (!sua) continue;
    if (sua->pc && pc_get_state(sua->pc) == PC_STATE_COMPLETED) continue;
    if ((uint32_t)(now - sua->create_time) > RTC_SUA_SETUP_TIMEOUT_SEC) expired[n++] = sua;
  }
  for (int i = 0; i < n; i++) {
    log_print(HT_LOG_INFO, "%s, session %s not set up in %u s\r\n", "rtc_main_task", expired[i]->sid,
              RTC_SUA_SETUP_TIMEOUT_SEC);
    rtc_sua_set_idle_sua(expired[i]);
  }
}

void rtc_sua_stop(uint32_t idx, uint32_t serial) {
  RTC_SUA* sua = session_of(idx, serial);
  if (sua) rtc_sua_set_idle_sua(sua);
}
