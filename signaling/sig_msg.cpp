#include "signaling/sig_msg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void sig_txbuf_init(SIG_TXBUF* b) {
  // base points into the struct itself, so a SIG_TXBUF must not be copied by value: the copy would
  // still refer to the storage of the original.
  b->base = b->inline_buf;
  b->cap = sizeof(b->inline_buf);
  b->len = 0;
  // Init clears the limit, so a caller that wants one sets it afterwards.
  b->limit = 0;
  b->failed = 0;
  b->inline_buf[SIG_TX_HEADROOM] = '\0';
}

void sig_txbuf_free(SIG_TXBUF* b) {
  if (b->base != b->inline_buf) free(b->base);
  // Leaves an empty buffer that can be filled again, without limit or failure mark.
  sig_txbuf_init(b);
}

// Makes room for extra more text bytes (plus the terminator).
static int sig_txbuf_reserve(SIG_TXBUF* b, size_t extra) {
  if (b->failed) return 0;
  // Only text bytes count, and reaching the limit exactly is allowed: with limit 100 and len 90,
  // 10 more bytes pass and 11 fail.
  if (b->limit != 0 && b->len + extra > b->limit) {
    b->failed = 1;
    return 0;
  }
  size_t need = SIG_TX_HEADROOM + b->len + extra + 1;
  if (need <= b->cap) return 1;
  // Doubling keeps repeated small appends from reallocating each time. The inline capacity is 14 +
  // 4064 + 1 = 4079, so a text of 5000 bytes needs 5015 and gets 8158.
  size_t cap = b->cap * 2;
  while (cap < need) cap *= 2;
  char* p = static_cast<char*>(malloc(cap));
  if (p == nullptr) {
    b->failed = 1;
    return 0;
  }
  // The terminator is copied too, so the text stays valid even before the caller appends.
  memcpy(p, b->base, SIG_TX_HEADROOM + b->len + 1);
  if (b->base != b->inline_buf) free(b->base);
  b->base = p;
  b->cap = cap;
  return 1;
}

// text must not point into b itself, because growing may free the block it lies in.
int sig_txbuf_put(SIG_TXBUF* b, const char* text, size_t len) {
  if (!sig_txbuf_reserve(b, len)) return 0;
  char* dst = b->base + SIG_TX_HEADROOM + b->len;
  memcpy(dst, text, len);
  dst[len] = '\0';
  b->len += len;
  return 1;
}

int sig_txbuf_puts(SIG_TXBUF* b, const char* text) { return sig_txbuf_put(b, text, strlen(text)); }

// Short escapes JSON has for control characters; others are written \u00XX.
static char sig_short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

static size_t sig_escaped_char_len(unsigned char c) {
  if (sig_short_escape(c) != 0) return 2;
  return c < 0x20 ? 6 : 1;
}

size_t sig_escaped_len(const char* in) {
  size_t n = 0;
  for (const char* p = in; *p != '\0'; p++) n += sig_escaped_char_len(static_cast<unsigned char>(*p));
  return n;
}

// Writes the escaped form of in to dst, which has room for it.
static void sig_escape_into(const char* in, char* dst) {
  static const char hex[] = "0123456789abcdef";
  for (const char* p = in; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    char e = sig_short_escape(c);
    if (e != 0) {
      *dst++ = '\\';
      *dst++ = e;
    } else if (c < 0x20) {
      memcpy(dst, "\\u00", 4);
      dst[4] = hex[c >> 4];
      dst[5] = hex[c & 15];
      dst += 6;
    } else {
      *dst++ = *p;
    }
  }
  *dst = '\0';
}

int sig_escape(const char* in, char* out, size_t out_size) {
  size_t n = sig_escaped_len(in);
  // The extra byte is for the terminator; on -1 out is left untouched.
  if (n + 1 > out_size) return -1;
  sig_escape_into(in, out);
  return static_cast<int>(n);
}

