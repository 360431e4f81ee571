// ICE agent of one peer connection: gathering (server-reflexive, relayed,
// host), the ICE attribute text of the offer, the remote credentials and
// candidates of the answer, pairing, connectivity checks as controlling
// agent with aggressive nomination, answering the browser's Binding requests
// (learning peer-reflexive candidates from them) and consent. UDP only, IPv4
// (and IPv6 when enabled), one component (RTP/RTCP multiplexed).
//
// Driven by the peer connection's thread only; ice_send may also be called
// by the media threads once the connection is completed.
#pragma once
#include <cstdint>

#include "signaling/ice_server.h"
#include "webrtc/stun_msg.h"
#include "webrtc/udp_sock.h"

enum {
  ICE_MAX_CANDIDATES = 10,  // remote candidates
  ICE_MAX_LOCAL_CANDIDATES = 16,
  ICE_MAX_ANNOUNCED = 4,    // announced addresses (1:1 NAT, container, cloud VM)
  ICE_MAX_HOST_ADDRS = 8,   // local addresses offered as host candidates
  ICE_MAX_PAIRS = 100,
  ICE_MAX_SERVERS = 5,
  ICE_TEXT_SIZE = 1500,     // size of the ICE attribute text buffer
  ICE_CRED_SIZE = 257,      // ufrag / pwd fields
  ICE_DATAGRAM_SIZE = 1500,
  ICE_EARLY_SLOTS = 4,      // datagrams kept when they arrive during checks
};

// Candidate types.
enum {
  ICE_CAND_HOST = 0,
  ICE_CAND_SRFLX = 1,
  ICE_CAND_PRFLX = 2,  // remote only: learnt from the browser's Binding requests
  ICE_CAND_RELAY = 3,
};

// Pair states.
enum class IcePairState : uint32_t {
  New = 0,
  ToSend = 1,
  Sent = 2,
  Succeeded = 3,
  Failed = 4,
};

// Result of ice_check_step.
enum class IceCheckResult : int {
  Failed = -1,    // no pair at all, or every pair failed
  Running = 0,    // keep calling
  Connected = 1,  // the current pair succeeded and is nominated
};

constexpr int ICE_PAIR_TIMEOUT_SEC = 30;  // a pair without answer is abandoned
constexpr int ICE_CONSENT_TIMEOUT_SEC = 10;
constexpr uint32_t ICE_CHECK_RESEND_MS = 1000;  // retransmission of a check
constexpr uint32_t ICE_NO_PAIR_WAIT_MS = 5000;  // checking without any pair yet
// All ".local" lookups of one answer together end within this time.
constexpr int ICE_MDNS_BUDGET_MS = 2000;
// Random bits of the local credentials (RFC 8445: at least 24 and 128).
constexpr int ICE_UFRAG_CHARS = 8;   // 48 bits
constexpr int ICE_PWD_CHARS = 24;    // 144 bits

// ICE server entries come from signaling/ice_server.h (ICE_SERVER): URL,
// user name and credential of up to ICE_SERVER_TEXT_MAX characters each,
// passed whole to the TURN server.

struct ICE_CANDIDATE {
  int32_t foundation;   // local: position counting from 1; remote: as received
  int32_t component;    // 1
  uint32_t priority;
  char transport[32];   // "UDP" locally; the received text for remote ones
  int32_t type;         // ICE_CAND_*
  TRANSPORT_ADDR addr;
  TRANSPORT_ADDR related_addr;  // raddr/rport; zero for local candidates
  // Local: the address datagrams of its pairs leave from and arrive at
  // (the host address an announced candidate maps to; empty: the kernel's
  // choice, any address). Port unused.
  TRANSPORT_ADDR base;
};

struct ICE_PAIR {
  IcePairState state;
  ICE_CANDIDATE local;
  ICE_CANDIDATE remote;
  int64_t check_start;  // monotonic seconds (sys_os_get_uptime) when first taken
  uint64_t priority;    // local priority + remote priority
  bool peer_checked;    // the browser's own check on it (with our password) was answered
};

