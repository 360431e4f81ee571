// The signal task: the one thread that releases connection records, runs the
// keepalive on every timer tick, and ends on the exit request. Its work list
// is linked through the records themselves, so it cannot overflow.
#pragma once
#include <cstdint>

#include "signaling/meetpoint/sig_types.h"

int signal_work_init();
void signal_work_deinit();

// Marks rua as stopping and asks the signal task to release it. Returns 0
// (the value a handler passes on to drop the connection). Any thread; takes
// the core lock.
int signal_srv_stop_rua(SIG_RUA* rua);
// The last holder of a dead record let go: its release ends on the task.
void signal_srv_final_rua(SIG_RUA* rua);
// SIG_MSG_TIMER, SIG_MSG_EXIT, or SIG_MSG_STOP_RUA of the record at index
// when its generation is still gen. 1 when taken.
int signal_post(uint32_t type, uint32_t index, uint32_t gen);

void* signal_task(void* arg);
// Runs the work waiting now, as the task would; returns the releases and
// ticks run. 0 and *exit set once the exit was asked for.
int signal_task_drain(bool* exit = nullptr);
// The keepalive pass over every connection (tests); the timer runs the
// wheel, which visits only the connections due.
void signal_timer_scan();
// One timer tick: the connections due on the wheel.
void signal_wheel_tick();
// Posts the timer tick while the server runs.
void signal_timer_callback();
// The periodic timer thread standing in for the multimedia timer.
void* signal_timer_thread(void* arg);
// Puts a new or newly registered record on the wheel.
void signal_keepalive_schedule(SIG_RUA* rua);

// Releases a connection record: close frame to a registered peer, every
// session that refers to it (their other ends are told), then, once nobody
// holds it, the connection reference, the buffer and the record. Must not
// be called with the core lock or a user mutex held.
void sig_rua_release(SIG_RUA* rua);