int sig_txbuf_put_esc(SIG_TXBUF* b, const char* text) {
  // Measuring first lets the escaped form be written straight into the buffer, with no temporary
  // copy.
  size_t n = sig_escaped_len(text);
  if (!sig_txbuf_reserve(b, n)) return 0;
  sig_escape_into(text, b->base + SIG_TX_HEADROOM + b->len);
  b->len += n;
  return 1;
}

int sig_txbuf_put_int(SIG_TXBUF* b, int value) {
  // The longest value, -2147483648, takes 11 characters plus the terminator.
  char num[16];
  int n = snprintf(num, sizeof(num), "%d", value);
  return sig_txbuf_put(b, num, static_cast<size_t>(n));
}

int sig_txbuf_format(SIG_TXBUF* b, const char* tpl, const SIG_ARG* args, int count) {
  int used = 0;
  // run marks the start of literal text not yet appended; it is flushed at each conversion and
  // once more after the loop.
  const char* run = tpl;
  for (const char* p = tpl; *p != '\0'; p++) {
    if (*p != '%') continue;
    sig_txbuf_put(b, run, static_cast<size_t>(p - run));
    char conv = p[1];
    if (conv == '%') {
      sig_txbuf_put(b, "%", 1);
    } else {
      // A lone "%" at the end of the template makes conv the terminator and is rejected here, so p
      // never steps past the end. On a mismatch the text appended so far remains and failed is not
      // set, so callers must check the result.
      if (used >= count || (conv != 's' && conv != 'd')) return 0;
      const SIG_ARG& a = args[used++];
      if (conv == 'd' && a.type != SIG_ARG_INT) return 0;
      // "%s" takes escaped or raw text, "%d" an integer only.
      if (conv == 's' && a.type == SIG_ARG_INT) return 0;
      if (a.type == SIG_ARG_INT) {
        sig_txbuf_put_int(b, a.value);
      } else if (a.type == SIG_ARG_RAW) {
        sig_txbuf_puts(b, a.text);
      } else {
        sig_txbuf_put_esc(b, a.text);
      }
    }
    // Steps onto the conversion character, and the loop steps past it. In "id: %d}" p goes from 4
    // to 5 and run becomes 6, the brace.
    p++;
    run = p + 1;
  }
  sig_txbuf_puts(b, run);
  // Unused arguments are a mismatch as well, and failed covers the appends whose results were not
  // checked.
  return (used == count && !b->failed) ? 1 : 0;
}

int sig_build_register_req(SIG_TXBUF* b, int id) {
  SIG_ARG a[] = {sig_arg_int(id)};
  return sig_txbuf_format(b, SIG_TPL_REGISTER_REQ, a, 1);
}

int sig_build_register_req_auth(SIG_TXBUF* b, const char* token, int id) {
  if (!token || !token[0]) return sig_build_register_req(b, id);
  SIG_ARG a[] = {sig_arg_esc(token), sig_arg_int(id)};
  return sig_txbuf_format(b, SIG_TPL_REGISTER_REQ_AUTH, a, 2);
}

int sig_build_register_res(SIG_TXBUF* b, const char* conn_id, int id) {
  SIG_ARG a[] = {sig_arg_esc(conn_id), sig_arg_int(id)};
  return sig_txbuf_format(b, SIG_TPL_REGISTER_RES, a, 2);
}

int sig_build_connect_req(SIG_TXBUF* b, const char* session, const char* streamid, const char* ice_list, int id) {
  return sig_build_connect_req_auth(b, session, streamid, ice_list, nullptr, id);
}

int sig_build_connect_req_auth(SIG_TXBUF* b, const char* session, const char* streamid, const char* ice_list,
                               const char* authorization, int id) {
  if (authorization == nullptr || authorization[0] == '\0') {
    SIG_ARG a[] = {sig_arg_esc(session), sig_arg_esc(streamid), sig_arg_raw(ice_list), sig_arg_int(id)};
    return sig_txbuf_format(b, SIG_TPL_CONNECT_REQ, a, 4);
  }
  SIG_ARG a[] = {sig_arg_esc(session), sig_arg_esc(streamid), sig_arg_raw(ice_list), sig_arg_esc(authorization),
                 sig_arg_int(id)};
  return sig_txbuf_format(b, SIG_TPL_CONNECT_REQ_AUTH, a, 5);
}

