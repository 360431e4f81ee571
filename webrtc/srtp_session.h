// SRTP sessions keyed from DTLS-SRTP key material (RFC 5764), over libsrtp 2.
#pragma once
#include <srtp2/srtp.h>

#include <cstdint>

enum {
  SRTP_KEY_BYTES = 16,
  SRTP_SALT_BYTES = 14,
  SRTP_MASTER_BYTES = 30,         // master key followed by master salt
  SRTP_MATERIAL_BYTES = 60,   // exported from DTLS: 2 keys, then 2 salts
  SRTP_TRAILER_ROOM = SRTP_MAX_TRAILER_LEN + 4,  // most protect can ever add (RTCP index included)
  SRTP_RESEND_WINDOW = 2048,  // packets back an outbound packet may be protected again
};

// Process-wide libsrtp set-up; safe to call more than once. Logs
// "libsrtp init failed" and returns -1 on failure.
int srtp_lib_init();
void srtp_lib_shutdown();

// Splits the 60 exported bytes (client key, server key, client salt, server
// salt) into the two 30-byte master keys.
void srtp_keys_from_material(const uint8_t* material, uint8_t* client_master, uint8_t* server_master);

// Creates one session for the negotiated DTLS-SRTP profile (0 = the default
// AES-128 counter mode with an 80-bit HMAC-SHA1 tag). inbound: session for
// what the peer sends (any inbound SSRC); otherwise any outbound SSRC, where
// a packet of the last SRTP_RESEND_WINDOW may be protected again (a resend).
// Returns 0, or -1 with *session left null.
int srtp_session_create(srtp_t* session, const uint8_t* master, uint16_t profile, int inbound);
// Deallocates the session if it exists and clears the handle.
void srtp_session_free(srtp_t* session);

// Protect or unprotect in place. len: packet length; room: buffer size
// (protect needs room for the session's trailer: 10 bytes for RTP with the
// default profile, 14 for RTCP). Return the new length, or -1.
int srtp_session_protect_rtp(srtp_t session, uint8_t* pkt, int len, int room);
int srtp_session_protect_rtcp(srtp_t session, uint8_t* pkt, int len, int room);
int srtp_session_unprotect_rtp(srtp_t session, uint8_t* pkt, int len);
int srtp_session_unprotect_rtcp(srtp_t session, uint8_t* pkt, int len);
