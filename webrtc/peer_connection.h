// Velocast's WebRTC endpoint towards one browser: one record with its ICE
// agent, DTLS-SRTP, SCTP association and offer text. One network thread
// (pc_net_start) drives every peer connection through offer, ICE checks,
// DTLS handshake and reception: it receives their datagrams (each on a port
// of its own, or all on one shared port) and runs their state machines on
// its timers. Name lookups of candidates and servers run on a small worker.
//
// The callbacks run on the network thread (pc_create's report of new on
// the caller's): they must be quick and must not wait for a lock that a
// caller of pc_destroy holds. The media send through it (rtp_sender.h)
// from one other thread, under its SRTP mutex.
#pragma once
#include <cstdint>

#include "webrtc/dtls_srtp.h"
#include "webrtc/ice_agent.h"
#include "webrtc/net_timer.h"
#include "webrtc/rtp_history.h"
#include "webrtc/rtp_rtx.h"
#include "webrtc/sctp_assoc.h"
#include "webrtc/sdp_answer.h"
#include "webrtc/sdp_answer_write.h"
#include "webrtc/sdp_offer.h"

// Peer connection states (numbers as reported to the state callback).
// Closed: the browser left (DTLS close_notify or RTCP BYE from it).
enum class PcState : int {
  Closed = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Failed = 5,
  Disconnected = 6,
};

enum {
  PC_MAX_ICE_SERVERS = ICE_MAX_SERVERS,  // 5
  PC_RECV_BUFFER = 1500,
  PC_TEXT_BUFFER = 1500,                  // ICE text, later DTLS application data
  PC_OFFER_SIZE = SDP_OFFER_SIZE,         // 10240
  PC_TRICKLE_SLOTS = ICE_MAX_CANDIDATES,  // trickled candidates taken per session
  PC_CANDIDATE_TEXT = 256,                // longest trickled candidate line
};

constexpr int PC_CONSENT_TIMEOUT_SEC = ICE_CONSENT_TIMEOUT_SEC;  // 10

// The network thread. Started once before any peer connection is made and
// stopped after the last is destroyed.
struct PC_NET_OPTIONS {
  // 0: each peer connection takes a port of its own (30000 to 59999);
  // else every one shares this port, their datagrams told apart by the
  // STUN USERNAME, transaction IDs and the remote addresses they heard from.
  uint16_t udp_port;
  int max_peers;  // peer connections at once (the shared port's table); 0: 256
};
// 0, or -1 when the thread, its worker or the shared port could not be
// made ("Failed to bind udpsocket" when the port is taken). Logged.
int pc_net_start(const PC_NET_OPTIONS* options);
// Ends the network thread; peer connections still there are freed without
// callbacks.
void pc_net_stop();
struct PC_NET_STATS {
  uint64_t unmatched_datagrams;  // on the shared port, of no peer connection: dropped
  uint64_t wakeups;              // times the network thread woke
  int peers;                     // peer connections it drives
  uint16_t udp_port;             // the shared port, 0 without one
};
void pc_net_get_stats(PC_NET_STATS* stats);

// Which end of the SDP exchange we are. An answerer (a remote offer taken,
// an answer written, DTLS passive as now) is to come.
enum class PcSdpRole : int {
  Offer = 0,  // we write the offer; the browser answers
};

// (offer text, user data): called once, on the network thread.
typedef void (*pc_local_description_fn)(const char* sdp, void* user_data);
// (new state, user data): called on every change of state, in order and
// once per state. No callback of a peer connection runs once pc_destroy
// has returned.
typedef void (*pc_state_fn)(PcState state, void* user_data);
// (packet after SRTP, length, user data): incoming RTP of a remote SSRC.
// The packet may be modified by the callee; it is valid during the call.
typedef void (*pc_rtp_fn)(uint8_t* packet, int len, void* user_data);

// (compound after SRTCP, length, user data): the peer's RTCP, when it was
// asked for (a publisher's sender reports).
typedef void (*pc_rtcp_fn)(const uint8_t* packet, int len, void* user_data);

