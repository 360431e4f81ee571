// RTSP message records (pooled), building, serializing and parsing, and the
// readers of the headers the RTSP client needs.
#pragma once
#include <cstdint>

#include "http/http_parse.h"
#include "runtime/ppstack.h"
#include "runtime/sys_buf.h"

// Method codes of RTSP requests.
enum {
  RTSP_MT_NULL = 0,
  RTSP_MT_DESCRIBE = 1,
  RTSP_MT_ANNOUNCE = 2,
  RTSP_MT_OPTIONS = 3,
  RTSP_MT_PAUSE = 4,
  RTSP_MT_PLAY = 5,
  RTSP_MT_RECORD = 6,
  RTSP_MT_REDIRECT = 7,
  RTSP_MT_SETUP = 8,
  RTSP_MT_SET_PARAMETER = 9,
  RTSP_MT_GET_PARAMETER = 10,
  RTSP_MT_TEARDOWN = 11,
};

enum {
  RTSP_MSG_NONE = -1,
  RTSP_MSG_REQUEST = 0,
  RTSP_MSG_RESPONSE = 1,
};

// Content type code of an SDP body.
#define RTSP_CTT_SDP 2

// Room an outgoing message's start line and header values share.
#define RTSP_TX_TEXT_SIZE 1600
// Largest received message (header block plus body) the client accepts.
#define RTSP_MAX_MSG_SIZE (64 * 1024)

struct RTSP_MSG {
  int32_t msg_type;       // RTSP_MSG_*
  uint32_t msg_sub_type;  // method code (request) or status code (response)
  char first_line[32];    // method name or "RTSP/1.0"
  char* value_string;     // rest of the start line
  PPS_CTX hdr_ctx;        // header lines (HDRV), in order
  PPS_CTX ctt_ctx;        // body lines (HDRV)
  int32_t hdr_len;        // start line and header block
  int32_t ctt_parse_len;  // bytes taken by the body parse
  uint32_t ctt_type;      // RTSP_CTT_SDP or 0
  uint32_t ctt_len;       // Content-Length
  char* msg_buf;          // text buffer (net_buf unit, or heap when larger)
  uint32_t buf_used;      // bytes taken by building
  uint32_t buf_size;      // capacity of msg_buf
};

// The message pool (2 x proxy entries + 32 records), created at start-up;
// kept when it exists.
int rtsp_msg_buf_init(uint32_t num);
void rtsp_msg_buf_deinit();
PPS_CTX* rtsp_msg_buf_pool();

// A zeroed record with a 2048-byte text buffer and two empty line lists;
// null when the pool or net_buf is empty.
RTSP_MSG* rtsp_get_msg_buf();
// The same with a text buffer of at least size bytes (received messages).
RTSP_MSG* rtsp_get_msg_buf_size(uint32_t size);
// Returns the line nodes, the text buffer and the record to their pools.
void rtsp_free_msg(RTSP_MSG* msg);

// Building: the method name and the formatted rest of the start line; one
// header line. A line that cannot be formatted or does not fit is left out
// (logged). 1 added, 0 not.
int rtsp_add_tx_msg_fline(RTSP_MSG* msg, const char* method, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int rtsp_add_tx_msg_line(RTSP_MSG* msg, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Serializes start line, headers, the empty line and body lines into buf.
// Returns the length, or -1 when it does not fit.
int rtsp_msg_serialize(RTSP_MSG* msg, char* buf, int size);

// Parsing (text is written in place). Start line, headers and content
// headers: bytes taken, or -1.
int rtsp_msg_parse_part1(char* text, int len, RTSP_MSG* msg);
// Lines of "name<sep>value" into list up to the empty line; bytes, or -1.
// With last_line_open the text may end without a final line end (bodies).
int rtsp_line_parse(char* text, int len, char sep, PPS_CTX* list, bool last_line_open = false);
// The body (len bytes at body): lines with '=' or else ':'. 1 parsed, 0 not.
int rtsp_msg_parse_body(char* body, int len, RTSP_MSG* msg);

// 1 when data begins with "RTSP/1.0" or one of the eleven method names.
int rtsp_is_msg_start(const char* data, int len);
// 1 when the len bytes could still become such a start (a proper prefix).
int rtsp_is_msg_start_prefix(const char* data, int len);
// Method name of a code, or "".
const char* rtsp_method_name(int code);

// First header whose name matches without regard to case, or null.
HDRV* rtsp_get_headline(RTSP_MSG* msg, const char* name);
// Session header: id up to ';' (63 characters) and "timeout=" (<= 0 -> 60,
// below 10 -> 10; left unchanged without it). 1 when the header is there.
int rtsp_get_session_info(RTSP_MSG* msg, char* sid, int sid_size, int* timeout);
// Bounded, lower-cased copy of a header value into buf (256); 0 when the
// value has 256 characters or more.
int rtsp_get_headline_string(const char* value, char* buf, int size);
// A parameter of the Transport header; 1 found.
int rtsp_get_transport_param(RTSP_MSG* msg, const char* name, char* out, int size);
// Its first number ("a-b" gives a); -1 when absent or not a number.
int rtsp_get_transport_port(RTSP_MSG* msg, const char* name);

// The first usable Digest challenge (MD5 or SHA-256) of the message's
// WWW-Authenticate headers, read into info. 1 found.
int rtsp_find_digest_challenge(RTSP_MSG* msg, DIGEST_INFO* info);
