// Helpers shared by the ICE agent's source files; not for other modules.
#pragma once
#include "webrtc/ice_agent.h"

// Appends a local candidate (component 1, "UDP", foundation = position,
// priority by type). Returns 0, or -1 when the list is full.
int ice_add_local_candidate(ICE_AGENT* agent, int type, const TRANSPORT_ADDR* addr);
// Pairs local candidate l with every remote one (a server candidate that
// came after the answer).
void ice_pair_local(ICE_AGENT* agent, int l);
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
// Adds a remote candidate with its address (deduplicated, bounded) and
// pairs it; the pairs added, 0 for a duplicate or a full list.
int ice_add_remote(ICE_AGENT* agent, const ICE_CANDIDATE* cand);

// A remote candidate whose address is a name: it waits for the lookup
// (while the remote list has room), the first of each name to be asked.
void ice_wait_for_name(ICE_AGENT* agent, const ICE_CANDIDATE* cand, const char* name, uint64_t deadline_ms);

// STUN from the browser or a server (ice_stun.cpp): requests answered,
// check responses applied. Handled or dropped.
IceRx ice_handle_stun(ICE_AGENT* agent, const uint8_t* bytes, int len, const TRANSPORT_ADDR* from,
                      const TRANSPORT_ADDR* dst, uint64_t now_ms);
// Non-STUN data: the owner's, kept, or not for anyone.
IceRx ice_handle_data(ICE_AGENT* agent, const uint8_t* data, int len, const TRANSPORT_ADDR* from,
                      const TRANSPORT_ADDR* dst);

// Server queries (ice_query.cpp). A response to one of them: true when it
// was (it is then applied).
bool ice_query_response(ICE_AGENT* agent, const STUN_MSG* msg, const uint8_t* bytes, const TRANSPORT_ADDR* from,
                        uint64_t now_ms);
void ice_queries_tick(ICE_AGENT* agent, uint64_t now_ms);
uint64_t ice_queries_due(const ICE_AGENT* agent);
// A server host name found (or not): the queries that wait for it go out.
void ice_query_resolved(ICE_AGENT* agent, const char* name, const TRANSPORT_ADDR* addr, uint64_t now_ms);
// Splits a server URL ("stun:" or "turn:", host, optional port, default
// 3478) into q (state Idle, server port set; server address set when the
// host is numeric). False for an unusable entry.
bool ice_query_parse(const ICE_SERVER* entry, ICE_QUERY* q);

// Sends from the agent's port (from: the source address, null for the
// kernel's choice), counting refused datagrams. As udp_socket_sendto_from.
int ice_sendto(ICE_AGENT* agent, const TRANSPORT_ADDR* to, const TRANSPORT_ADDR* from, const uint8_t* data,
               int len);
// Tell the shared port's table what is ours (nothing on an own socket).
void ice_claim_addr(ICE_AGENT* agent, const TRANSPORT_ADDR* addr);
void ice_claim_tid(ICE_AGENT* agent, const uint8_t* tid);
void ice_release_tid(ICE_AGENT* agent, const uint8_t* tid);