struct ICE_AGENT {
  char remote_ufrag[ICE_CRED_SIZE];
  char remote_pwd[ICE_CRED_SIZE];
  char local_ufrag[ICE_CRED_SIZE];
  char local_pwd[ICE_CRED_SIZE];
  int32_t local_count;
  int32_t remote_count;
  ICE_CANDIDATE local[ICE_MAX_LOCAL_CANDIDATES];
  ICE_CANDIDATE remote[ICE_MAX_CANDIDATES];
  UDP_SOCKET sock;               // select time-out 1 s once a pair is checked
  uint32_t last_consent_time;    // uptime seconds of the last answered request
  uint32_t server_configured;    // an ICE server URL was processed
  int32_t pair_count;
  ICE_PAIR pairs[ICE_MAX_PAIRS];  // in pairing order
  ICE_PAIR nominated_pair;        // copy of the pair that succeeded
  uint32_t nominated;             // nominated_pair is valid
  ICE_PAIR* current_pair;         // pair being checked or in use (into pairs)
  // A pair the browser checked and then sent DTLS or media on while our
  // checks were elsewhere: the next check step takes it (into pairs).
  ICE_PAIR* adopted_pair;
  // A pair the browser has just checked that we have not: our next check
  // goes there (a triggered check), so that both ends settle on the pair
  // the browser found first (into pairs).
  ICE_PAIR* triggered_pair;
  // Set by the owner during the DTLS handshake and once it is done: data on
  // another pair the browser checked moves the nomination there
  // (pair_switched tells the owner). The pair in use follows the browser's
  // choice: it may say hello on a pair it checked and move to our
  // nomination later, or the other way round.
  bool follow_peer;
  // The peer offered (velocast answers): checks go as the controlled agent,
  // and the peer nominates.
  bool controlled;
  bool pair_switched;
  uint8_t request_tid[STUN_TID_SIZE];  // of the last Binding request answered
  // Optional: blocking server queries give up once *run_flag (atomic) is
  // 0. Set by the owner after each reset.
  const int* run_flag;

  // Port server queries are sent from (0: a fresh one per query).
  uint16_t query_port;
  // Checking without a pair since (sys_os_get_ms), 0 before.
  uint32_t no_pair_since_ms;
  // Check in flight on the current pair.
  uint8_t check_tid[STUN_TID_SIZE];
  uint32_t check_sent_ms;
  // Sender of the last datagram ice_recv returned or handled.
  TRANSPORT_ADDR last_from;
  // Non-STUN datagrams from the current remote that arrived while checking
  // (the browser's first DTLS flight); ice_recv hands them out first.
  int32_t early_count;
  int32_t early_head;
  int32_t early_len[ICE_EARLY_SLOTS];
  uint8_t early[ICE_EARLY_SLOTS][ICE_DATAGRAM_SIZE];
};

// Process-wide choices of the host candidates; set once before any agent
// gathers (the defaults: IPv4 only, nothing announced).
struct ICE_OPTIONS {
  int ipv6;  // 1: IPv6 host candidates and remote candidates too
  int announced_count;
  TRANSPORT_ADDR announced[ICE_MAX_ANNOUNCED];  // port unused
};
void ice_set_options(const ICE_OPTIONS* options);
const ICE_OPTIONS* ice_get_options();

// Closes the agent's socket and zeroes the record (before each new offer).
void ice_agent_reset(ICE_AGENT* agent);
// Closes the agent's socket.
void ice_agent_close(ICE_AGENT* agent);

// Queries every non-empty server entry (count entries), adds host
// candidates, generates the local credentials (ICE_UFRAG_CHARS and
// ICE_PWD_CHARS ice-chars from getrandom) and writes the ICE attribute
// text into text (text_size bytes, normally ICE_TEXT_SIZE):
//   "a=ice-ufrag:%s\r\na=ice-pwd:%s\r\n" then one
//   "a=candidate:... typ ...\n" line per local candidate (LF only).
// Returns the text length. Blocks for the server queries (5 s time-outs).
int ice_gather(ICE_AGENT* agent, const ICE_SERVER* servers, int count, char* text, int text_size);
// Trickle gathering, first step: local credentials, on one random port a
// host candidate for each announced address and each usable local address
// (ice_host_addresses), and the ICE attribute text of that (as ice_gather)
// for an offer that goes out at once.
int ice_gather_host(ICE_AGENT* agent, char* text, int text_size);
// Second step: queries every non-empty server entry from the host
// candidate's port, one after the other (blocking as ice_gather), adds what
// they give and hands each new candidate's line ("candidate:...", without
// "a=" and line end) to on_candidate.
typedef void (*ice_candidate_fn)(const char* line, void* user);
void ice_gather_servers(ICE_AGENT* agent, const ICE_SERVER* servers, int count, ice_candidate_fn on_candidate,
                        void* user);
