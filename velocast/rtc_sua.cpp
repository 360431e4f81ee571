// The session table: max_sessions slots, each empty or holding one session
// object made for its connect, the used list and the lookups.
#include "velocast/rtc_sua.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "media/audio_decoder.h"
#include "media/audio_play.h"
#include "media/file_demux.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_feedback.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_snapshot.h"
#include "velocast/rtc_sua_internal.h"

namespace {

// Slots, changed under the session lock. A slot stays taken until its
// session is destroyed.
RTC_SUA* g_slots[RTC_SUA_LIMIT];
uint32_t g_capacity = 0;
bool g_table = false;
std::atomic<uint32_t> g_sua_serial{0};
std::atomic<rtc_uptime_fn> g_clock{nullptr};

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

RTC_SUA::RTC_SUA() : RTC_SUA_FIELDS() {}

RTC_SUA::~RTC_SUA() { release_parts(); }

void RTC_SUA::release_parts() {
  rtc_media_stop(this);
  {
    // The status endpoint and the metrics read the peer connection under
    // the session lock and pc_use: its last figures move over under them.
    SysLock sessions(rtc_sua_lock());
    std::lock_guard<std::mutex> use(pc_use);
    rtc_sua_retire_figures(this);
  }
  PcPtr gone;
  {
    std::lock_guard<std::mutex> use(pc_use);
    gone = std::move(pc);
    rtp.pc = nullptr;
  }
  answer.reset();
  gone.reset();  // the peer connection's thread ends: nothing calls recv or the feedback after it
  rtc_feedback_release(this);
  recv.release();
  rtc_snapshot_forget(this);
  rtp.media[RTP_MEDIUM_VIDEO].history = nullptr;
  history.reset();
  source.release();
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

// The mutex is made on the first call; C++ runs the initialiser of a local static once even when
// several threads arrive together.
void* rtc_sua_lock() {
  static void* mutex = sys_os_create_mutex();
  return mutex;
}

uint32_t rtc_sua_configured_capacity() {
  int n = g_rtc_cfg.max_sessions;
  if (n < 1) n = RTC_DEFAULT_MAX_SESSIONS;  // a configuration never read
  if (n > (int)RTC_SUA_LIMIT) n = (int)RTC_SUA_LIMIT;
  return (uint32_t)n;
}

int rtc_sua_pool_init(uint32_t capacity) {
  SysLock lock(rtc_sua_lock());
  if (g_table) return 1;
  if (capacity == 0) capacity = rtc_sua_configured_capacity();
  if (capacity > RTC_SUA_LIMIT) capacity = RTC_SUA_LIMIT;
  for (RTC_SUA*& s : g_slots) s = nullptr;
  g_capacity = capacity;
  g_table = true;
  return 1;
}

void rtc_sua_pool_deinit() {
  SysLock lock(rtc_sua_lock());
  if (!g_table) return;
  for (uint32_t i = 0; i < g_capacity; i++) {
    if (!g_slots[i]) continue;
    log_print(HT_LOG_ERR, "%s, session in slot %u still there\r\n", __func__, i);
    delete g_slots[i];
    g_slots[i] = nullptr;
  }
  g_capacity = 0;
  g_table = false;
}

uint32_t rtc_sua_capacity() {
  SysLock lock(rtc_sua_lock());
  return g_capacity;
}

void rtc_sua_set_clock(rtc_uptime_fn fn) { g_clock.store(fn); }

uint32_t rtc_sua_uptime() {
  rtc_uptime_fn fn = g_clock.load();
  return fn ? fn() : sys_os_get_uptime();
}

uint32_t rtc_sua_index(const RTC_SUA* sua) { return sua ? sua->slot : PPS_INVALID_INDEX; }

RTC_SUA* rtc_sua_record(uint32_t idx) {
  SysLock lock(rtc_sua_lock());
  return idx < g_capacity ? g_slots[idx] : nullptr;
}

RTC_SUA* rtc_sua_by_index(uint32_t idx) {
  RTC_SUA* sua = rtc_sua_record(idx);
  if (!sua || !(sua->flags.load() & RTC_SUA_IN_USE)) return nullptr;
  return sua;
}

uint32_t rtc_sua_count() {
  SysLock lock(rtc_sua_lock());
  uint32_t n = 0;
  for (uint32_t i = 0; i < g_capacity; i++) n += g_slots[i] != nullptr;
  return n;
}

RTC_SUA* rtc_sua_get_idle_sua() {
  SysLock lock(rtc_sua_lock());
  uint32_t idx = 0;
  while (idx < g_capacity && g_slots[idx]) idx++;
  if (idx >= g_capacity) return nullptr;
  RTC_SUA* sua = new (std::nothrow) RTC_SUA();
  if (!sua) {
    log_print(HT_LOG_ERR, "%s, no memory for a session\r\n", __func__);
    return nullptr;
  }
  sua->slot = idx;
  uint32_t serial;
  do {
    serial = g_sua_serial.fetch_add(1) + 1;
  } while (serial == 0);
  sua->serial = serial;
  g_slots[idx] = sua;
  log_print(HT_LOG_INFO, "%s, p_sua=%p, index[%u]\r\n", "rtc_sua_get_idle_sua", (void*)sua, idx);
  return sua;
}

void rtc_sua_free_slot(RTC_SUA* sua) {
  SysLock lock(rtc_sua_lock());
  if (sua->slot < g_capacity && g_slots[sua->slot] == sua) g_slots[sua->slot] = nullptr;
}

void rtc_sua_put_back(RTC_SUA* sua) {
  if (!sua) return;
  // Never went into use: no release line.
  rtc_sua_forget_jobs(sua);
  sua->release_parts();
  rtc_sua_free_slot(sua);
  delete sua;
}

void rtc_sua_set_used(RTC_SUA* sua) {
  sua->create_time = rtc_sua_uptime();
  sua->create_us = sys_os_get_us();
  sua->phase.store(static_cast<uint32_t>(SuaPhase::Setup));
  sua->flags.fetch_or(RTC_SUA_IN_USE | RTC_SUA_LISTED);
}

void rtc_sua_unlist(RTC_SUA* sua) {
  // Lookups by id find only sessions in use that are not ending.
  SysLock lock(rtc_sua_lock());
  sua->flags.fetch_and(~RTC_SUA_LISTED);
}

uint32_t rtc_sua_find(const char* session_id, uint32_t* serial) {
  if (!session_id) return PPS_INVALID_INDEX;
  SysLock lock(rtc_sua_lock());
  for (uint32_t i = 0; i < g_capacity; i++) {
    RTC_SUA* s = g_slots[i];
    if (!s || !(s->flags.load() & RTC_SUA_IN_USE) || !(s->flags.load() & RTC_SUA_LISTED)) continue;
    if (strcmp(s->sid, session_id) != 0) continue;
    if (serial) *serial = s->serial;
    return i;
  }
  return PPS_INVALID_INDEX;
}
