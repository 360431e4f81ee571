// Signaling wire protocol: the JSON message texts exchanged between the
// signaling server, the media server (device) and the browser, and the
// builders that fill them in.
#pragma once
#include <cstddef>
#include <cstdint>

// Message templates. In every "%s" that stands inside a JSON string the
// inserted text is escaped (sig_escape), control characters included, so
// every message is strict JSON; the ICE server list is inserted raw.
#define SIG_TPL_REGISTER_REQ "{\"jsonrpc\": \"2.0\", \"method\": \"register\", \"params\": {\"authorization\": \"\"}, \"id\": %d}"
#define SIG_TPL_REGISTER_REQ_AUTH \
  "{\"jsonrpc\": \"2.0\", \"method\": \"register\", \"params\": {\"authorization\": \"%s\"}, \"id\": %d}"
#define SIG_TPL_REGISTER_RES "{\"jsonrpc\": \"2.0\", \"result\":  { \"id\": \"%s\" }, \"id\": %d}"
#define SIG_TPL_CONNECT_REQ                                                                                      \
  "{\"jsonrpc\": \"2.0\", \"method\": \"connect\", \"params\": { \"session\": \"%s\", \"streamid\": \"%s\", " \
  "\"iceServers\": [%s]}, \"id\": %d}"
// The connect request with the browser's authorization, when it sent one.
#define SIG_TPL_CONNECT_REQ_AUTH                                                                                 \
  "{\"jsonrpc\": \"2.0\", \"method\": \"connect\", \"params\": { \"session\": \"%s\", \"streamid\": \"%s\", " \
  "\"iceServers\": [%s], \"authorization\": \"%s\"}, \"id\": %d}"
#define SIG_TPL_CONNECT_RES "{\"jsonrpc\": \"2.0\", \"result\": { \"session\": \"%s\", \"iceServers\": [%s]}, \"id\": %d}"
#define SIG_TPL_CONNECT_ACK "{\"jsonrpc\": \"2.0\", \"result\": { }, \"id\": %d}"
#define SIG_TPL_INVITE_REQ \
  "{\"jsonrpc\": \"2.0\", \"method\": \"invite\", \"params\": {\"session\": \"%s\", \"offer\": \"%s\"}, \"id\": %d}"
#define SIG_TPL_INVITE_RELAY \
  "{\"jsonrpc\": \"2.0\", \"method\": \"invite\", \"params\": { \"session\": \"%s\", \"offer\": \"%s\" }, \"id\": %d}"
#define SIG_TPL_ANSWER_RELAY \
  "{\"jsonrpc\": \"2.0\", \"result\": {\"session\": \"%s\", \"answer\": \"%s\"}, \"id\": %d}"
#define SIG_TPL_TRICKLE \
  "{\"jsonrpc\": \"2.0\", \"method\": \"trickle\", \"params\": { \"session\": \"%s\", \"candidate\": \"%s\" }}"
