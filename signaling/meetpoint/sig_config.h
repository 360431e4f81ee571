// meetpoint.cfg: the XML configuration read once at start.
#pragma once
#include "signaling/meetpoint/sig_types.h"

// Clears cfg and reads the file; a missing, empty, unreadable or malformed
// file leaves the defaults. Returns 1 when the file was read and parsed.
int signal_read_config(const char* path, SIG_CONFIG* cfg);
// The same over a text in memory (written in place by the parser).
int signal_parse_config(char* text, int len, SIG_CONFIG* cfg);