// Opens the socket of the first host candidate's port once gathering is
// over, so that the browser's first checks wait in it instead of being
// refused; the checks of pairs on that port use it. 0, or -1.
int ice_open_host_socket(ICE_AGENT* agent);
// "candidate:..." line of a local candidate; its length, or -1 when cut.
int ice_candidate_line(const ICE_CANDIDATE* c, char* out, int out_size);
// Writes the ICE attribute text of the current local state (as ice_gather).
int ice_write_text(const ICE_AGENT* agent, char* text, int text_size);

// Reads "a=ice-ufrag:", "a=ice-pwd:" and "a=candidate:" lines of an SDP
// answer (CR LF or LF lines), replacing any earlier remote state, and forms
// the pairs (local outer, remote inner). Every candidate line counts against
// the cap of ICE_MAX_CANDIDATES, taken or not; later ones are ignored.
// Names are looked up only within ICE_MDNS_BUDGET_MS for the whole answer
// (".local" by mDNS, others by the system resolver); a name left when the
// time is spent is skipped. Returns the pair count.
int ice_set_remote_description(ICE_AGENT* agent, const char* sdp);
// Adds one trickled remote candidate ("candidate:..." or "a=candidate:...",
// as a browser's onicecandidate gives it) after the answer, and pairs it
// with every local candidate. The pairs after those already formed. Names
// are looked up within ICE_MDNS_BUDGET_MS. Returns the pairs added, 0 for a
// duplicate or a full list, -1 for a line that is not a usable candidate.
int ice_add_remote_candidate(ICE_AGENT* agent, const char* line);
// Parses one candidate; line points after "a=candidate:", end at the end of
// the line (exclusive). 0 accepted, -1 rejected.
int ice_candidate_from_description(ICE_CANDIDATE* cand, const char* line, const char* end);

// One step of the pair walk and of the check on the current pair; waits up
// to 1 s on the socket. Connected when the current pair has succeeded
// (agent->nominated_pair holds it; the consent clock starts), Failed when
// every pair failed, or when no pair came within ICE_NO_PAIR_WAIT_MS of the
// first step (trickled candidates may follow an answer without any). The socket of the nominated pair stays
// open for DTLS, SRTP and SRTCP.
IceCheckResult ice_check_step(ICE_AGENT* agent);

// Receives one datagram (waiting up to the socket time-out). STUN messages
// are handled here and give 0: a valid Binding request is answered to its
// source address (which the response carries in (XOR-)MAPPED-ADDRESS) and
// refreshes consent when it comes from the current pair's remote candidate
// (or before any pair is taken); check responses are applied.
// non-STUN datagrams from the current pair's remote candidate (DTLS, SRTP,
// SRTCP) are copied into buf and their length returned. 0 when nothing.
int ice_recv(ICE_AGENT* agent, uint8_t* buf, int size);
// Sends a datagram to the current pair's remote candidate. Bytes sent, 0 on
// a send time-out, -1 on error or without a current pair.
int ice_send(ICE_AGENT* agent, const uint8_t* data, int len);
// Sends count datagrams to the current pair's remote candidate at once.
// Datagrams sent, 0 on a send time-out, -1 on error or without a pair.
int ice_send_many(ICE_AGENT* agent, const uint8_t* const* data, const int* lens, int count);
// Remote transport address of the current pair, or null.
const TRANSPORT_ADDR* ice_remote_addr(const ICE_AGENT* agent);

// 1 (and "binding request timeout" logged) when more than 10 s passed since
// the browser's last answered Binding request; 0 otherwise.
int ice_consent_expired(ICE_AGENT* agent);

// Text of a candidate type ("host", "srflx", "relay").
const char* ice_candidate_type_name(int type);
