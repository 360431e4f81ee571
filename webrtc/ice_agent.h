// ICE agent of one peer connection: gathering (host candidates at once,
// server-reflexive and relayed ones from STUN/TURN queries that run as
// transactions), the ICE attribute text of the offer, the remote
// credentials and candidates of the answer and of trickled lines, pairing,
// connectivity checks as controlling agent with aggressive nomination,
// answering the browser's Binding requests (learning peer-reflexive
// candidates from them) and consent. UDP only, IPv4 (and IPv6 when
// enabled), one component (RTP/RTCP multiplexed).
//
// A state machine without a thread of its own: its owner hands it every
// datagram (ice_on_datagram) and calls ice_tick when ice_next_due says, all
// on one thread (the network thread). Times are milliseconds of the owner's
// clock. ice_send and ice_send_many may also be called by one other thread
// (the media) once a pair is chosen. Names in candidates and server URLs
// are not looked up here: the agent lists them (ice_take_lookup) and the
// owner hands back what a lookup found (ice_name_resolved,
// ice_server_resolved).
#pragma once
#include <cstdint>

#include "signaling/ice_server.h"
#include "webrtc/stun_msg.h"
#include "webrtc/udp_sock.h"

class NetDemux;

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
  ICE_NAME_SIZE = 64,       // longest candidate address text
  ICE_HOST_PORT_MIN = 30000,  // a peer connection's own port is one of these
  ICE_HOST_PORT_MAX = 59999,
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

// Result of ice_tick.
enum class IceCheckResult : int {
  Failed = -1,    // no pair at all, or every pair failed
  Running = 0,    // keep going
  Connected = 1,  // the current pair succeeded and is nominated
};

// What ice_on_datagram made of a datagram.
enum class IceRx : int {
  Drop = 0,     // not for anyone (a stranger's data, STUN that failed validation)
  Handled = 1,  // STUN, handled here
  Data = 2,     // DTLS, SRTP or SRTCP from the pair in use: the owner's
  Kept = 3,     // data that came during the checks: kept for ice_take_early
};

constexpr int ICE_PAIR_TIMEOUT_MS = 30000;  // a pair without answer is abandoned
constexpr int ICE_CONSENT_TIMEOUT_SEC = 10;
constexpr uint64_t ICE_CONSENT_TIMEOUT_MS = uint64_t(ICE_CONSENT_TIMEOUT_SEC) * 1000;
constexpr uint32_t ICE_CHECK_RESEND_MS = 1000;  // retransmission of a check
constexpr uint32_t ICE_NO_PAIR_WAIT_MS = 5000;  // checking without any pair yet
constexpr uint32_t ICE_QUERY_TIMEOUT_MS = 5000;  // a STUN/TURN server's answer
// All name lookups of one answer (or of one trickled line) end within this
// time.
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
  uint64_t check_start_ms;  // when first taken
  uint64_t priority;        // local priority + remote priority
  bool peer_checked;        // the browser's own check on it (with our password) was answered
};

// One STUN or TURN server of the gathering, asked from the agent's port.
enum class IceQueryState : uint8_t {
  Idle = 0,
  NeedName,  // the server's host name waits for a lookup
  Sent,      // the request is out
  Done,
};
struct ICE_QUERY {
  IceQueryState state;
  bool turn;        // Allocate (relayed) instead of Binding (server-reflexive)
  bool challenged;  // TURN: the request with credentials is out
  bool asked;       // NeedName: handed to a lookup
  char host[ICE_NAME_SIZE];
  TRANSPORT_ADDR server;
  const ICE_SERVER* entry;  // the owner's, kept while the query runs
  uint8_t tid[STUN_TID_SIZE];
  uint64_t deadline_ms;
};

