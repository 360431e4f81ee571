// Helpers shared by the ICE agent's source files; not for other modules.
#pragma once
#include "webrtc/ice_agent.h"

// Appends a local candidate (component 1, "UDP", foundation = position,
// priority by type). Returns 0, or -1 when the list is full.
int ice_add_local_candidate(ICE_AGENT* agent, int type, const TRANSPORT_ADDR* addr);
// Processes one ICE server entry: server-reflexive or relayed query.
void ice_query_server(ICE_AGENT* agent, const ICE_SERVER* entry);
// Appends a pair in state New unless the list is full, the families differ
// or an equal pair (same local port and source address, same remote) is
// there. The pair, or null.
ICE_PAIR* ice_add_pair(ICE_AGENT* agent, const ICE_CANDIDATE* local, const ICE_CANDIDATE* remote);
// The address a pair's datagrams leave from: its local candidate's base;
// null for the kernel's choice.
const TRANSPORT_ADDR* ice_pair_source(const ICE_PAIR* p);
// True when a datagram that arrived at dst (null or empty: unknown) may
// belong to the pair.
bool ice_source_matches(const ICE_PAIR* p, const TRANSPORT_ADDR* dst);
// A valid Binding request came from an address no remote candidate has (a
// browser that hides its addresses behind names we cannot resolve, or a
// NAT between us): that address becomes a peer-reflexive remote candidate
// with the request's priority, paired with the host candidates the request
// reached (dst). The first new pair, or null when nothing was added.
ICE_PAIR* ice_learn_peer_reflexive(ICE_AGENT* agent, const TRANSPORT_ADDR* from, const TRANSPORT_ADDR* dst,
                                   uint32_t priority);
// Receives one datagram and handles STUN; returns the length of non-STUN
// data from the current remote candidate (copied into buf), else 0.
int ice_recv_datagram(ICE_AGENT* agent, uint8_t* buf, int size);
