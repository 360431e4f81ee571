// Helpers shared by the peer connection's source files; not for other modules.
#pragma once
#include <cstdint>

#include "webrtc/peer_connection.h"

// Thread entry (arg: the PEER_CONNECTION).
void* pc_thread(void* arg);
// Moves to state and calls the state callback, once per change.
void pc_set_state(PEER_CONNECTION* pc, int state);
// The owner's running flag is still set.
int pc_is_running(const PEER_CONNECTION* pc);
// Receive step of the completed state: one datagram, classified and routed.
void pc_receive_step(PEER_CONNECTION* pc);
// Routes one datagram of the completed state (classified as above).
void pc_handle_datagram(PEER_CONNECTION* pc, uint8_t* data, int len);

// DTLS datagram I/O over the ICE agent's socket.
int pc_dtls_send(void* user, const uint8_t* data, int len);
int pc_dtls_recv(void* user, uint8_t* buf, int size, uint32_t timeout_ms);
