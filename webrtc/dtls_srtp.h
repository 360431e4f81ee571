// DTLS-SRTP server end of a peer connection (RFC 5763, RFC 5764) over
// OpenSSL: a self-signed P-256 certificate whose fingerprint goes into the
// offer, the DTLS 1.2 server handshake with cookies and use_srtp, the check
// of the browser's certificate against the fingerprint of the answer, the
// key export and the two SRTP sessions.
//
// The handshake is a state machine fed with datagrams and timer expiries:
// dtls_srtp_start, then dtls_srtp_feed for every DTLS datagram from the
// browser and dtls_srtp_handle_timeout once dtls_srtp_timeout_ms has
// passed. What the context sends (handshake flights, alerts, application
// data) waits in it for dtls_srtp_take_datagram; nothing here waits.
//
// Used by one thread (the network thread) apart from the outbound session,
// which the media use under the owner's mutex.
#pragma once
#include <openssl/ssl.h>
#include <srtp2/srtp.h>

#include <cstdint>

#include "webrtc/dtls_cert.h"
#include "webrtc/srtp_session.h"

enum {
  DTLS_SRTP_ROLE_SERVER = 1,
  DTLS_SRTP_APP_BUFFER = 1500,
  DTLS_REMOTE_FINGERPRINT_SIZE = 128,
  DTLS_DATAGRAM_MAX = 4096,       // largest datagram taken from the owner
  DTLS_SRTP_MTU = 1200,           // outgoing datagrams stay below common path MTUs
  DTLS_HELLO_VERIFY_MAX = 8,      // cookie exchanges per handshake
  DTLS_HELLO_WAIT_MS = 30000,     // longest wait for a ClientHello with a valid cookie
  DTLS_RETRANSMIT_MIN_MS = 1000,  // first retransmission time-out, doubled each time
  DTLS_RETRANSMIT_MAX_MS = 60000, // the handshake fails when this one runs out
  DTLS_OUT_SLOTS = 16,            // datagrams waiting to be sent
  DTLS_OUT_BYTES = 16384,
  DTLS_PEER_ID_SIZE = 6,          // IPv4 address and port
  DTLS_COOKIE_PEERS = 4,          // addresses whose cookies are taken
  DTLS_COOKIE_SECRET_SIZE = 32,
  DTLS_PROFILES_TEXT = 128,
};

// SRTP state of the context.
enum class DtlsSrtpState : int {
  None = 0,   // no SRTP keys
  Ready = 2,  // both SRTP sessions exist
};

// Where the handshake is.
enum class DtlsHandshake : int {
  Idle = 0,     // not started (or reset)
  Running = 1,  // waiting for datagrams or a time-out
  Done = 2,     // SRTP sessions made
  Failed = 3,   // DTLS_SRTP::error says why; dtls_srtp_start begins anew
};

// Results (negative) of the handshake calls.
enum {
  DTLS_ERR_BAD_INPUT = -1,  // not initialised, or no peer address
  DTLS_ERR_INTERNAL = -2,   // the library or the SRTP sessions failed
  DTLS_ERR_HANDSHAKE = -3,  // the TLS handshake failed (alert, bad message, no common cipher)
  DTLS_ERR_TIMEOUT = -4,    // no ClientHello in time, or the retransmissions ran out
  DTLS_ERR_PEER_CERT = -5,  // no client certificate, or not the one the answer names
  DTLS_ERR_NO_SRTP = -6,    // no SRTP profile negotiated
};

struct DTLS_SRTP {
  SSL* ssl;  // one per handshake; owns the datagram BIO
  EVP_PKEY* key;
  X509* cert;
  int role;
  DtlsSrtpState srtp_state;
  DtlsHandshake handshake;
  int error;  // DTLS_ERR_* of a failed handshake
  char fingerprint[DTLS_FINGERPRINT_SIZE];
  uint8_t inbound_key[SRTP_MASTER_BYTES];   // client write key + salt
  uint8_t outbound_key[SRTP_MASTER_BYTES];  // server write key + salt
  srtp_t inbound_session;
  srtp_t outbound_session;
  char remote_fingerprint[DTLS_REMOTE_FINGERPRINT_SIZE];

  int initialized;
  uint16_t srtp_profile;  // negotiated protection profile; atomic access
  uint8_t client_id[DTLS_PEER_ID_SIZE];  // the peer's current address: binds new cookies
  int client_id_len;
  // Addresses the peer used in this connection, newest last: a cookie made
  // for any of them is taken (the browser may move to another pair between
  // its two hellos).
  uint8_t cookie_peers[DTLS_COOKIE_PEERS][DTLS_PEER_ID_SIZE];
  int cookie_peer_count;
  uint8_t cookie_secret[DTLS_COOKIE_SECRET_SIZE];
  int hello_verifies;    // HelloVerifyRequests of this handshake
  int hello_verified;    // a ClientHello with a valid cookie came
  uint64_t hello_deadline_us;
  uint32_t retransmit_us;  // the current retransmission time-out
  char profiles[DTLS_PROFILES_TEXT];  // offered instead of the default list when set
  int peer_closed;         // the peer sent close_notify after the handshake

