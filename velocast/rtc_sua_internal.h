// Shared inside the session table.
#pragma once
#include <cstdint>

struct RTC_SUA;

// Guards the table's slots and the lookups that act on what they find
// (answers, the status endpoint). Taken before a session's pc_use, never
// after it.
void* rtc_sua_lock();

// Session in that slot whatever its state; null for an empty slot.
RTC_SUA* rtc_sua_record(uint32_t idx);
// max_sessions of the configuration, within 1 and RTC_SUA_LIMIT.
uint32_t rtc_sua_configured_capacity();
// Takes a session off the lookups by id.
void rtc_sua_unlist(RTC_SUA* sua);
// Empties the session's slot (the session is destroyed right after).
void rtc_sua_free_slot(RTC_SUA* sua);
// Makes the peer connection of a session whose source is open (RTP
// identities, the connect's ICE servers); the reason for the browser when
// that fails, else null.
const char* rtc_sua_open_peer(RTC_SUA* sua);
// The figures of a session whose peer connection goes join the ended
// sessions' in the metrics (under the session lock and pc_use).
void rtc_sua_retire_figures(RTC_SUA* sua);
// No session worker job of the session runs or waits after this (but the
// caller's own).
void rtc_sua_forget_jobs(RTC_SUA* sua);
// Queues fn(sua) on a session worker; 0 when none runs.
int rtc_sua_post_job(void (*fn)(void*), RTC_SUA* sua);
