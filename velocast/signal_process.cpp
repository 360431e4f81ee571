// Receiving on the signaling link: WebSocket frames, then the JSON messages
// they carry (register result, connect, close, SDP answers, trickled
// candidates).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "signaling/sig_json.h"
#include "signaling/sig_msg.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"
#include "velocast/signal_internal.h"

namespace {

// Control frames carry at most 125 payload bytes.
constexpr uint32_t WS_CONTROL_MAX = 125;

// Echoes a ping's payload from a stack copy, because framing needs writable space in front of the
// text. A failed send is only logged.
void send_pong(SIGNAL_CLN* cln, const char* payload, uint32_t len) {
  char frame[WS_MAX_HEADER + WS_CONTROL_MAX + 1];
  // Keeps the copy and its NUL inside the 126 bytes behind the header space.
  if (len > WS_CONTROL_MAX) len = WS_CONTROL_MAX;
  char* text = frame + WS_MAX_HEADER;
  memcpy(text, payload, len);
  text[len] = '\0';
  signal_send_frame(cln, text, (int)len, WS_OP_PONG, "signal_data_process");
}

// A second connect for a session id already held would make a record that
// no close can reach: only the first one counts.
bool session_known(const cJSON* params) {
  const char* sid = sig_json_string(params, "session");
  if (!sid || rtc_sua_find(sid) == PPS_INVALID_INDEX) return false;
  log_print(HT_LOG_WARN, "%s, session %s exists already, connect refused\r\n", "signal_handle_connect", sid);
  return true;
}

void handle_connect(SIGNAL_CLN* cln, cJSON* root) {
  if (signal_reg_state(cln) != SIGNAL_REG_DONE) return;  // not registered yet
  cJSON* params = cJSON_GetObjectItemCaseSensitive(root, "params");
  if (!params) {
    log_print(HT_LOG_ERR, "%s, without params\r\n", "signal_handle_connect");
    return;
  }
  int id = 0;
  if (!sig_json_id(root, "id", &id)) {
    log_print(HT_LOG_ERR, "%s, without id\r\n", "signal_handle_connect");
    return;
  }
  cln->last_connect_id = id;
  if (session_known(params)) return;
  SIG_TXBUF b;
  sig_txbuf_init(&b);
  int ok = sig_build_connect_ack(&b, id);
  if (ok) {
    char* text = sig_txbuf_text(&b);
    log_print(HT_LOG_DBG, "%s, buff=%s, len=%d\r\n", "signal_handle_connect", text, (int)b.len);
    ok = signal_send_frame(cln, text, (int)b.len, WS_OP_TEXT, "signal_handle_connect");
  }
  sig_txbuf_free(&b);
  if (ok) signal_handle_connect_param(params);
}

void handle_close(cJSON* root) {
  cJSON* params = cJSON_GetObjectItemCaseSensitive(root, "params");
  if (!params) {
    log_print(HT_LOG_ERR, "%s, without params\r\n", "signal_handle_close");
    return;
  }
  const char* sid = sig_json_string(params, "session");
  if (!sid) {
    log_print(HT_LOG_ERR, "%s, without session\r\n", "signal_handle_close");
    return;
  }
  // A session that ended already (the page closes what we closed) is no fault.
  if (!rtc_sua_request_end_by_id(sid, SuaEnd::BrowserClose))
    log_print(HT_LOG_DBG, "%s, invalid session %s\r\n", "signal_handle_close", sid);
}

// A candidate the browser trickled after (or while) answering: queued on the
// session's peer connection, which applies it on its own thread.
void handle_trickle(cJSON* root) {
  cJSON* params = cJSON_GetObjectItemCaseSensitive(root, "params");
  const char* sid = params ? sig_json_string(params, "session") : nullptr;
  const char* candidate = params ? sig_json_string(params, "candidate") : nullptr;
  if (!sid || !candidate) {
    log_print(HT_LOG_ERR, "%s, without session or candidate\r\n", "signal_handle_trickle");
    return;
  }
  if (!candidate[0]) return;  // end of the browser's candidates
  // The record cannot leave the used list while the session lock is held.
  SysLock lock(rtc_sua_lock());
  uint32_t serial = 0;
  RTC_SUA* sua = rtc_sua_by_index(rtc_sua_find(sid, &serial));
  if (!sua || sua->serial != serial || !sua->pc) {
    log_print(HT_LOG_ERR, "%s, invalid session %s\r\n", "signal_handle_trickle", sid);
    return;
  }
  if (pc_add_remote_candidate(sua->pc.get(), candidate) != 0)
    log_print(HT_LOG_WARN, "%s, session %s, candidate not taken\r\n", "signal_handle_trickle", sid);
}

int handle_answer(cJSON* result) {
  const char* sid = sig_json_string(result, "session");
  if (!sid) {
    log_print(HT_LOG_ERR, "%s, without session\r\n", "signal_handle_result");
    return 0;
  }
  // Only checks that the session exists; the index is not kept, and the handler below is given the
  // session id again.
  if (rtc_sua_find(sid) == PPS_INVALID_INDEX) {
    log_print(HT_LOG_ERR, "%s, invalid session %s\r\n", "signal_handle_result", sid);
    return 0;
  }
  // The state is checked, and the answer's presence after it, with the
  // session held.
  return rtc_sua_handle_answer(sid, sig_json_string(result, "answer"));
}

// Results are told apart by the registration state, not by their id: while it is "register sent"
// the result is the registration's, otherwise it is taken as an SDP answer.
int signal_handle_result(SIGNAL_CLN* cln, cJSON* root) {
  cJSON* result = cJSON_GetObjectItemCaseSensitive(root, "result");
  if (!result) {
    log_print(HT_LOG_ERR, "%s, without result\r\n", "signal_handle_result");
    return 0;
  }
  int id = 0;
  if (!sig_json_id(root, "id", &id)) {
    log_print(HT_LOG_ERR, "%s, without id\r\n", "signal_handle_result");
    return 0;
  }
  int expected = __atomic_load_n(&cln->req_id, __ATOMIC_SEQ_CST);
  // A mismatch is only logged. After invites 2 and 3, the answer to 2 arrives while 3 is expected
  // and is still processed.
  if (id != expected) log_print(HT_LOG_WARN, "%s, id dismatch, %d %d\r\n", "signal_handle_result", id, expected);
  if (signal_reg_state(cln) == SIGNAL_REG_SENT) {
    const char* uid = sig_json_string(result, "id");
    if (!uid) {
      log_print(HT_LOG_ERR, "%s, without id\r\n", "signal_handle_result");
      return 0;
    }
    // Stored before the state changes: a thread that reads SIGNAL_REG_DONE must find the id in
    // place.
    signal_set_device_id(cln, uid);
    signal_set_reg_state(cln, SIGNAL_REG_DONE);
    log_print(HT_LOG_INFO, "%s, uid:%s\r\n", "signal_handle_result", cln->device_id);
    return 1;
  }
  return handle_answer(result);
}

}  // namespace

