// What the records tell the other meetpoints: device keys and the sessions
// that end. Each call is a no-op while the process is alone.
#pragma once
#include <cstdint>

#include "signaling/meetpoint/sig_remote.h"

// This instance's id, "" when alone (connection and session ids carry it).
const char* sig_bus_instance();
// A device registered here (its key names this instance).
void sig_bus_device_up(SIG_RUA* rua);
// The keepalive visited a registered connection: its key is written again
// when due (keepalive second now).
void sig_bus_device_refresh(SIG_RUA* rua, uint32_t now);
// The connection goes: its key too.
void sig_bus_device_down(SIG_RUA* rua);
// A session with an end on another meetpoint is released here (core lock
// held): that end is told with a close, unless the close came from there.
void sig_bus_session_gone(SIG_SUA* sua);
