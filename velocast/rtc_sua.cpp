// The session pool of four records, its used list and lookups.
#include "velocast/rtc_sua.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "media/audio_decoder.h"
#include "media/audio_play.h"
#include "media/file_demux.h"
#include "runtime/ppstack.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_sua_internal.h"

namespace {

PPS_CTX* g_sua_pool;
PPS_CTX* g_sua_list;
std::atomic<uint32_t> g_sua_serial{0};
std::atomic<rtc_uptime_fn> g_clock{nullptr};

RTC_SUA* record_at(uint32_t idx) { return static_cast<RTC_SUA*>(pps_get_node_by_index(g_sua_pool, idx)); }

}  // namespace

void SuaHold::take(void* object, FreeFn free_fn, const char* key) {
  release();
  m_object = object;
  m_free = free_fn;
  snprintf(m_key, sizeof(m_key), "%s", key ? key : "");
}

void SuaHold::release() {
  void* object = m_object;
  FreeFn free_fn = m_free;
  m_object = nullptr;
  m_free = nullptr;
  if (object && free_fn) free_fn(object, m_key);
  m_key[0] = 0;
}

SuaSource::SuaSource() = default;
SuaSource::~SuaSource() { release(); }
void SuaSource::release() {
  proxy.release();
  demux.reset();
  camera.release();
  screen_capture.release();
  window_capture.release();
  audio_capture.release();
}

SuaRecv::SuaRecv() = default;
SuaRecv::~SuaRecv() { release(); }
void SuaRecv::release() {
  player.reset();
  decoder.reset();
}

const char* rtc_sua_phase_name(SuaPhase phase) {
  switch (phase) {
    case SuaPhase::Free:
      return "free";
    case SuaPhase::Setup:
      return "setup";
    case SuaPhase::Media:
      return "media";
    case SuaPhase::Releasing:
      return "releasing";
  }
  return "unknown";
}

const char* rtc_sua_end_text(SuaEnd end) {
  switch (end) {
    case SuaEnd::None:
      return "";
    case SuaEnd::BrowserClose:
      return "closed by the browser";
    case SuaEnd::BrowserLeft:
      return "the browser left";
    case SuaEnd::IceFailed:
      return "connection failed";
    case SuaEnd::Disconnected:
      return "connection lost";
    case SuaEnd::SetupTimeout:
      return "connection not set up in time";
    case SuaEnd::SourceEnded:
      return "stream ended";
    case SuaEnd::SendFailed:
      return "sending failed";
    case SuaEnd::Stopping:
      return "server stopping";
    case SuaEnd::SourceUnavailable:
      return "source unavailable";
    case SuaEnd::ServerError:
      return "server error";
  }
  return "";
}

void* rtc_sua_lock() {
  static void* mutex = sys_os_create_mutex();
  return mutex;
}

int rtc_sua_pool_init() {
  if (g_sua_pool) return 1;
  g_sua_pool = pps_ctx_fl_init(RTC_MAX_SUA, sizeof(RTC_SUA));
  if (!g_sua_pool) return 0;
  static_assert(alignof(RTC_SUA) <= 8, "pool units are 8-byte aligned");
  // Records are constructed once and live as long as the pool.
  for (uint32_t i = 0; i < RTC_MAX_SUA; i++) new (record_at(i)) RTC_SUA();
  g_sua_list = pps_ul_init(g_sua_pool);
  if (!g_sua_list) {
    rtc_sua_pool_deinit();
    return 0;
  }
  return 1;
}

void rtc_sua_pool_deinit() {
  if (!g_sua_pool) return;
  pps_ul_free(g_sua_list);
  for (uint32_t i = 0; i < RTC_MAX_SUA; i++) record_at(i)->~RTC_SUA();
  pps_fl_free(g_sua_pool);
  g_sua_list = nullptr;
  g_sua_pool = nullptr;
}

void rtc_sua_set_clock(rtc_uptime_fn fn) { g_clock.store(fn); }

uint32_t rtc_sua_uptime() {
  rtc_uptime_fn fn = g_clock.load();
  return fn ? fn() : sys_os_get_uptime();
}

