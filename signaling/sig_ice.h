// ICE server objects handed to both ends of a session inside "iceServers".
#pragma once
#include <cstddef>
#include <cstdint>

#include "signaling/sig_msg.h"

constexpr int SIG_MAX_ICE_SERVERS = 8;

struct SIG_ICE_SERVER {
  char url[256];  // scheme:host:port
  char username[64];
  char credential[64];
};

// Appends the objects of servers[0..count) separated by single commas:
// {"urls": ["<url>"]} or, with a user name, also "username", "credential"
// and "credentialType": "password". Inserted texts are escaped.
int sig_build_ice_list(SIG_TXBUF* b, const SIG_ICE_SERVER* servers, int count);
