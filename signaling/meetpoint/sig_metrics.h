// Meetpoint's figures for "GET /metrics" on its listeners: counters of the
// messages relayed and the requests refused (atomics), and the connections,
// registrations and sessions of the moment, in the Prometheus text format.
#pragma once
#include <cstdint>

#include "signaling/meetpoint/sig_types.h"

// What a relay carried to the other end of a session.
enum {
  SIG_RELAY_CONNECT = 0,  // a browser's connect, to the device
  SIG_RELAY_INVITE = 1,   // the device's offer, to the browser
  SIG_RELAY_ANSWER = 2,   // the browser's answer, to the device
  SIG_RELAY_TRICKLE = 3,  // a candidate, either way
  SIG_RELAY_CLOSE = 4,    // a close, either way
  SIG_RELAY_KINDS = 5,
};

// Why a request was refused.
enum {
  SIG_REFUSED_REGISTER_TOKEN = 0,  // register with a wrong token
  SIG_REFUSED_NO_DEVICE = 1,       // connect to a device that is not there (or may not serve)
  SIG_REFUSED_SESSION_LIMIT = 2,   // connect beyond max_sessions_per_connection
  SIG_REFUSED_WS_VERSION = 3,      // upgrade with another WebSocket version
  SIG_REFUSED_ADDRESS_LIMIT = 4,   // connect beyond max_sessions_per_address
  SIG_REFUSED_POOL = 5,            // connect with every session record taken
  SIG_REFUSED_KINDS = 6,
};

void sig_metrics_relayed(int kind);
void sig_metrics_refused(int kind);
// A connection was upgraded to WebSocket.
void sig_metrics_upgraded();

// The whole text (cut to size - 1); takes the core lock for the gauges.
// Returns its length.
int sig_metrics_text(char* out, int size);
// Answers a plain "GET /metrics" request (no upgrade) and ends the
// connection after the answer; 0 when msg is another request.
int sig_metrics_answer(HTTPCLN* cln, HTTPMSG* msg);
// Clears the counters (tests).
void sig_metrics_reset();
