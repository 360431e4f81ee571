// Tickets that let a page open a stream when web authentication is on. The
// web server hands one out with the device id to a user who passed Digest;
// the page presents it in its connect, and the connect takes a session slot
// only with a valid one. A ticket is an HMAC-SHA-256, under a key drawn at
// start, over the device id, its expiry and a nonce. The connect that uses a
// ticket spends it: one ticket opens one session.
#pragma once
#include <cstdint>

// Seconds a ticket stays valid.
constexpr uint32_t RTC_TICKET_LIFE_SEC = 60;
// Longest ticket text, with its NUL.
constexpr int RTC_TICKET_MAX = 128;

enum class TicketCheck { Valid, Missing, Expired, Forged, Spent };

// Spent tickets remembered until they expire; more at once make the oldest
// go, and every ticket that expires no later than it is refused as spent.
constexpr int RTC_TICKET_SPENT_SLOTS = 256;

// Draws the key; 1 on success.
int rtc_ticket_init();
// Writes a ticket for device_id into out; 0 without a key.
int rtc_ticket_make(const char* device_id, char* out, int size);
// Checks a presented ticket for device_id, in constant time over the MAC.
TicketCheck rtc_ticket_check(const char* device_id, const char* ticket);
// Checks the ticket as rtc_ticket_check does and, when it is valid and was
// not spent before, spends it: Valid once, Spent after.
TicketCheck rtc_ticket_spend(const char* device_id, const char* ticket);
const char* rtc_ticket_check_name(TicketCheck c);

// Clock of the expiry (seconds); null restores sys_os_get_uptime. For tests.
typedef uint32_t (*rtc_ticket_clock_fn)();
void rtc_ticket_set_clock(rtc_ticket_clock_fn fn);