#define SIG_TPL_CLOSE "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": { \"session\": \"%s\" }}"
// The relayed close when the sender gave a reason.
#define SIG_TPL_CLOSE_REASON \
  "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": { \"session\": \"%s\", \"reason\": \"%s\" }}"
// A party's own close request, with or without a reason.
#define SIG_TPL_CLOSE_REQ "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": {\"session\": \"%s\"}}"
#define SIG_TPL_CLOSE_REQ_REASON \
  "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": {\"session\": \"%s\", \"reason\": \"%s\"}}"

// Texts the device's web server publishes to browsers.
#define SIG_TPL_GETDEVICEID "{\"deviceid\":\"%s\"}"
#define SIG_TPL_GETMEETPOINT "{\"meetpoint\":\"%s\"}"

// Identifiers: millisecond tick and a 16-bit random number.
#define SIG_ID_FORMAT "%08X-%04X"
// Keepalive ping payload: millisecond tick and a random number.
#define SIG_PING_FORMAT "%08x%08x"
// Payload of every close frame the programs send.
#define SIG_CLOSE_PAYLOAD "closing"

// Method names (compared without regard to case).
#define SIG_METHOD_REGISTER "register"
#define SIG_METHOD_CONNECT "connect"
#define SIG_METHOD_INVITE "invite"
#define SIG_METHOD_TRICKLE "trickle"
#define SIG_METHOD_CLOSE "close"

// WebSocket handshake.
#define SIG_WS_VERSION 13
#define SIG_WS_GUID "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
#define SIG_HTTP_STATUS_LINE "HTTP/1.1 %d %s\r\n"
#define SIG_REFUSAL_FORMAT "HTTP/1.1 %d %s\r\nSec-WebSocket-Version: %d\r\n\r\n"
#define SIG_UPGRADE_REQUIRED_CODE 426
#define SIG_UPGRADE_REQUIRED_TEXT "Upgrade Required"
#define SIG_UNAVAILABLE_CODE 480
#define SIG_UNAVAILABLE_TEXT "Temporary unavailable"
#define SIG_FORBIDDEN_CODE 403
#define SIG_FORBIDDEN_TEXT "Forbidden"

// Sizes of the fixed message buffers; longer messages grow past them.
constexpr size_t SIG_MSG_BUF_SMALL = 992;   // messages 2, 3, 4, 9, 10
constexpr size_t SIG_MSG_BUF_LARGE = 4064;  // messages 7, 8
constexpr size_t SIG_ICE_LIST_BUF = 1024;   // the ICE server list
// Room kept in front of every message for a WebSocket frame header.
constexpr size_t SIG_TX_HEADROOM = 14;

// A message under construction. It starts in the inline storage and moves
// to one heap block when the text outgrows it, so nothing is cut. The text
// is kept NUL-terminated with SIG_TX_HEADROOM free bytes in front of it.
struct SIG_TXBUF {
  char* base;     // start of storage (inline or heap)
  size_t cap;     // bytes of storage
  size_t len;     // text bytes after the headroom
  size_t limit;   // the text may not grow beyond this (0: no limit)
  int failed;     // an append failed: out of memory or over the limit
  char inline_buf[SIG_TX_HEADROOM + SIG_MSG_BUF_LARGE + 1];
};

void sig_txbuf_init(SIG_TXBUF* b);
void sig_txbuf_free(SIG_TXBUF* b);
inline char* sig_txbuf_text(SIG_TXBUF* b) { return b->base + SIG_TX_HEADROOM; }

// Append raw text, escaped text (JSON string escapes: a backslash before
// each double quote and backslash, \b \f \n \r \t, other control characters
// as \u00XX), a decimal integer. Return 1, or 0 when the buffer failed.
int sig_txbuf_put(SIG_TXBUF* b, const char* text, size_t len);
int sig_txbuf_puts(SIG_TXBUF* b, const char* text);
int sig_txbuf_put_esc(SIG_TXBUF* b, const char* text);
int sig_txbuf_put_int(SIG_TXBUF* b, int value);

// Escapes into out (NUL-terminated); returns the escaped length, or -1 when
// out is too small.
int sig_escape(const char* in, char* out, size_t out_size);
size_t sig_escaped_len(const char* in);

// One argument of a template: a text inserted escaped (into a JSON string),
// a text inserted raw (JSON), or an integer.
enum { SIG_ARG_ESC = 0, SIG_ARG_RAW = 1, SIG_ARG_INT = 2 };
struct SIG_ARG {
  int type;
  const char* text;
  int value;
};
inline SIG_ARG sig_arg_esc(const char* t) { return SIG_ARG{SIG_ARG_ESC, t ? t : "", 0}; }
inline SIG_ARG sig_arg_raw(const char* t) { return SIG_ARG{SIG_ARG_RAW, t ? t : "", 0}; }
inline SIG_ARG sig_arg_int(int v) { return SIG_ARG{SIG_ARG_INT, nullptr, v}; }

// Appends a template with its "%s" and "%d" conversions replaced in order by
// args; "%%" is a percent sign. Returns 1, or 0 on a mismatch or failure.
int sig_txbuf_format(SIG_TXBUF* b, const char* tpl, const SIG_ARG* args, int count);

// The message builders (append to b; return 1 or 0).
int sig_build_register_req(SIG_TXBUF* b, int id);
// Template 1 with a token in "authorization" (the signaling server's
// register_token); null or "" gives template 1 itself.
int sig_build_register_req_auth(SIG_TXBUF* b, const char* token, int id);
int sig_build_register_res(SIG_TXBUF* b, const char* conn_id, int id);
int sig_build_connect_req(SIG_TXBUF* b, const char* session, const char* streamid, const char* ice_list, int id);
int sig_build_connect_res(SIG_TXBUF* b, const char* session, const char* ice_list, int id);
int sig_build_connect_ack(SIG_TXBUF* b, int id);
int sig_build_invite_req(SIG_TXBUF* b, const char* session, const char* offer, int id);
int sig_build_invite_relay(SIG_TXBUF* b, const char* session, const char* offer, int id);
int sig_build_answer_relay(SIG_TXBUF* b, const char* session, const char* answer, int id);
int sig_build_trickle(SIG_TXBUF* b, const char* session, const char* candidate);
int sig_build_close(SIG_TXBUF* b, const char* session);
// Template 3 plus "authorization" when authorization is neither null nor empty.
int sig_build_connect_req_auth(SIG_TXBUF* b, const char* session, const char* streamid, const char* ice_list,
                               const char* authorization, int id);
// Template 10, plus "reason" when reason is neither null nor empty.
int sig_build_close_relay(SIG_TXBUF* b, const char* session, const char* reason);
// A party's close request for a session, with an optional reason text
// (null or "" leaves the member out): {"jsonrpc": "2.0", "method": "close",
// "params": {"session": "<id>", "reason": "<text>"}}.
int sig_build_close_req(SIG_TXBUF* b, const char* session, const char* reason);

// Connection and session identifiers ("%08X-%04X"); out needs 14 bytes.
void sig_make_id(char* out, size_t out_size, uint32_t tick_ms, uint32_t rnd);
// Keepalive ping payload ("%08x%08x"); out needs 17 bytes.
void sig_make_ping_payload(char* out, size_t out_size, uint32_t tick_ms, uint32_t rnd);
// Refusal of an upgrade or a connect: status line, version line, empty line.
int sig_make_refusal(char* out, size_t out_size, int code, const char* reason);