int signal_msg_handler(SIGNAL_CLN* cln, const char* text, int len) {
  if (!cln || !text || len < 0) return 0;
  cJSON* root = cJSON_ParseWithLength(text, (size_t)len);
  if (!root) {
    log_print(HT_LOG_ERR, "%s, message parse failed\r\n", "signal_msg_handler");
    return 0;
  }
  int ret = 0;
  cJSON* method = cJSON_GetObjectItemCaseSensitive(root, "method");
  if (!method) {
    ret = signal_handle_result(cln, root);
  } else if (cJSON_IsString(method) && method->valuestring) {
    if (sig_method_is(method->valuestring, SIG_METHOD_CONNECT)) {
      handle_connect(cln, root);
      ret = 1;
    } else if (sig_method_is(method->valuestring, SIG_METHOD_CLOSE)) {
      handle_close(root);
      ret = 1;
    } else if (sig_method_is(method->valuestring, SIG_METHOD_TRICKLE)) {
      handle_trickle(root);
      ret = 1;
    }
  }
  cJSON_Delete(root);
  return ret;
}

int signal_data_process(SIGNAL_CLN* cln) {
  if (!cln) return 1;
  WS_FRAME* ws = &cln->ws;
  // Even a 2-byte frame (an empty close or pong) is a whole frame.
  while (ws->data && ws->rlen >= 2) {
    int whole = ws_decode_data(ws);
    if (whole < 0) {
      // Waiting for its end would stall the link: it goes now.
      log_print(HT_LOG_ERR, "%s, frame larger than %d bytes, closing the link\r\n", "signal_data_process",
                WS_MAXMESSAGE);
      signal_close_link(cln);
      return 0;
    }
    if (whole == 0) break;
    char* payload = ws->data + ws->header_len;
    uint32_t plen = ws->payload_len;
    switch (ws->opcode) {
      case WS_OP_TEXT:
      case WS_OP_BINARY:
        signal_log_msg("signal_data_process", payload, (int)plen);
        signal_msg_handler(cln, payload, (int)plen);
        break;
      case WS_OP_CLOSE:
        log_print(HT_LOG_INFO, "%s, recv close message\r\n", "signal_data_process");
        signal_close_link(cln);
        return 1;
      case WS_OP_PING:
        send_pong(cln, payload, plen);
        break;
      case WS_OP_PONG:
        log_print(HT_LOG_INFO, "%s, recv pong message\r\n", "signal_data_process");
        break;
      default:
        log_print(HT_LOG_INFO, "%s, recv unkonw message %d\r\n", "signal_data_process", (int)ws->opcode);
        break;
    }
    uint32_t used = ws->header_len + plen;
    memmove(ws->data, ws->data + used, ws->rlen - used);
    ws->rlen -= used;
    ws->data[ws->rlen] = '\0';
  }
  return 1;
}