// A remote candidate whose address is a name (".local" or a host name):
// it joins once the lookup answered.
struct ICE_NAME_WAIT {
  ICE_CANDIDATE cand;  // all but the address
  char name[ICE_NAME_SIZE];
  uint64_t deadline_ms;
  bool asked;  // handed to a lookup (the first wait of each name)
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
  // The agent's own socket (a port of its own), or none when it sends and
  // receives on the shared port; io is the one in use.
  UDP_SOCKET sock;
  UDP_SOCKET* io;
  // The shared port's table, which learns from the agent whose datagrams
  // are ours (null on an own socket); owner is what the table names.
  NetDemux* demux;
  void* demux_owner;
  uint64_t send_errors;          // datagrams of this agent the kernel refused; atomic access
  uint64_t last_consent_ms;      // the last answered request on the pair in use
  uint32_t server_configured;    // an ICE server URL was processed
  int32_t pair_count;
  ICE_PAIR pairs[ICE_MAX_PAIRS];  // in pairing order
  ICE_PAIR nominated_pair;        // copy of the pair that succeeded
  uint32_t nominated;             // nominated_pair is valid
  // Pair being checked or in use (into pairs). Atomic access: the media
  // send to its remote candidate.
  ICE_PAIR* current_pair;
  // A pair the browser checked and then sent DTLS or media on while our
  // checks were elsewhere: the next tick takes it (into pairs).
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
  bool answered;  // remote credentials are set: checks may run
  uint8_t request_tid[STUN_TID_SIZE];  // of the last Binding request answered

  // Checking without a pair since, 0 before.
  uint64_t no_pair_since_ms;
  // Check in flight on the current pair.
  uint8_t check_tid[STUN_TID_SIZE];
  uint64_t check_sent_ms;
  // Sender of the last datagram handled.
  TRANSPORT_ADDR last_from;
  // Non-STUN datagrams from the current remote that arrived while checking
  // (the browser's first DTLS flight), for the owner once a pair is chosen.
  int32_t early_count;
  int32_t early_head;
  int32_t early_len[ICE_EARLY_SLOTS];
  uint8_t early[ICE_EARLY_SLOTS][ICE_DATAGRAM_SIZE];

