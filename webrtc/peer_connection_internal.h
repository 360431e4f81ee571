// Helpers shared by the peer connection's source files and the network
// thread; not for other modules.
#pragma once
#include <cstdint>

#include "webrtc/peer_connection.h"
#include "webrtc/rtcp_feedback.h"

class NetDemux;

// pc_create without the network thread: the caller drives the machine
// (pc_machine_*) and frees it with pc_release. For tests.
PEER_CONNECTION* pc_create_detached(const PC_CONFIG* config, pc_local_description_fn on_local_description,
                                    pc_state_fn on_state);
// Moves to state and calls the state callback, once per change; no callback
// once the peer connection is being destroyed.
void pc_set_state(PEER_CONNECTION* pc, PcState state);
// pc_destroy has not begun.
int pc_is_running(const PEER_CONNECTION* pc);
// Closes the socket, frees DTLS-SRTP, the mutexes, the answer and the record.
void pc_release(PEER_CONNECTION* pc);
// Hands a local candidate found after the offer to the trickle sink.
void pc_trickle_local(PEER_CONNECTION* pc, const char* candidate);
// Routes one datagram of the completed state (classified as
// pc_classify_datagram says).
void pc_handle_datagram(PEER_CONNECTION* pc, uint8_t* data, int len);

// The state machine, on the network thread (or a test's thread in its
// place). now_ms: the thread's clock. Every call may change the state (and
// call back) and the next work due (pc_machine_due).
//
// The offer: the socket (its own port, or the shared one when shared is
// set, with demux learning its keys), host candidates, the offer callback,
// then the server queries.
void pc_machine_start(PEER_CONNECTION* pc, UDP_SOCKET* shared, NetDemux* demux, uint64_t now_ms);
// The browser's answer (the text pc_set_remote_description took): checking.
void pc_machine_answer(PEER_CONNECTION* pc, const char* answer, uint64_t now_ms);
// One trickled remote candidate line.
void pc_machine_candidate(PEER_CONNECTION* pc, const char* line, uint64_t now_ms);
// What a lookup of name found (null: nothing).
void pc_machine_resolved(PEER_CONNECTION* pc, const char* name, const TRANSPORT_ADDR* addr, uint64_t now_ms);
// One datagram that came from `from` to `dst` (may be empty). It may be
// changed in place (SRTP).
void pc_machine_datagram(PEER_CONNECTION* pc, uint8_t* data, int len, const TRANSPORT_ADDR* from,
                         const TRANSPORT_ADDR* dst, uint64_t now_ms);
// The work that is due at now_ms (check retransmissions and time-outs,
// DTLS retransmissions, consent, server queries).
void pc_machine_timer(PEER_CONNECTION* pc, uint64_t now_ms);
// Local candidates found since the last call go to the trickle sink.
void pc_machine_trickle(PEER_CONNECTION* pc);
// When work is due next (NET_TIMER_NEVER: nothing timed).
uint64_t pc_machine_due(PEER_CONNECTION* pc, uint64_t now_ms);

// The inbox (under inbox_mutex): what other threads handed over since the
// last take. The answer is the caller's to free (free()).
struct PC_INBOX_TAKE {
  char* answer;
  int count;
  char lines[PC_TRICKLE_SLOTS][PC_CANDIDATE_TEXT];
  int destroy;
};
void pc_take_inbox(PEER_CONNECTION* pc, PC_INBOX_TAKE* out);
// Applies an inbox take (answer first, then trickled lines; trickled lines
// before the answer wait for it).
void pc_apply_inbox(PEER_CONNECTION* pc, PC_INBOX_TAKE* take, uint64_t now_ms);

// The network thread (net_loop.cpp): takes a new peer connection, is told
// of inbox work, is asked to free one. pc_net_adopt is false without a
// network thread; pc_net_poke returns false when there is none (nothing to
// tell then).
bool pc_net_adopt(PEER_CONNECTION* pc);
bool pc_net_poke(PEER_CONNECTION* pc);
// pc_destroy's poke: the network thread frees the record once it is taken.
bool pc_net_poke_destroy(PEER_CONNECTION* pc);

// The browser's feedback of one compound (peer_connection_feedback.cpp);
// now_us on the monotonic clock the history is kept on (sys_os_get_us).
void pc_handle_feedback(PEER_CONNECTION* pc, const RTCP_FEEDBACK* fb, uint64_t now_us);
// Resends video packet seq from the history unless it went less than
// gap_us ago (counted as retransmitted or missed).
RtpHistoryTake pc_resend(PEER_CONNECTION* pc, uint16_t seq, uint64_t now_us, uint64_t gap_us);
// Least time between two resends of one packet: the round trip.
uint32_t pc_resend_gap_ms(const PEER_CONNECTION* pc);

// Answering (peer_connection_answer.cpp): the copies of the offer that
// pc_create takes (-1 when memory is short) and frees, and the machine's
// start in answer mode: the answer goes out once every candidate is known.
int pc_answer_take(PEER_CONNECTION* pc);
void pc_answer_free(PEER_CONNECTION* pc);
void pc_answer_start(PEER_CONNECTION* pc, uint64_t now_ms);
void pc_answer_when_gathered(PEER_CONNECTION* pc, uint64_t now_ms);
// The remote description is in: checking begins, with the datagrams held
// until then.
void pc_machine_remote_applied(PEER_CONNECTION* pc, uint64_t now_ms);

// Sends what the DTLS context has waiting to the pair in use.
void pc_flush_dtls(PEER_CONNECTION* pc);