uint32_t rtc_sua_index(const RTC_SUA* sua) {
  if (!g_sua_pool || !sua) return PPS_INVALID_INDEX;
  return pps_get_index(g_sua_pool, const_cast<RTC_SUA*>(sua));
}

RTC_SUA* rtc_sua_record(uint32_t idx) {
  if (!g_sua_pool || idx >= RTC_MAX_SUA) return nullptr;
  return record_at(idx);
}

RTC_SUA* rtc_sua_by_index(uint32_t idx) {
  if (!g_sua_pool || idx == PPS_INVALID_INDEX) return nullptr;
  RTC_SUA* sua = static_cast<RTC_SUA*>(pps_get_node_by_index(g_sua_pool, idx));
  if (!sua || !(sua->flags.load() & RTC_SUA_IN_USE)) return nullptr;
  return sua;
}

uint32_t rtc_sua_count() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < RTC_MAX_SUA; i++)
    if (rtc_sua_by_index(i)) n++;
  return n;
}

void rtc_sua_clear(RTC_SUA* sua) {
  static_cast<RTC_SUA_FIELDS&>(*sua) = RTC_SUA_FIELDS{};
  sua->phase.store(static_cast<uint32_t>(SuaPhase::Free));
  sua->sig_state.store(0);
  sua->pc_events.store(0);
  sua->pc_state.store(0);
  sua->end.store(0);
  sua->end_request.store(0);
  sua->serial.store(0);
}

RTC_SUA* rtc_sua_get_idle_sua() {
  if (!g_sua_pool) return nullptr;
  RTC_SUA* sua = static_cast<RTC_SUA*>(pps_fl_pop(g_sua_pool));
  if (!sua) return nullptr;
  rtc_sua_clear(sua);
  uint32_t serial;
  do {
    serial = g_sua_serial.fetch_add(1) + 1;
  } while (serial == 0);
  sua->serial = serial;
  log_print(HT_LOG_INFO, "%s, p_sua=%p, index[%u]\r\n", "rtc_sua_get_idle_sua", (void*)sua, rtc_sua_index(sua));
  return sua;
}

void rtc_sua_put_back(RTC_SUA* sua) {
  if (!sua) return;
  // Never went into use: no release line.
  sua->send_thread.join(RTC_SUA_JOIN_MS);
  sua->answer_thread.join(RTC_SUA_JOIN_MS);
  sua->answer.reset();
  sua->pc.reset();
  sua->recv.release();
  sua->source.release();
  rtc_sua_clear(sua);
  pps_fl_push(g_sua_pool, sua);
}

void rtc_sua_set_used(RTC_SUA* sua) {
  sua->create_time = rtc_sua_uptime();
  sua->create_us = sys_os_get_us();
  sua->phase.store(static_cast<uint32_t>(SuaPhase::Setup));
  SysLock lock(rtc_sua_lock());
  sua->flags.fetch_or(RTC_SUA_IN_USE);
  pps_ul_add(g_sua_list, sua);
}

void rtc_sua_unlist(RTC_SUA* sua) {
  SysLock lock(rtc_sua_lock());
  pps_ul_del(g_sua_list, sua);
}

void rtc_sua_free_record(RTC_SUA* sua) {
  {
    // The status endpoint reads records under the session lock.
    SysLock lock(rtc_sua_lock());
    sua->flags.store(0);
    rtc_sua_clear(sua);
  }
  pps_fl_push(g_sua_pool, sua);
}

uint32_t rtc_sua_find(const char* session_id, uint32_t* serial) {
  if (!g_sua_list || !session_id) return PPS_INVALID_INDEX;
  uint32_t idx = PPS_INVALID_INDEX;
  for (RTC_SUA* s = static_cast<RTC_SUA*>(pps_lookup_start(g_sua_list)); s;
       s = static_cast<RTC_SUA*>(pps_lookup_next(g_sua_list, s))) {
    if (strcmp(s->sid, session_id) == 0) {
      idx = rtc_sua_index(s);
      if (serial) *serial = s->serial;
      break;
    }
  }
  pps_lookup_end(g_sua_list);
  return idx;
}