// What the browser's RTCP feedback asks of the video source.
enum class PcFeedback : int {
  KeyFrame = 1,  // a PLI, or a FIR with a new request number: the next picture should be a key picture
  Estimate = 2,  // REMB: the browser's estimate of the bit rate it can take (value, bit/s)
};
// (what, value, user data): on the network thread, only with rtcp_feedback
// on; for Estimate only when the answer kept goog-remb.
typedef void (*pc_feedback_fn)(PcFeedback what, uint64_t value, void* user_data);

// Resends of one packet are at least a round trip apart; until a receiver
// report told the round trip, this long; never less than the floor.
constexpr uint32_t PC_RESEND_GAP_DEFAULT_MS = 100;
constexpr uint32_t PC_RESEND_GAP_MIN_MS = 5;

// (candidate line "candidate:...", user data): a local candidate found after
// the offer went out (server-reflexive, relayed), on the network thread,
// after the offer callback.
typedef void (*pc_candidate_fn)(const char* candidate, void* user_data);
// Where every peer connection's later candidates go (null: nowhere; they are
// still used for the checks). Set once before peer connections are made.
void pc_set_trickle_sink(pc_candidate_fn fn);

// Configuration copied by pc_create.
struct PC_CONFIG {
  PcSdpRole sdp_role;                          // Offer (the only one so far)
  ICE_SERVER ice_servers[PC_MAX_ICE_SERVERS];  // url "" = unused entry
  int ice_server_count;                          // entries used (0..5)

  int audio_codec;         // SDP_AUDIO_* (1 PCMA, 2 PCMU, 6 Opus, 0 none)
  int audio_payload_type;  // 8, 0 or 111
  uint32_t audio_ssrc;
  int audio_sample_rate;
  int audio_channels;
  int video_codec;         // SDP_VIDEO_H264 or SDP_VIDEO_NONE
  int video_payload_type;  // 96
  uint32_t video_ssrc;
  int data_channel;        // 1: offer an SCTP data channel
  int rtcp_feedback;           // 1: offer NACK, PLI, FIR, REMB and retransmission, and act on them
  int video_rtx_payload_type;  // with rtcp_feedback (97)
  uint32_t video_rtx_ssrc;
  RTP_HISTORY* video_history;  // what the video stream sent (resends); may be null
  pc_feedback_fn on_feedback;  // may be null

  pc_rtp_fn audio_recv;    // may be null
  pc_rtp_fn video_recv;    // may be null
  pc_rtp_fn other_recv;    // RTP of any other SSRC (a publisher's retransmissions); may be null
  pc_rtcp_fn rtcp_recv;    // may be null

  // Answering a client's offer (WHEP, WHIP) instead of offering: the offer
  // as read and as received (pc_create copies both), the sections and codecs
  // chosen, and whether velocast sends or receives. The payload types above
  // must be the chosen ones. ICE runs as the controlled agent; all
  // candidates are gathered before the answer goes out.
  const SDP_OFFER* remote_offer;  // null: velocast offers
  const char* remote_offer_text;
  SDP_ANSWER_CHOICE answer_choice;
  int answer_role;  // SDP_ANSWER_ROLE_*
  // 1: pc_destroy tells the peer with a DTLS close_notify (a client without
  // signaling learns at once that the session ended).
  int close_at_destroy;
  sctp_message_fn sctp_message;  // data channel text messages; may be null
  sctp_open_fn sctp_open;        // data channel association up; may be null
  void* user_data;               // handed to every callback (the session)
};

// Statistics for a status display; pc_get_stats fills it.
struct PC_STATS {
  uint64_t packets_received;  // SRTP, SRTCP and DTLS datagrams from the browser that passed authentication
  uint64_t bytes_received;    // their bytes as received
  int rtt_ms;                 // -1 unknown; from the browser's receiver reports
  uint32_t packets_lost;      // from the browser's receiver reports (video + audio)
  uint16_t srtp_profile;      // negotiated DTLS-SRTP profile (SRTP_PROFILE_*), 0 before the handshake
  uint64_t nacks_received;         // generic NACK messages
  uint64_t packets_retransmitted;  // packets resent for them
  uint64_t retransmit_misses;      // asked for but no longer (or never) in the history
  uint64_t plis_received;          // PLIs about our video
  uint64_t firs_received;          // FIR entries about our video
  int64_t remb_bps;                // the last REMB estimate about our video, -1 when none came
  uint64_t send_errors;            // datagrams the socket refused (dropped, the session goes on)
};

