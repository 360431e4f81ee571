// SRTP sessions keyed from DTLS-SRTP key material (RFC 5764, RFC 7714), over
// libsrtp 2.
#pragma once
#include <srtp2/srtp.h>

#include <cstdint>

enum {
  SRTP_KEY_BYTES = 16,
  SRTP_SALT_BYTES = 14,           // AES-CM profiles
  SRTP_AEAD_SALT_BYTES = 12,      // AEAD_AES_128_GCM
  SRTP_MASTER_BYTES = 30,         // room for master key followed by master salt, any profile
  SRTP_MATERIAL_BYTES = 60,       // room for the exported material: 2 keys, then 2 salts
  SRTP_TRAILER_ROOM = SRTP_MAX_TRAILER_LEN + 4,  // most protect can ever add (RTCP index included)
  SRTP_RESEND_WINDOW = 2048,  // packets back an outbound packet may be protected again
};

// DTLS-SRTP protection profiles (RFC 5764, RFC 7714 code points).
enum : uint16_t {
  SRTP_PROFILE_AES128_CM_SHA1_80 = 0x0001,
  SRTP_PROFILE_AES128_CM_SHA1_32 = 0x0002,
  SRTP_PROFILE_AEAD_AES_128_GCM = 0x0007,
};

// Process-wide libsrtp set-up; safe to call more than once. Logs
// "libsrtp init failed" and returns -1 on failure.
int srtp_lib_init();
void srtp_lib_shutdown();

// 1 for the profiles sessions can be made for (0 counts as AES-CM with an
// 80-bit tag, the default).
int srtp_profile_supported(uint16_t profile);
// Key material a profile takes from DTLS: 2 * (key + salt) bytes (60 for
// AES-CM, 56 for GCM); 0 for an unsupported profile.
int srtp_material_length(uint16_t profile);
// "AEAD_AES_128_GCM", "AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32",
// or "" for anything else.
const char* srtp_profile_name(uint16_t profile);

// Splits the exported material of the profile (client key, server key,
// client salt, server salt) into the two master keys (key followed by salt;
// 30 bytes for AES-CM, 28 for GCM). 0, or -1 for an unsupported profile.
int srtp_keys_from_material(const uint8_t* material, uint16_t profile, uint8_t* client_master,
                            uint8_t* server_master);

// Creates one session for the negotiated profile. inbound: session for what
// the peer sends (any inbound SSRC); otherwise any outbound SSRC, where a
// packet of the last SRTP_RESEND_WINDOW may be protected again (a resend).
// Returns 0, or -1 (an unsupported profile too) with *session left null.
int srtp_session_create(srtp_t* session, const uint8_t* master, uint16_t profile, int inbound);
// Deallocates the session if it exists and clears the handle.
void srtp_session_free(srtp_t* session);

// Protect or unprotect in place. len: packet length; room: buffer size
// (protect needs room for the session's trailer: 10 bytes for RTP with
// AES-CM and an 80-bit tag, 16 with GCM; RTCP adds a 4-byte index). Return
// the new length, or -1.
int srtp_session_protect_rtp(srtp_t session, uint8_t* pkt, int len, int room);
int srtp_session_protect_rtcp(srtp_t session, uint8_t* pkt, int len, int room);
int srtp_session_unprotect_rtp(srtp_t session, uint8_t* pkt, int len);
int srtp_session_unprotect_rtcp(srtp_t session, uint8_t* pkt, int len);
