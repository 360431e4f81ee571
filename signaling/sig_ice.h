// ICE server objects handed to both ends of a session inside "iceServers".
#pragma once
#include <cstddef>
#include <cstdint>

#include "signaling/ice_server.h"
#include "signaling/sig_msg.h"

constexpr int SIG_MAX_ICE_SERVERS = 8;

// Appends the objects of servers[0..count) separated by single commas:
// {"urls": ["<url>"]} or, with a user name, also "username", "credential"
// and "credentialType": "password". Inserted texts are escaped.
int sig_build_ice_list(SIG_TXBUF* b, const ICE_SERVER* servers, int count);
