// Tickets that let a page open a stream when web authentication is on. The
// web server hands one out with the device id to a user who passed Digest;
// the page presents it in its connect, and the connect takes a session slot
// only with a valid one. A ticket is an HMAC-SHA-256, under a key drawn at
// start, over the device id, its expiry and a nonce.
#pragma once
#include <cstdint>

// Seconds a ticket stays valid.
constexpr uint32_t RTC_TICKET_LIFE_SEC = 60;
// Longest ticket text, with its NUL.
constexpr int RTC_TICKET_MAX = 128;

enum class TicketCheck { Valid, Missing, Expired, Forged };

// Draws the key; 1 on success.
int rtc_ticket_init();
// Writes a ticket for device_id into out; 0 without a key.
int rtc_ticket_make(const char* device_id, char* out, int size);
// Checks a presented ticket for device_id, in constant time over the MAC.
TicketCheck rtc_ticket_check(const char* device_id, const char* ticket);
const char* rtc_ticket_check_name(TicketCheck c);

// Clock of the expiry (seconds); null restores sys_os_get_uptime. For tests.
typedef uint32_t (*rtc_ticket_clock_fn)();
void rtc_ticket_set_clock(rtc_ticket_clock_fn fn);
