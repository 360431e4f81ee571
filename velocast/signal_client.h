// Velocast's end of the signaling link: the WebSocket connection to the
// signaling server, registration and device id, and the handling of the
// messages the server sends.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

#include "runtime/ws_frame.h"
#include "signaling/ice_server.h"
#include "sources/http_client.h"
#include "velocast/signal_device.h"

// Receive buffer of the WebSocket connection: room for the largest frame
// the server may send (the largest payload and the longest header).
constexpr uint32_t SIGNAL_RBUF_SIZE = WS_MAXMESSAGE + WS_MAX_HEADER;
constexpr int SIGNAL_CONNECT_TIMEOUT_MS = 5000;
// Subprotocol token asked for in the upgrade request.
#define SIGNAL_WS_PROTOCOL "webrtc.onvif.org"

// Registration state.
enum {
  SIGNAL_REG_NONE = 0,
  SIGNAL_REG_SENT = 1,
  SIGNAL_REG_DONE = 2,
};

struct SIGNAL_CLN {
  char device_id[128];     // empty when not registered (guarded, see below)
  volatile int req_id;     // id of the last request sent; atomic updates
  int last_connect_id;     // id of the last connect request received
  WS_FRAME ws;             // ws.data: receive buffer after the upgrade
  uint32_t ws_cap;         // capacity of ws.data
  HTTP_CLIENT http;        // the connection
  volatile int reg_state;  // SIGNAL_REG_*; other threads read it, use the two below
};

// The registration state, read and set across threads (the receive task
// sets it, the start sequence waits on it).
inline int signal_reg_state(const SIGNAL_CLN* cln) { return __atomic_load_n(&cln->reg_state, __ATOMIC_ACQUIRE); }
inline void signal_set_reg_state(SIGNAL_CLN* cln, int state) {
  __atomic_store_n(&cln->reg_state, state, __ATOMIC_RELEASE);
}

// Splits a ws/wss URL into the connection's host, port, path and TLS flag.
int signal_parse_url(SIGNAL_CLN* cln, const char* url);
// Opens the WebSocket connection; 1 when upgraded.
int signal_connect(SIGNAL_CLN* cln, const char* url);
// Sends the register request; 1 when sent (state becomes "register sent").
int signal_register(SIGNAL_CLN* cln);
// Handles every whole frame in the receive buffer. 1, or 0 when a frame
// announced more than the largest payload: the link is then closed (the
// receive thread sees it gone and the reconnection follows).
int signal_data_process(SIGNAL_CLN* cln);
// Parses and dispatches one JSON message; 1 when it was handled.
int signal_msg_handler(SIGNAL_CLN* cln, const char* text, int len);
// Sends the close frame when registered and closes the connection.
void signal_send_close(SIGNAL_CLN* cln);
// Reads once from the connection into the free part of the receive buffer:
// the count read, SIGNAL_RX_AGAIN when nothing usable arrived yet, or 0/-1
// when the connection closed or failed.
constexpr int SIGNAL_RX_AGAIN = -2;
int signal_data_rx(SIGNAL_CLN* cln);
// 1 when the TLS layer holds decrypted bytes not yet read.
int signal_rx_pending(SIGNAL_CLN* cln);

// Frames text (which needs WS_MAX_HEADER free bytes in front of it) with
// opcode and sends it whole; sends from all threads are serialized.
// Logs the failure with caller and returns 0 when not all was sent.
int signal_send_frame(SIGNAL_CLN* cln, char* text, int len, int opcode, const char* caller);
// Next request id (atomic).
int signal_next_req_id(SIGNAL_CLN* cln);
// Sends the invite with the session's SDP offer; 1 when sent.
int signal_send_invite_msg(SIGNAL_CLN* cln, const char* session_id, const char* sdp);
// Sends a close request for a session with the reason the page shows;
// 1 when sent.
int signal_send_close_msg(SIGNAL_CLN* cln, const char* session_id, const char* reason);

// Reads the "iceServers" array of connect params: per object the first
// string of "urls", "username" and "credential" (non-strings count as
// empty); objects without a url are skipped; at most max entries. Returns
// the count stored.
int signal_read_ice_servers(const cJSON* params, ICE_SERVER* out, int max);

// Process-wide client (inside the program's state).
SIGNAL_CLN* signal_cln();