int sig_build_connect_res(SIG_TXBUF* b, const char* session, const char* ice_list, int id) {
  SIG_ARG a[] = {sig_arg_esc(session), sig_arg_raw(ice_list), sig_arg_int(id)};
  return sig_txbuf_format(b, SIG_TPL_CONNECT_RES, a, 3);
}

int sig_build_connect_ack(SIG_TXBUF* b, int id) {
  SIG_ARG a[] = {sig_arg_int(id)};
  return sig_txbuf_format(b, SIG_TPL_CONNECT_ACK, a, 1);
}

int sig_build_invite_req(SIG_TXBUF* b, const char* session, const char* offer, int id) {
  SIG_ARG a[] = {sig_arg_esc(session), sig_arg_esc(offer), sig_arg_int(id)};
  return sig_txbuf_format(b, SIG_TPL_INVITE_REQ, a, 3);
}

int sig_build_invite_relay(SIG_TXBUF* b, const char* session, const char* offer, int id) {
  SIG_ARG a[] = {sig_arg_esc(session), sig_arg_esc(offer), sig_arg_int(id)};
  return sig_txbuf_format(b, SIG_TPL_INVITE_RELAY, a, 3);
}

int sig_build_answer_relay(SIG_TXBUF* b, const char* session, const char* answer, int id) {
  SIG_ARG a[] = {sig_arg_esc(session), sig_arg_esc(answer), sig_arg_int(id)};
  return sig_txbuf_format(b, SIG_TPL_ANSWER_RELAY, a, 3);
}

int sig_build_trickle(SIG_TXBUF* b, const char* session, const char* candidate) {
  SIG_ARG a[] = {sig_arg_esc(session), sig_arg_esc(candidate)};
  return sig_txbuf_format(b, SIG_TPL_TRICKLE, a, 2);
}

int sig_build_close(SIG_TXBUF* b, const char* session) { return sig_build_close_relay(b, session, nullptr); }

int sig_build_close_relay(SIG_TXBUF* b, const char* session, const char* reason) {
  if (reason == nullptr || reason[0] == '\0') {
    SIG_ARG a[] = {sig_arg_esc(session)};
    return sig_txbuf_format(b, SIG_TPL_CLOSE, a, 1);
  }
  SIG_ARG a[] = {sig_arg_esc(session), sig_arg_esc(reason)};
  return sig_txbuf_format(b, SIG_TPL_CLOSE_REASON, a, 2);
}

int sig_build_close_req(SIG_TXBUF* b, const char* session, const char* reason) {
  if (reason == nullptr || reason[0] == '\0') {
    SIG_ARG a[] = {sig_arg_esc(session)};
    return sig_txbuf_format(b, SIG_TPL_CLOSE_REQ, a, 1);
  }
  SIG_ARG a[] = {sig_arg_esc(session), sig_arg_esc(reason)};
  return sig_txbuf_format(b, SIG_TPL_CLOSE_REQ_REASON, a, 2);
}

void sig_make_id(char* out, size_t out_size, uint32_t tick_ms, uint32_t rnd) {
  // The mask keeps the second part at four digits, so the text is always 8 + 1 + 4 = 13
  // characters: rnd 0x12345 gives 2345.
  snprintf(out, out_size, SIG_ID_FORMAT, tick_ms, rnd & 0xFFFFu);
}

void sig_make_ping_payload(char* out, size_t out_size, uint32_t tick_ms, uint32_t rnd) {
  snprintf(out, out_size, SIG_PING_FORMAT, tick_ms, rnd);
}

int sig_make_refusal(char* out, size_t out_size, int code, const char* reason) {
  int n = snprintf(out, out_size, SIG_REFUSAL_FORMAT, code, reason, SIG_WS_VERSION);
  // snprintf returns the length it wanted, so n equal to out_size already means the last character
  // was cut.
  return (n < 0 || static_cast<size_t>(n) >= out_size) ? -1 : n;
}
