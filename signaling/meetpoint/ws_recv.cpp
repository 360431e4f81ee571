// Receiving: frames out of a connection's buffer, JSON messages out of the
// frames, and their dispatch to the handlers.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "runtime/ws_frame.h"
#include "signaling/meetpoint/sig_clock.h"
#include "signaling/meetpoint/sig_task.h"
#include "signaling/meetpoint/sig_ws.h"
#include "signaling/sig_json.h"
#include "signaling/sig_msg.h"
#include "signaling/sig_redact.h"

// Answers a ping with a pong that carries a copy of its payload.
static int ws_send_pong(SIG_RUA* rua, const char* payload, uint32_t len) {
  char buf[SIG_TX_HEADROOM + 126];
  if (len > sizeof(buf) - SIG_TX_HEADROOM) return 0;
  memcpy(buf + SIG_TX_HEADROOM, payload, len);
  return ws_send_msg(rua, WS_OP_PONG, buf + SIG_TX_HEADROOM, len);
}

// Control frames carry at most 125 payload bytes (RFC 6455 5.5): a longer
// one is a broken or hostile peer, and echoing it would cost us the bytes.
constexpr uint32_t WS_CONTROL_MAX = 125;

static int ws_control_too_long(int opcode, uint32_t len) {
  log_print(HT_LOG_WARN, "%s, control frame %d with %u payload bytes, closing\r\n", __func__, opcode, len);
  return 0;
}

// Handles the frame at the start of the buffer; 1 to go on, 0 to stop.
static int ws_frame_process(SIG_RUA* rua) {
  WS_FRAME* f = &rua->ws;
  char* payload = f->data + f->header_len;
  uint32_t len = f->payload_len;
  switch (f->opcode) {
    case WS_OP_TEXT:
    case WS_OP_BINARY: {
      // The buffer has one spare byte past its capacity for this terminator.
      char saved = payload[len];
      payload[len] = '\0';
      if (log_get_level() <= HT_LOG_DBG) {
        char shown[2048];
        log_print(HT_LOG_DBG, "%s, buff=%s, len=%d\r\n", "ws_data_process", sig_redact_json(payload, len, shown, sizeof(shown)),
                  static_cast<int>(len));
      }
      int ret = ws_signal_process(rua, payload, static_cast<int>(len));
      payload[len] = saved;
      return ret;
    }
    case WS_OP_CLOSE:
      log_print(HT_LOG_INFO, "%s, recv close message\r\n", "ws_data_process");
      return 0;
    case WS_OP_PING:
      if (len > WS_CONTROL_MAX) return ws_control_too_long(f->opcode, len);
      return ws_send_pong(rua, payload, len);
    case WS_OP_PONG:
      return len > WS_CONTROL_MAX ? ws_control_too_long(f->opcode, len) : 1;
    default:
      log_print(HT_LOG_INFO, "%s, recv unkonw message %d\r\n", "ws_data_process", static_cast<int>(f->opcode));
      return 0;
  }
}

// Drops the first frame from the buffer.
static void ws_frame_consume(WS_FRAME* f) {
  uint32_t flen = f->header_len + f->payload_len;
  // The ranges may overlap, hence memmove. With a 2-byte header, 5 payload bytes and rlen 10, flen
  // is 7 and the last 3 bytes move to the front.
  memmove(f->data, f->data + flen, f->rlen - flen);
  f->rlen -= flen;
}

// Handles every whole frame in the buffer; 0 to stop the connection.
static int ws_frames_process(SIG_RUA* rua) {
  WS_FRAME* f = &rua->ws;
  while (f->rlen >= 2) {
    int ret = ws_decode_data(f);
    if (ret == 0) break;
    if (ret < 0 || !ws_frame_process(rua)) return 0;
    ws_frame_consume(f);
  }
  return 1;
}

// Room for n more bytes: the buffer doubles from its first size up to the
// largest frame. False when even that is too small.
static bool ws_buffer_room(SIG_RUA* rua, uint32_t n) {
  WS_FRAME* f = &rua->ws;
  if (f->data != nullptr && rua->ws_cap - f->rlen >= n) return true;
  if (f->rlen + n > SIG_RECV_BUF_SIZE) return false;
  uint32_t cap = rua->ws_cap ? rua->ws_cap : SIG_RECV_BUF_START;
  while (cap < f->rlen + n) cap = cap * 2 > SIG_RECV_BUF_SIZE ? SIG_RECV_BUF_SIZE : cap * 2;
  // One spare byte lets a text frame be terminated in place.
  char* grown = static_cast<char*>(realloc(f->data, cap + 1));
  if (grown == nullptr) {
    log_print(HT_LOG_ERR, "%s, malloc failed\r\n", "ws_data_process");
    return false;
  }
  f->data = grown;
  rua->ws_cap = cap;
  return true;
}