// Feedback figures of a peer connection; written by the network thread
// (atomic access).
struct PC_FEEDBACK_COUNTERS {
  uint64_t nacks;
  uint64_t retransmitted;
  uint64_t misses;
  uint64_t plis;
  uint64_t firs;
  int64_t remb_bps;
};

enum { PC_RESEND_BUFFER = RTP_HISTORY_PACKET + RTP_RTX_OSN_SIZE + SRTP_TRAILER_ROOM };

// Datagrams that came before the answer (the browser's first checks and
// hello): handled once it is applied.
enum { PC_PRE_ANSWER_SLOTS = 8 };
struct PC_HELD_DATAGRAM {
  TRANSPORT_ADDR from;
  TRANSPORT_ADDR dst;
  int len;
  uint8_t data[ICE_DATAGRAM_SIZE];
};

struct PEER_CONNECTION {
  PC_CONFIG config;
  int state;  // PcState; read with pc_get_state from other threads
  ICE_AGENT agent;
  DTLS_SRTP dtls;
  SCTP_ASSOC sctp;
  char offer[PC_OFFER_SIZE];
  int offer_len;
  pc_local_description_fn on_local_description;
  pc_state_fn on_state;
  void* mutex;  // guards the outbound SRTP session (the media, resends)

  uint8_t text_buffer[PC_TEXT_BUFFER];  // ICE text, later DTLS application data
  volatile int offer_made;
  volatile int answer_set;
  uint32_t remote_audio_ssrc;  // from the answer; atomic access
  uint32_t remote_video_ssrc;

  // What other threads hand the network thread, under inbox_mutex: the
  // answer, trickled remote candidates (applied once the answer is), and
  // the end.
  void* inbox_mutex;
  char* inbox_answer;  // heap copy, taken by the network thread
  int trickle_queued;  // lines waiting
  int trickle_taken;   // lines taken in all (at most PC_TRICKLE_SLOTS)
  char trickle[PC_TRICKLE_SLOTS][PC_CANDIDATE_TEXT];
  int destroy_requested;

  // The network thread's own.
  uint64_t id;              // names the peer connection to the lookup worker
  int started;              // the offer step ran
  int answer_applied;
  int answer_pending;       // answering: the answer waits for the ICE servers' candidates
  int trickled_local;       // local candidates handed to the trickle sink
  int held_count;           // datagrams before the answer
  PC_HELD_DATAGRAM held[PC_PRE_ANSWER_SLOTS];
  NET_TIMER timer;          // the network thread's, at the next work due
  PEER_CONNECTION* net_next;      // the network thread's list
  int listed;                     // in that list
  PEER_CONNECTION* pending_next;  // peer connections with inbox work (the network thread's lock)
  PEER_CONNECTION* taken_next;    // the same list once taken off it (the network thread's own)
  int pending;
  int destroy_poked;  // pc_destroy's own poke came (the network thread's lock)

  // Answering (peer_connection_answer.cpp): copies of the offer.
  SDP_OFFER* offer_copy;
  char* offer_text_copy;

  // Internal.
  void* state_mutex;  // keeps state reports in order across threads
  void* gate_mutex;   // held while the network thread works on it (and calls back); pc_destroy waits for it
  int running;        // atomic: 0 once pc_destroy began
  volatile int media_ready;  // outbound SRTP session usable by the media
  uint32_t dtls_failures;  // failed handshakes; atomic access, other threads read it
  uint64_t created_us;    // sys_os_get_us at pc_create
  uint64_t completed_us;  // when completed was entered (0 before)
  uint64_t handshake_start_us;  // sys_os_get_us when the handshake began
  uint64_t handshake_us;  // duration of the successful DTLS handshake; atomic access

  // Statistics: written by the network thread, read by pc_get_stats
  // (atomic access).
  uint64_t rx_packets;
  uint64_t rx_bytes;
  int rtt_ms;               // -1 unknown
  uint32_t lost_video;      // cumulative loss the browser reports per SSRC of ours
  uint32_t lost_audio;

  // RTCP feedback (peer_connection_feedback.cpp), the network thread's own.
  uint32_t video_feedback;   // SDP_FB_* the answer kept, with rtcp_feedback on
  int rtx_payload_type;      // retransmission type of the answer; 0: plain resends
  uint16_t rtx_seq;          // next sequence number of the retransmission stream
  int last_fir_seq;          // request number of the last FIR acted on; -1 none
  PC_FEEDBACK_COUNTERS fb;
  uint8_t history_copy[PC_RESEND_BUFFER];
  uint8_t resend_buffer[PC_RESEND_BUFFER];
};

