// The keepalive timer wheel: every connection sits in the slot of the tick
// it is next due at, so a tick visits only the connections due then, and
// connections due in the same second are spread over it by their index.
// Thread-safe (the wheel's own lock; never held while a frame is sent).
#pragma once
#include <cstdint>

#include "signaling/meetpoint/sig_types.h"

// Ticks per keepalive second, and the seconds the wheel spans.
constexpr uint32_t SIG_WHEEL_SUB = 16;
constexpr uint32_t SIG_WHEEL_SECONDS = 64;

int sig_wheel_init();
void sig_wheel_deinit();
// The tick of keepalive second `second` for rua (its place in that second).
uint32_t sig_wheel_tick_of(SIG_RUA* rua, uint32_t second);
// Puts rua at tick (moving it when it is in the wheel already).
void sig_wheel_set(SIG_RUA* rua, uint32_t tick);
void sig_wheel_remove(SIG_RUA* rua);
// Takes the records due at any tick up to now_tick that were not visited
// yet, at most max of them (the rest stay for the next call); returns the
// count. Each taken record has left the wheel.
uint32_t sig_wheel_take_due(uint32_t now_tick, SIG_RUA** out, uint32_t max);
// The keepalive clock in ticks.
uint32_t sig_wheel_now();
