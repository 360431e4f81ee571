// Frames from Meetpoint to one connection. The transport takes each frame
// whole in one call (the listener queues what the socket does not take at
// once, under the connection's own send lock), so frames never interleave.
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "runtime/ws_frame.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_ws.h"
#include "signaling/sig_msg.h"
#include "signaling/sig_random.h"
#include "signaling/sig_redact.h"

// Writes all bytes in one call of the transport; returns the count sent.
static int sig_cln_write(SIG_RUA* rua, const char* data, int len) {
  if (rua->p_cln == nullptr || g_sig_srv.ops.tx == nullptr) return -1;
  return g_sig_srv.ops.tx(rua->p_cln, data, len);
}

// The payload must have SIG_TX_HEADROOM writable bytes in front of it. The header goes directly
// before the payload, so both leave in one write: with a 2-byte header and 7 payload bytes, 9
// bytes are sent from payload - 2.
int ws_send_msg(SIG_RUA* rua, int opcode, char* payload, uint32_t len) {
  if (rua == nullptr || payload == nullptr) return 0;
  int hlen = ws_encode_data(payload, len, opcode, 0);
  int total = hlen + static_cast<int>(len);
  int slen = sig_cln_write(rua, payload - hlen, total);
  // A short write counts as failure; the rest is not sent again.
  if (slen != total) {
    log_print(HT_LOG_WARN, "%s, message send failed. slen=%d\r\n", "ws_send_msg", slen);
    return 0;
  }
  return 1;
}

int ws_send_text(SIG_RUA* rua, const char* name, SIG_TXBUF* b) {
  char* text = sig_txbuf_text(b);
  if (log_get_level() <= HT_LOG_DBG) {
    char shown[2048];
    log_print(HT_LOG_DBG, "%s, buff=%s, len=%d\r\n", name, sig_redact_json(text, b->len, shown, sizeof(shown)),
              static_cast<int>(b->len));
  }
  return ws_send_msg(rua, WS_OP_TEXT, text, static_cast<uint32_t>(b->len));
}

int ws_send_ping(SIG_RUA* rua) {
  char buf[SIG_TX_HEADROOM + 20];
  char* payload = buf + SIG_TX_HEADROOM;
  sig_make_ping_payload(payload, sizeof(buf) - SIG_TX_HEADROOM, sys_os_get_ms(), sig_random_u32());
  if (!ws_send_msg(rua, WS_OP_PING, payload, static_cast<uint32_t>(strlen(payload)))) {
    log_print(HT_LOG_ERR, "%s, message send failed\r\n", "ws_send_ping");
    return 0;
  }
  return 1;
}

int ws_send_close(SIG_RUA* rua) {
  char buf[SIG_TX_HEADROOM + sizeof(SIG_CLOSE_PAYLOAD)];
  char* payload = buf + SIG_TX_HEADROOM;
  memcpy(payload, SIG_CLOSE_PAYLOAD, sizeof(SIG_CLOSE_PAYLOAD));
  // sizeof above includes the terminator, while strlen leaves it out, so the frame carries the 7
  // bytes of "closing".
  if (!ws_send_msg(rua, WS_OP_CLOSE, payload, static_cast<uint32_t>(strlen(SIG_CLOSE_PAYLOAD)))) {
    log_print(HT_LOG_WARN, "%s, message send failed\r\n", "ws_send_close");
    return 0;
  }
  return 1;
}

int ws_send_close_reason(SIG_RUA* rua, const char* reason) {
  char buf[SIG_TX_HEADROOM + 2 + 123];
  char* payload = buf + SIG_TX_HEADROOM;
  size_t n = strlen(reason);
  if (n > 123) n = 123;
  // Status 1001 (going away), then the reason text.
  payload[0] = static_cast<char>(1001 >> 8);
  payload[1] = static_cast<char>(1001 & 0xFF);
  memcpy(payload + 2, reason, n);
  if (!ws_send_msg(rua, WS_OP_CLOSE, payload, static_cast<uint32_t>(n + 2))) {
    log_print(HT_LOG_WARN, "%s, message send failed\r\n", "ws_send_close");
    return 0;
  }
  return 1;
}

int ws_send_session_close(SIG_RUA* rua, const char* session) {
  SIG_TXBUF b;
  sig_txbuf_init(&b);
  int ok = sig_build_close(&b, session) && ws_send_text(rua, __func__, &b);
  sig_txbuf_free(&b);
  return ok;
}

// Sends the bytes as they are, without a frame header, but under the same send lock as frames.
int ws_send_raw(SIG_RUA* rua, const char* data, int len) { return sig_cln_write(rua, data, len) == len ? 1 : 0; }