  // The datagram handed in, read once by the TLS layer.
  const uint8_t* in;
  int in_len;
  // Datagrams to send, back to back in out_bytes.
  uint8_t out_bytes[DTLS_OUT_BYTES];
  uint16_t out_len[DTLS_OUT_SLOTS];
  uint16_t out_off[DTLS_OUT_SLOTS];
  int out_head;
  int out_count;
  int out_used;  // bytes of out_bytes in use
  uint32_t out_dropped;
};

// Everything up to a ready-to-handshake server context: key, certificate
// (from the stock when it has one), fingerprint, cookie secret. Returns 0 or
// a DTLS_ERR_* (the context is then freed).
int dtls_srtp_init(DTLS_SRTP* ctx);
// The peer's transport address (IPv4 in network order, port in host order):
// the client transport identifier of the cookie exchange. Required before
// the handshake; may change during it (a new candidate pair).
void dtls_srtp_set_peer_address(DTLS_SRTP* ctx, uint32_t ipv4, uint16_t port);
// The "a=fingerprint:sha-256" value of the answer.
void dtls_srtp_set_remote_fingerprint(DTLS_SRTP* ctx, const char* text);

// The protection profiles the next handshakes offer, in OpenSSL's names
// ("SRTP_AES128_CM_SHA1_80:..."), in place of the default list
// (SRTP_AEAD_AES_128_GCM, SRTP_AES128_CM_SHA1_80, SRTP_AES128_CM_SHA1_32);
// null or "" restores it. For comparisons and tests.
void dtls_srtp_set_profiles(DTLS_SRTP* ctx, const char* profiles);

// Begins a server handshake (dropping the SRTP sessions and any earlier
// attempt). 0, or DTLS_ERR_BAD_INPUT without initialisation or peer address.
int dtls_srtp_start(DTLS_SRTP* ctx);
// One DTLS datagram from the peer during the handshake. 1 when the
// handshake is done and both SRTP sessions exist, 0 while it goes on, a
// DTLS_ERR_* once it failed (an alert for the peer may be waiting).
// Datagrams the peer cannot have sent yet (records under keys before the
// cookie exchange, application data) are dropped.
int dtls_srtp_feed(DTLS_SRTP* ctx, const uint8_t* datagram, int len);
// Milliseconds until dtls_srtp_handle_timeout is due (0: now), -1 when the
// handshake is not running.
int dtls_srtp_timeout_ms(DTLS_SRTP* ctx);
// Retransmits the last flight when its time-out ran out; fails the handshake
// when the last time-out or the wait for a ClientHello ran out. Results as
// dtls_srtp_feed.
int dtls_srtp_handle_timeout(DTLS_SRTP* ctx);
// Moves the next datagram to send into buf. Its length, 0 when none waits,
// -1 when it does not fit (it is dropped).
int dtls_srtp_take_datagram(DTLS_SRTP* ctx, uint8_t* buf, int size);

// Gives one received DTLS datagram (may be null) to the TLS layer and reads
// application data (one record) into buf. Never waits for further
// datagrams. Returns the data length, or 0. Call again with a null datagram
// while it returns data to drain records that shared the datagram. A
// close_notify alert from the peer sets peer_closed. A retransmitted final
// flight of the peer is answered (take the datagrams); a ClientHello is
// dropped.
int dtls_srtp_read(DTLS_SRTP* ctx, const uint8_t* datagram, int datagram_len, uint8_t* buf, int size);
// Writes application data (its records wait for dtls_srtp_take_datagram).
// Bytes written, or a DTLS_ERR_* (< 0).
int dtls_srtp_write(DTLS_SRTP* ctx, const uint8_t* data, int len);
// The negotiated protection profile (SRTP_PROFILE_*), 0 before; safe from
// any thread.
uint16_t dtls_srtp_profile(const DTLS_SRTP* ctx);

// Before a new offer on the same context: drops both SRTP sessions and the
// TLS session state.
void dtls_srtp_reset(DTLS_SRTP* ctx);
// Queues a close_notify alert after a finished handshake (nothing before).
// Not while another thread reads or writes the association.
void dtls_srtp_close_notify(DTLS_SRTP* ctx);
// Frees everything dtls_srtp_init made and both SRTP sessions.
void dtls_srtp_free(DTLS_SRTP* ctx);
