// Time-limited TURN credentials, as a TURN server with a shared secret
// checks them (coturn's use-auth-secret): the user name is
// "<expiry unix time>:<connection id>", the credential
// base64(HMAC-SHA1(secret, user name)).
#pragma once
#include <cstdint>

#include "signaling/ice_server.h"

// Writes the user name and credential (each NUL-terminated within its
// size). 1, or 0 when a text does not fit or HMAC fails.
int sig_turn_credential(const char* secret, uint64_t expiry, const char* conn_id, char* username, int username_size,
                        char* credential, int credential_size);

// Copies count servers into out, giving every turn: and turns: entry without
// a static user name the credentials of conn_id that expire at now + ttl.
// Without a secret the copy is unchanged. Returns count.
int sig_turn_grant(const ICE_SERVER* servers, int count, const char* secret, uint32_t ttl, uint64_t now,
                   const char* conn_id, ICE_SERVER* out);