  int32_t query_count;
  ICE_QUERY queries[ICE_MAX_SERVERS];
  int32_t name_count;
  ICE_NAME_WAIT names[ICE_MAX_CANDIDATES];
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

// Closes the agent's own socket and zeroes the record.
void ice_agent_reset(ICE_AGENT* agent);
// Closes the agent's own socket (the shared one stays).
void ice_agent_close(ICE_AGENT* agent);
// Opens the agent's own socket (dual-stack when IPv6 is on) on port, or on
// a free port of [ICE_HOST_PORT_MIN, ICE_HOST_PORT_MAX] when port is 0,
// with no waiting on sends. 0, or -1 ("Failed to bind udpsocket").
int ice_agent_open(ICE_AGENT* agent, uint16_t port);
// Sends and receives on the shared port's socket instead; demux (may be
// null) learns the agent's keys as owner.
void ice_agent_share(ICE_AGENT* agent, UDP_SOCKET* shared, NetDemux* demux, void* owner);
// The port the agent's datagrams use (0 before one is open or shared).
uint16_t ice_agent_port(const ICE_AGENT* agent);

// Gathering, first step: local credentials (ICE_UFRAG_CHARS and
// ICE_PWD_CHARS ice-chars from getrandom), on the agent's port a host
// candidate for each announced address and each usable local address
// (ice_host_addresses), and the ICE attribute text of that into text
// (text_size bytes, normally ICE_TEXT_SIZE):
//   "a=ice-ufrag:%s\r\na=ice-pwd:%s\r\n" then one
//   "a=candidate:... typ ...\n" line per local candidate (LF only).
// Returns the text length.
int ice_gather_host(ICE_AGENT* agent, char* text, int text_size);
// Second step: starts a query for every non-empty server entry (count
// entries; they must stay while the queries run), sent from the agent's
// port. Numeric hosts are asked at once; host names wait for the owner's
// lookup (ice_take_lookup). What the servers give is added as local
// candidates (and paired with the remote ones) as their answers come.
void ice_gather_servers(ICE_AGENT* agent, const ICE_SERVER* servers, int count, uint64_t now_ms);
// True while a query is out or waits for its server's name.
bool ice_gathering(const ICE_AGENT* agent);
// "candidate:..." line of a local candidate; its length, or -1 when cut.
int ice_candidate_line(const ICE_CANDIDATE* c, char* out, int out_size);
// Writes the ICE attribute text of the current local state (as above).
int ice_write_text(const ICE_AGENT* agent, char* text, int text_size);

// Reads "a=ice-ufrag:", "a=ice-pwd:" and "a=candidate:" lines of an SDP
// answer (CR LF or LF lines), replacing any earlier remote state, and forms
// the pairs (local outer, remote inner). Every candidate line counts against
// the cap of ICE_MAX_CANDIDATES, taken or not; later ones are ignored.
// Candidates whose address is a name wait for a lookup (within
// ICE_MDNS_BUDGET_MS). Returns the pair count.
int ice_set_remote_description(ICE_AGENT* agent, const char* sdp, uint64_t now_ms);
// Adds one trickled remote candidate ("candidate:..." or "a=candidate:...",
// as a browser's onicecandidate gives it) after the answer, and pairs it
// with every local candidate. The pairs after those already formed. Returns
// the pairs added, 0 for a duplicate, a full list or a name that waits for
// its lookup, -1 for a line that is not a usable candidate.
int ice_add_remote_candidate(ICE_AGENT* agent, const char* line, uint64_t now_ms);
// Parses one candidate; line points after "a=candidate:", end at the end of
// the line (exclusive). 0 accepted (a numeric address), 1 when the address
// is a name (copied into name when given, for a lookup; the candidate has
// no address yet), -1 rejected.
int ice_candidate_from_description(ICE_CANDIDATE* cand, const char* line, const char* end, char* name = nullptr,
                                   int name_size = 0);

// A name the agent waits for and that nobody was asked about yet (a remote
// candidate's or a server's): copied into name (ICE_NAME_SIZE), with the
// time its answer is still of use. False when there is none.
bool ice_take_lookup(ICE_AGENT* agent, char* name, uint64_t* deadline_ms);
// What a lookup of name found (null: nothing). Remote candidates waiting
// for it join (and are paired); a query waiting for it goes out. Returns
// the pairs added.
int ice_name_resolved(ICE_AGENT* agent, const char* name, const TRANSPORT_ADDR* addr, uint64_t now_ms);
// Blocking lookup for the owner's worker: a ".local" name by mDNS, another
// by the system resolver (not started once deadline_us, sys_os_get_us time,
// has passed). 0 with *out set (port 0), -1 when nothing usable was found.
int ice_lookup_name(const char* name, uint64_t deadline_us, TRANSPORT_ADDR* out);

// One datagram that came from `from` to `dst` (dst: null or empty when
// unknown). STUN is handled here: a valid Binding request is answered to
// its source address (which the response carries in
// (XOR-)MAPPED-ADDRESS) from the address it came to, refreshes consent
// when it comes from the current pair's remote candidate (or before any
// pair is taken) and may teach a peer-reflexive candidate; check and query
// responses are applied. Other data is the owner's when it comes from the
// pair in use (or a pair the browser checked, see follow_peer).
IceRx ice_on_datagram(ICE_AGENT* agent, const uint8_t* data, int len, const TRANSPORT_ADDR* from,
                      const TRANSPORT_ADDR* dst, uint64_t now_ms);
// Takes the next datagram kept during the checks; its length, 0 when none.
int ice_take_early(ICE_AGENT* agent, uint8_t* buf, int size);

// Work that is due: server query time-outs, and once the answer is set the
// pair walk and the check on the current pair (sent, retransmitted after
// ICE_CHECK_RESEND_MS, abandoned after ICE_PAIR_TIMEOUT_MS). Connected when
// the current pair has succeeded (agent->nominated_pair holds it; the
// consent clock starts), Failed when every pair failed, or when no pair
// came within ICE_NO_PAIR_WAIT_MS of the first tick (trickled candidates
// and the browser's checks may follow an answer without any).
IceCheckResult ice_tick(ICE_AGENT* agent, uint64_t now_ms);
// When ice_tick has work next (NET_TIMER_NEVER-like UINT64_MAX: nothing
// timed); checking says whether the pair walk is on.
uint64_t ice_next_due(const ICE_AGENT* agent, bool checking);

// Sends a datagram to the current pair's remote candidate. Bytes sent, 0 on
// a send time-out or a refused datagram (counted in send_errors), -1 on
// error or without a current pair.
int ice_send(ICE_AGENT* agent, const uint8_t* data, int len);
// Sends count datagrams to the current pair's remote candidate at once.
// Datagrams handled, 0 on a send time-out, -1 on error or without a pair.
int ice_send_many(ICE_AGENT* agent, const uint8_t* const* data, const int* lens, int count);
// Remote transport address of the current pair, or null.
const TRANSPORT_ADDR* ice_remote_addr(const ICE_AGENT* agent);

// 1 (and "binding request timeout" logged) when more than 10 s passed since
// the browser's last answered Binding request; 0 otherwise.
int ice_consent_expired(ICE_AGENT* agent, uint64_t now_ms);
// When consent runs out unless a request comes.
uint64_t ice_consent_due(const ICE_AGENT* agent);

// Text of a candidate type ("host", "srflx", "prflx", "relay").
const char* ice_candidate_type_name(int type);
