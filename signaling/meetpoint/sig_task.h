// The signal task: the one thread that releases connection records, runs the
// keepalive on every timer tick, and ends on the exit message.
#pragma once
#include <cstdint>

#include "signaling/meetpoint/sig_types.h"

// Marks rua as stopping and asks the signal task to release it. Returns 0
// (the value a handler passes on to drop the connection).
int signal_srv_stop_rua(SIG_RUA* rua);
int signal_post(uint32_t type, uint32_t index, uint32_t gen);

void* signal_task(void* arg);
// Handles one queue message; 0 when it was the exit message.
int signal_task_process(const SIG_MSG* msg);
// The keepalive pass of one timer tick.
void signal_timer_scan();
// Posts the timer message while the server runs.
void signal_timer_callback();
// The periodic timer thread standing in for the multimedia timer.
void* signal_timer_thread(void* arg);

// Releases a connection record: close frame to a registered peer, every
// session that refers to it, the connection reference, the buffer and the
// record. Must not be called with the core lock or a user mutex held.
void sig_rua_release(SIG_RUA* rua);
