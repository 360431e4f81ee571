// The clock of the keepalive: uptime seconds. For tests it can run faster
// (environment MEETPOINT_TEST_CLOCK_RATE, 2 to 1000): every second of the
// keepalive then lasts 1/rate of a real second, and so does the timer period.
#pragma once
#include <cstdint>

// Reads the environment once; returns the rate in use (1 normally).
uint32_t sig_clock_init();
uint32_t sig_clock_rate();
// Keepalive seconds (sys_os_get_uptime at rate 1).
uint32_t sig_clock_now();
// The keepalive clock in 1/per of its seconds.
uint32_t sig_clock_ticks(uint32_t per);
// Period of the keepalive timer in milliseconds (1000 at rate 1).
uint32_t sig_clock_timer_ms();
