// Meetpoint's WebSocket message handling: receiving frames, dispatching the
// JSON messages, relaying them between the two ends of a session.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

#include "signaling/meetpoint/sig_types.h"

// Bytes received on an upgraded connection (called by the data callback
// under the connection's user mutex). 1 keeps the connection, 0 drops it;
// on 0 the record's release has been requested.
int ws_data_process(HTTPCLN* cln, char* data, int len);
// One JSON message from rua: parse and dispatch. 1 or 0.
int ws_signal_process(SIG_RUA* rua, const char* text, int len);

int ws_handle_register(SIG_RUA* rua, cJSON* root);
int ws_handle_connect(SIG_RUA* rua, cJSON* root);
int ws_handle_invite(SIG_RUA* rua, cJSON* root);
int ws_handle_trickle(SIG_RUA* rua, cJSON* root);
int ws_handle_result(SIG_RUA* rua, cJSON* root);
int ws_handle_close(SIG_RUA* rua, cJSON* root);

// Sends one frame whose payload lies in a buffer with SIG_TX_HEADROOM free
// bytes in front of it; the header is written there. 1 when the whole frame
// was sent, else 0.
int ws_send_msg(SIG_RUA* rua, int opcode, char* payload, uint32_t len);
// Text frame of a built message; logged at debug level under name.
int ws_send_text(SIG_RUA* rua, const char* name, struct SIG_TXBUF* b);
int ws_send_ping(SIG_RUA* rua);
int ws_send_close(SIG_RUA* rua);
// Close frame with status 1001 and a reason text (such as "server draining").
int ws_send_close_reason(SIG_RUA* rua, const char* reason);
// Close message (template 10) for a session, to one end of it.
int ws_send_session_close(SIG_RUA* rua, const char* session);
// Bytes written as they are (the 480 refusal). 1 when all went out.
int ws_send_raw(SIG_RUA* rua, const char* data, int len);
