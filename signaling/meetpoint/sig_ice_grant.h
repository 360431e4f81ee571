// The ICE server list one connection is handed: the configured servers,
// with time-limited TURN credentials of that connection's own.
#pragma once
#include "signaling/meetpoint/sig_types.h"
#include "signaling/sig_msg.h"

// Appends the "iceServers" objects for rua (as sig_build_ice_list). 1, or 0
// when the buffer failed. Takes the core lock: call it without.
int sig_build_ice_list_for(SIG_TXBUF* b, const SIG_RUA* rua);
