// WebSocket opening handshake helpers shared by the client and the server.
#pragma once
#include <cstddef>

// Sec-WebSocket-Accept value for a client key: base64 of SHA-1 over the key
// followed by the protocol GUID. Returns its length, or 0 when out is too
// small (29 bytes are needed).
int sig_ws_accept_key(const char* key, char* out, size_t out_size);

// The server's 101 answer (status line, Upgrade, Connection, Accept, the
// client's subprotocol when it sent one, Version, empty line). Returns its
// length as snprintf does: when it is out_size or more, the text was cut and
// a buffer of length + 1 bytes is needed.
int sig_ws_build_upgrade_answer(char* out, size_t out_size, const char* accept, const char* protocol);
