// Helpers shared by the ICE agent's source files; not for other modules.
#pragma once
#include "webrtc/ice_agent.h"

// Appends a local candidate (component 1, "UDP", foundation = position,
// priority by type). Returns 0, or -1 when the list is full.
int ice_add_local_candidate(ICE_AGENT* agent, int type, const TRANSPORT_ADDR* addr);
// Processes one ICE server entry: server-reflexive or relayed query.
void ice_query_server(ICE_AGENT* agent, const ICE_SERVER* entry);
// Receives one datagram and handles STUN; returns the length of non-STUN
// data from the current remote candidate (copied into buf), else 0.
int ice_recv_datagram(ICE_AGENT* agent, uint8_t* buf, int size);
