// DTLS-SRTP server end of a peer connection (RFC 5763, RFC 5764): a fresh
// self-signed certificate whose fingerprint goes into the offer, the DTLS 1.2
// server handshake with cookies and use_srtp over the owner's datagram I/O,
// the check of the browser's certificate against the fingerprint of the
// answer, the key export and the two SRTP sessions.
//
// Used by one thread (the peer connection's) apart from the outbound
// session, which the media threads use under the owner's mutex.
#pragma once
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cookie.h>
#include <mbedtls/timing.h>
#include <mbedtls/x509_crt.h>
#include <srtp2/srtp.h>

#include <cstdint>

#include "webrtc/dtls_cert.h"
#include "webrtc/dtls_reassembly.h"
#include "webrtc/srtp_session.h"

enum {
  DTLS_SRTP_ROLE_SERVER = 1,
  DTLS_SRTP_APP_BUFFER = 1500,
  DTLS_REMOTE_FINGERPRINT_SIZE = 128,
  DTLS_DATAGRAM_MAX = 4096,    // largest datagram taken from the owner
  DTLS_SRTP_MTU = 1200,        // outgoing datagrams stay below common path MTUs
  DTLS_HELLO_VERIFY_MAX = 8,   // cookie exchanges tried per handshake call
  DTLS_READ_TIMEOUT_MS = 1000,
  DTLS_HELLO_WAIT_MS = 30000,  // longest wait for a ClientHello per attempt
};

// SRTP state of the context.
enum class DtlsSrtpState : int {
  None = 0,   // no SRTP keys
  Ready = 2,  // both SRTP sessions exist
};

// Sends one datagram to the peer. Bytes sent, 0 when the socket was not
// writable in time, -1 on error.
typedef int (*dtls_srtp_send_fn)(void* user, const uint8_t* data, int len);
// Waits at most timeout_ms for one datagram for the DTLS layer (the owner
// handles STUN itself). Its length, 0 when nothing came in time, -1 to abort
// the handshake.
typedef int (*dtls_srtp_recv_fn)(void* user, uint8_t* buf, int size, uint32_t timeout_ms);

struct DTLS_SRTP {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context pkey;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr_drbg;
  mbedtls_ssl_cookie_ctx cookie_ctx;
  mbedtls_timing_delay_context timer;
  int role;
  DtlsSrtpState srtp_state;
  char fingerprint[DTLS_FINGERPRINT_SIZE];
  uint8_t inbound_key[SRTP_MASTER_BYTES];   // client write key + salt
  uint8_t outbound_key[SRTP_MASTER_BYTES];  // server write key + salt
  srtp_t inbound_session;
  srtp_t outbound_session;
  dtls_srtp_send_fn send;
  dtls_srtp_recv_fn recv;
  void* user;
  char remote_fingerprint[DTLS_REMOTE_FINGERPRINT_SIZE];

  int initialized;
  uint16_t srtp_profile;      // negotiated DTLS-SRTP protection profile
  uint8_t client_id[6];       // peer IPv4 address and port: binds the cookie
  int client_id_len;
  int key_material_ready;
  uint8_t key_material[SRTP_MATERIAL_BYTES];
  const uint8_t* pending;     // datagram handed in by dtls_srtp_read
  int pending_len;
  int no_pull;                // never pull datagrams through recv
  int peer_closed;            // the peer sent close_notify after the handshake
  uint8_t datagram[DTLS_DATAGRAM_MAX];
  DTLS_HELLO_REASM reasm;
};

// Everything up to a ready-to-handshake server context: key, certificate,
// fingerprint, configuration. user is handed to the I/O callbacks. Returns 0
// or an mbed TLS error code (the context is then freed).
int dtls_srtp_init(DTLS_SRTP* ctx, void* user);
void dtls_srtp_set_io(DTLS_SRTP* ctx, dtls_srtp_send_fn send, dtls_srtp_recv_fn recv, void* user);
// The peer's transport address (IPv4 in network order, port in host order):
// the client transport identifier of the cookie exchange. Required before
// dtls_srtp_handshake.
void dtls_srtp_set_peer_address(DTLS_SRTP* ctx, uint32_t ipv4, uint16_t port);
// The "a=fingerprint:sha-256" value of the answer.
void dtls_srtp_set_remote_fingerprint(DTLS_SRTP* ctx, const char* text);

// Runs the server handshake to its end (blocking on recv; bounded by the
// DTLS retransmission limit), checks the client certificate against the
// remote fingerprint and creates both SRTP sessions. 0 on success, an mbed
// TLS error code otherwise (the caller may call it again).
int dtls_srtp_handshake(DTLS_SRTP* ctx);

// Gives one received DTLS datagram (may be null) to the TLS layer and reads
// application data (one record) into buf. Never waits for further
// datagrams. Returns the data length, or 0. Call again with a null datagram
// while it returns data to drain records that shared the datagram. A
// close_notify alert from the peer sets peer_closed.
int dtls_srtp_read(DTLS_SRTP* ctx, const uint8_t* datagram, int datagram_len, uint8_t* buf, int size);
// Sends application data. Bytes written, or an mbed TLS error code (< 0).
int dtls_srtp_write(DTLS_SRTP* ctx, const uint8_t* data, int len);

// Before a new offer on the same context: drops both SRTP sessions and the
// TLS session state.
void dtls_srtp_reset(DTLS_SRTP* ctx);
// Frees everything dtls_srtp_init made and both SRTP sessions.
void dtls_srtp_free(DTLS_SRTP* ctx);
