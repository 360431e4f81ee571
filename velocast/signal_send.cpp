// Sending on the signaling link: framing, the request counter, register,
// invite, trickled candidates; and the device id shared with other threads.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/sys_log.h"
#include "signaling/sig_msg.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_sua.h"
#include "velocast/signal_internal.h"

namespace {

// Held by both signal_set_device_id and signal_get_device_id, so a reader on another thread cannot
// copy an id that is only half written.
std::mutex g_id_lock;

// A candidate a session's peer connection found after its offer (server-
// reflexive, relayed) goes to the browser as a trickle notification.
void send_trickle(const char* candidate, void* session) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(session);
  SIGNAL_CLN* cln = signal_cln();
  // Before registration is done a candidate is dropped here, not queued for later.
  if (!sua || !candidate || signal_reg_state(cln) != SIGNAL_REG_DONE) return;
  SIG_TXBUF b;
  sig_txbuf_init(&b);
  if (sig_build_trickle(&b, sua->sid, candidate)) {
    char* text = sig_txbuf_text(&b);
    log_print(HT_LOG_DBG, "%s, buff=%s, len=%d\r\n", "signal_send_trickle", text, (int)b.len);
    signal_send_frame(cln, text, (int)b.len, WS_OP_TEXT, "signal_send_trickle");
  }
  sig_txbuf_free(&b);
}

}  // namespace

// The lock is a function-local static, so it is constructed on first use whichever source file
// asks for it first.
std::mutex& signal_send_lock() {
  static std::mutex lock;
  return lock;
}

SIGNAL_CLN* signal_cln() { return &g_rtc_ctx.sig_cln; }

void signal_set_device_id(SIGNAL_CLN* cln, const char* id) {
  std::lock_guard<std::mutex> lock(g_id_lock);
  snprintf(cln->device_id, sizeof(cln->device_id), "%s", id ? id : "");
}

// Returns the length actually stored, without the NUL. With size 8 and a 12-character id, snprintf
// reports 12 but stores 7 characters, so 7 is returned.
int signal_get_device_id(char* out, int size) {
  if (!out || size <= 0) return 0;
  std::lock_guard<std::mutex> lock(g_id_lock);
  int n = snprintf(out, (size_t)size, "%s", signal_cln()->device_id);
  return n < size ? n : size - 1;
}

// The atomic add returns the new value, so two threads asking at once get different ids.
int signal_next_req_id(SIGNAL_CLN* cln) { return __atomic_add_fetch(&cln->req_id, 1, __ATOMIC_SEQ_CST); }

// The frame header goes directly in front of the payload, so text must have writable room before
// it, as the text of a SIG_TXBUF has. With an 8-byte header and 200 payload bytes, 208 bytes are
// sent from text - 8. Encoding and writing share one lock, which keeps frames of different threads
// from mixing.
int signal_send_frame(SIGNAL_CLN* cln, char* text, int len, int opcode, const char* caller) {
  if (!cln || !text || len < 0) return 0;
  int slen = -1;
  int flen = 0;
  {
    std::lock_guard<std::mutex> lock(signal_send_lock());
    int hlen = cln->http.cfd > 0 ? ws_encode_data(text, (uint32_t)len, opcode, 1) : 0;
    if (hlen > 0) {
      flen = hlen + len;
      slen = http_cln_tx(&cln->http, text - hlen, flen);
    }
  }
  // A closed socket or a failed encode leaves flen at 0, and a short write makes slen differ from
  // flen; both count as failure.
  if (slen != flen || flen == 0) {
    log_print(HT_LOG_ERR, "%s, message send failed. slen=%d\r\n", "signal_send_msg", slen);
    log_print(HT_LOG_ERR, "%s, send msg failed\r\n", caller);
    return 0;
  }
  return 1;
}

// A return of 1 means only that the request was written; the outcome of the registration arrives
// later.
int signal_register(SIGNAL_CLN* cln) {
  if (!cln) return 0;
  pc_set_trickle_sink(send_trickle);
  SIG_TXBUF b;
  sig_txbuf_init(&b);
  int id = signal_next_req_id(cln);
  int ok = sig_build_register_req_auth(&b, g_rtc_cfg.register_token, id);
  if (ok) {
    char* text = sig_txbuf_text(&b);
    signal_log_msg("signal_register", text, (int)b.len);
    // The state moves first: the result may arrive before the send returns.
    signal_set_reg_state(cln, SIGNAL_REG_SENT);
    ok = signal_send_frame(cln, text, (int)b.len, WS_OP_TEXT, "signal_register");
    // Without this the state would stay at SENT, waiting for the answer to a request that was not
    // fully sent.
    if (!ok) signal_set_reg_state(cln, SIGNAL_REG_NONE);
  }
  sig_txbuf_free(&b);
  return ok;
}

// The request id is drawn before the message is built, so a failed build or send leaves a gap in
// the numbering.
int signal_send_invite_msg(SIGNAL_CLN* cln, const char* session_id, const char* sdp) {
  if (!cln || !session_id || !sdp) return 0;
  SIG_TXBUF b;
  sig_txbuf_init(&b);
  int id = signal_next_req_id(cln);
  int ok = sig_build_invite_req(&b, session_id, sdp, id);
  if (ok) {
    char* text = sig_txbuf_text(&b);
    signal_log_msg("signal_send_invite", text, (int)b.len);
    ok = signal_send_frame(cln, text, (int)b.len, WS_OP_TEXT, "signal_send_invite");
  }
  sig_txbuf_free(&b);
  return ok;
}

int signal_send_close_msg(SIGNAL_CLN* cln, const char* session_id, const char* reason) {
  if (!cln || !session_id || !session_id[0]) return 0;
  // Unlike the invite, a close is refused here unless registration is done, and it draws no
  // request id.
  if (signal_reg_state(cln) != SIGNAL_REG_DONE) return 0;
  SIG_TXBUF b;
  sig_txbuf_init(&b);
  int ok = sig_build_close_req(&b, session_id, reason);
  if (ok) {
    char* text = sig_txbuf_text(&b);
    log_print(HT_LOG_DBG, "%s, buff=%s, len=%d\r\n", __func__, text, (int)b.len);
    ok = signal_send_frame(cln, text, (int)b.len, WS_OP_TEXT, __func__);
  }
  sig_txbuf_free(&b);
  return ok;
}
