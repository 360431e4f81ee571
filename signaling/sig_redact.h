// Secrets out of the log: a copy of a signaling message for a debug line,
// with the values of "authorization", "credential", "ticket" and "username"
// members and the ICE passwords of SDP texts replaced.
#pragma once
#include <cstddef>

// Writes text (len bytes) to out (NUL-terminated, cut to out_size - 1) with
// the string value of every "authorization", "credential", "ticket" and "username"
// member, and the value after every "a=ice-pwd:" inside a string (an offer
// or answer, whose line ends are escaped there), replaced by "***".
// Returns out.
char* sig_redact_json(const char* text, size_t len, char* out, size_t out_size);
