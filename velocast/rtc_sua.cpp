// Session table entry points. The records, peer connections and media come
// with the session table; these are its hooks in the start/stop sequence,
// the signaling client and the main task.
#include "velocast/rtc_sua.h"

#include "runtime/ppstack.h"
#include "runtime/sys_log.h"

int rtc_sua_pool_init() { return 1; }

void rtc_sua_pool_deinit() {}

void rtc_sua_release_all() {}

uint32_t signal_handle_connect_param(const cJSON* params) {
  // No session table yet: the connect was acknowledged and is dropped.
  log_print(HT_LOG_WARN, "%s, get idle sua failed\r\n", "signal_handle_connect_param");
  return PPS_INVALID_INDEX;
}

uint32_t rtc_sua_find(const char* session_id) { return PPS_INVALID_INDEX; }

int rtc_sua_handle_answer(uint32_t idx, const char* answer, int found, uint32_t video_ssrc, uint32_t audio_ssrc) {
  return 0;
}

void rtc_sua_on_ice_state(uint32_t idx, uint32_t state) {}

void rtc_sua_on_timer() {}

void rtc_sua_stop(uint32_t idx) {}
