// Shared inside the session table.
#pragma once
#include <cstdint>

struct RTC_SUA;

// Guards the used list against the lookups that act on what they find
// (answers, the status endpoint). Taken before the used list's own mutex,
// never after it, and never while a session's pc_use is held.
void* rtc_sua_lock();

// Record with that pool index whatever its state; null outside the pool.
RTC_SUA* rtc_sua_record(uint32_t idx);
// Clears the plain fields and the state words of a record.
void rtc_sua_clear(RTC_SUA* sua);
// Takes a session off the used list (lookups no longer find it).
void rtc_sua_unlist(RTC_SUA* sua);
// Gives a released record back to the pool.
void rtc_sua_free_record(RTC_SUA* sua);
// Makes the peer connection of a session whose source is open (RTP
// identities, the connect's ICE servers); the reason for the browser when
// that fails, else null.
const char* rtc_sua_open_peer(RTC_SUA* sua);

// Releases threads and holds of an ended session; false when a thread did
// not end within its bound (the record must then stay out of the pool).
bool rtc_sua_release_now(RTC_SUA* sua);