// A buffer grown for a large frame goes back to its first size once empty,
// so that a crowd of idle connections holds little.
static void ws_buffer_settle(SIG_RUA* rua) {
  if (rua->ws.rlen != 0 || rua->ws_cap <= SIG_RECV_BUF_START) return;
  char* small = static_cast<char*>(realloc(rua->ws.data, SIG_RECV_BUF_START + 1));
  if (small == nullptr) return;
  rua->ws.data = small;
  rua->ws_cap = SIG_RECV_BUF_START;
}

int ws_data_process(HTTPCLN* cln, char* data, int len) {
  SIG_RUA* rua = cln ? static_cast<SIG_RUA*>(cln->p_userdata) : nullptr;
  if (rua == nullptr) {
    log_print(HT_LOG_WARN, "%s, rua is null\r\n", "ws_data_process");
    return 0;
  }
  // The caller holds the connection's user mutex: this record stays; only
  // its flags may change under the core lock meanwhile.
  if (__atomic_load_n(&rua->dead, __ATOMIC_RELAXED) || __atomic_load_n(&rua->stopping, __ATOMIC_RELAXED)) return 0;
  if (len < 0) return signal_srv_stop_rua(rua);
  __atomic_store_n(&rua->last_time, sig_clock_now(), __ATOMIC_RELAXED);
  WS_FRAME* f = &rua->ws;
  // The buffer holds the largest frame; bytes of the next one that came
  // with its end wait until it has been handled.
  while (len > 0) {
    uint32_t want = static_cast<uint32_t>(len);
    uint32_t room = SIG_RECV_BUF_SIZE - f->rlen;
    uint32_t n = want < room ? want : room;
    if (n == 0 || !ws_buffer_room(rua, n)) {
      log_print(HT_LOG_ERR, "%s, recv length(%d) bigger than buff length(%d)\r\n", "ws_data_process", len, 0);
      return signal_srv_stop_rua(rua);
    }
    memcpy(f->data + f->rlen, data, n);
    f->rlen += n;
    data += n;
    len -= static_cast<int>(n);
    if (!ws_frames_process(rua)) return signal_srv_stop_rua(rua);
  }
  ws_buffer_settle(rua);
  return 1;
}

// Dispatches by "method"; a message without one is a result.
static int ws_signal_dispatch(SIG_RUA* rua, cJSON* root) {
  cJSON* method = cJSON_IsObject(root) ? cJSON_GetObjectItemCaseSensitive(root, "method") : nullptr;
  if (method == nullptr) return ws_handle_result(rua, root);
  if (!cJSON_IsString(method)) {
    log_print(HT_LOG_ERR, "%s, method is not a string\r\n", __func__);
    return 0;
  }
  const char* name = method->valuestring;
  if (sig_method_is(name, SIG_METHOD_REGISTER)) {
    if (!rua->registered) return ws_handle_register(rua, root);
    log_print(HT_LOG_ERR, "%s, already registered\r\n", __func__);
    return 0;
  }
  if (sig_method_is(name, SIG_METHOD_CONNECT)) {
    if (rua->registered) return ws_handle_connect(rua, root);
    log_print(HT_LOG_ERR, "%s, connect before register\r\n", __func__);
    return 0;
  }
  if (sig_method_is(name, SIG_METHOD_INVITE)) return ws_handle_invite(rua, root);
  if (sig_method_is(name, SIG_METHOD_TRICKLE)) return ws_handle_trickle(rua, root);
  if (sig_method_is(name, SIG_METHOD_CLOSE)) return ws_handle_close(rua, root);
  log_print(HT_LOG_ERR, "%s, unknown method\r\n", __func__);
  return 0;
}

// Parses one message and owns its tree. Strings that handlers read from root lie inside that tree
// and are gone after cJSON_Delete, so anything kept longer must be copied.
int ws_signal_process(SIG_RUA* rua, const char* text, int len) {
  if (rua == nullptr || text == nullptr || len < 0) return 0;
  cJSON* root = cJSON_ParseWithLength(text, static_cast<size_t>(len));
  if (root == nullptr) {
    log_print(HT_LOG_ERR, "%s, message parse failed\r\n", "ws_signal_process");
    return 0;
  }
  int ret = ws_signal_dispatch(rua, root);
  cJSON_Delete(root);
  return ret;
}
