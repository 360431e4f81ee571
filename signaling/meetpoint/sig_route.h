// Routing of the messages that name a session (answer, trickle, close,
// invite): the session by its id, and whether the sender may send it.
#pragma once

#include "signaling/meetpoint/sig_types.h"

// Which end of a session may send a message.
enum : int {
  SIG_END_BROWSER = 1,
  SIG_END_DEVICE = 2,
  SIG_END_EITHER = SIG_END_BROWSER | SIG_END_DEVICE,
};

enum class SigRoute {
  Found,    // *out is the session, the sender one of the ends allowed
  Gone,     // no session by that id: it has ended (either end may end it)
  Foreign,  // the session is there but the sender is not an end allowed
};

SigRoute sig_route_session(SIG_RUA* sender, const char* id, int ends, SIG_SUA** out);
// The end of sua that is not sender.
SIG_RUA* sig_route_other(const SIG_SUA* sua, const SIG_RUA* sender);
// A message for a session that has ended is dropped and its sender kept.
// Returns 1 (the handler's result).
int sig_route_gone(const char* handler, const char* id);