// Allocates the zeroed record, copies the configuration, creates the DTLS
// context (key and certificate), the mutexes and callbacks, reports new and
// hands the peer connection to the network thread, which makes the offer.
// Null on failure (nothing left behind), also without a network thread.
PEER_CONNECTION* pc_create(const PC_CONFIG* config, pc_local_description_fn on_local_description,
                           pc_state_fn on_state);
// With config.remote_offer the network thread answers instead: the local
// description callback gets the answer, and the remote side (SSRCs of the
// chosen sections, fingerprint, ICE credentials and candidates) is taken
// from the offer; pc_set_remote_description is not used then.
//
// Takes the browser's answer: the remote SSRCs at once, the rest (the
// fingerprint, ICE credentials, candidates and pairs; checking reported)
// on the network thread. Only the first answer after the offer is taken: 0
// when taken, -1 otherwise (too early, repeated, null). Does not block:
// names among the candidates are looked up by the worker meanwhile. Must
// not overlap pc_destroy.
int pc_set_remote_description(PEER_CONNECTION* pc, const char* answer);
// Queues a candidate the browser trickled ("candidate:..."); safe from any
// thread, does not block. It is applied once the answer has been (an answer
// without candidates waits ICE_NO_PAIR_WAIT_MS for them). 0 when queued, -1
// for an empty or overlong line or once PC_TRICKLE_SLOTS were taken.
int pc_add_remote_candidate(PEER_CONNECTION* pc, const char* candidate);
// Ends the peer connection: no callback of it runs once this returns (one
// under way is waited for; from within a callback of its own it returns at
// once). The network thread then closes its socket and frees DTLS-SRTP and
// the record. Null is allowed. The media must have stopped sending through
// it.
void pc_destroy(PEER_CONNECTION* pc);

PcState pc_get_state(const PEER_CONNECTION* pc);
// "closed", "new", "checking", "connected", "completed", "failed",
// "disconnected", or "unknown".
const char* pc_state_name(PcState state);
// Counters for a status display; safe from any thread. Zeroes and rtt_ms
// -1 for a null pc.
void pc_get_stats(const PEER_CONNECTION* pc, PC_STATS* stats);
// Remote SSRCs of the answer (0 when it named none); safe from any thread.
void pc_get_remote_ssrcs(const PEER_CONNECTION* pc, uint32_t* audio, uint32_t* video);
// The offer text once made (null before).
const char* pc_local_description(const PEER_CONNECTION* pc);
// 1 while the outbound SRTP session exists (media can be sent).
int pc_can_send(const PEER_CONNECTION* pc);

// Protects (outbound SRTP, under the mutex) an RTP packet or an RTCP
// compound packet in place and sends it to the selected remote candidate.
// For one thread besides the network thread (the media); nothing else is
// locked on the way and the socket is never waited for.
// len: packet length; room: buffer size (at least len + SRTP_TRAILER_ROOM).
// Bytes sent, 0 when the socket was not writable in time or refused the
// datagram (counted in send_errors), -1 on failure or without SRTP keys.
int pc_send_rtp(PEER_CONNECTION* pc, uint8_t* packet, int len, int room);
int pc_send_rtcp(PEER_CONNECTION* pc, uint8_t* packet, int len, int room);
// Protects count RTP packets in place (lens[i] becomes the protected
// length; each buffer holds room bytes) and sends them in one go.
// Packets handled (sent, or refused and counted), 0 when the socket was not
// writable in time, -1 on failure.
int pc_send_rtp_many(PEER_CONNECTION* pc, uint8_t* const* packets, int* lens, int count, int room);

// What a received datagram is (receive step of the completed state).
enum {
  PC_DGRAM_DROP = 0,     // too short to be anything
  PC_DGRAM_RTCP = 1,
  PC_DGRAM_DTLS = 2,
  PC_DGRAM_UNKNOWN = 3,  // "Unknown data"
  PC_DGRAM_RTP = 4,
};
int pc_classify_datagram(const uint8_t* data, int len);
