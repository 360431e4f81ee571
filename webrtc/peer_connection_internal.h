// Helpers shared by the peer connection's source files; not for other modules.
#pragma once
#include <cstdint>

#include "webrtc/peer_connection.h"
#include "webrtc/rtcp_feedback.h"

// Bits of PEER_CONNECTION::lifecycle.
enum {
  PC_LIFE_THREAD_ENDED = 1,  // the thread touches the record no more
  PC_LIFE_ORPHANED = 2,      // pc_destroy gave up waiting: the thread frees
};

// Thread entry (arg: the PEER_CONNECTION).
void* pc_thread(void* arg);
// Moves to state and calls the state callback, once per change; no callback
// once the peer connection is being destroyed.
void pc_set_state(PEER_CONNECTION* pc, PcState state);
// The thread is to go on (pc_destroy not called yet).
int pc_is_running(const PEER_CONNECTION* pc);
// Closes the socket, frees DTLS-SRTP, the mutexes and the record.
void pc_release(PEER_CONNECTION* pc);
// Hands a local candidate found after the offer to the trickle sink
// (user: the PEER_CONNECTION); an ice_candidate_fn.
void pc_trickle_local(const char* candidate, void* user);
// Applies the trickled candidates queued so far (the thread, while checking).
void pc_apply_trickled(PEER_CONNECTION* pc);
// Receive step of the completed state: one datagram, classified and routed.
void pc_receive_step(PEER_CONNECTION* pc);
// Routes one datagram of the completed state (classified as above).
void pc_handle_datagram(PEER_CONNECTION* pc, uint8_t* data, int len);

// The browser's feedback of one compound (peer_connection_feedback.cpp);
// now_us on the monotonic clock the history is kept on (sys_os_get_us).
void pc_handle_feedback(PEER_CONNECTION* pc, const RTCP_FEEDBACK* fb, uint64_t now_us);
// Resends video packet seq from the history unless it went less than
// gap_us ago (counted as retransmitted or missed).
RtpHistoryTake pc_resend(PEER_CONNECTION* pc, uint16_t seq, uint64_t now_us, uint64_t gap_us);
// Least time between two resends of one packet: the round trip.
uint32_t pc_resend_gap_ms(const PEER_CONNECTION* pc);

// Answering (peer_connection_answer.cpp): the copies of the offer that
// pc_create takes (-1 when memory is short) and frees, and the thread's
// step in the new state.
int pc_answer_take(PEER_CONNECTION* pc);
void pc_answer_free(PEER_CONNECTION* pc);
void pc_make_answer(PEER_CONNECTION* pc);

// DTLS datagram I/O over the ICE agent's socket.
int pc_dtls_send(void* user, const uint8_t* data, int len);
int pc_dtls_recv(void* user, uint8_t* buf, int size, uint32_t timeout_ms);
