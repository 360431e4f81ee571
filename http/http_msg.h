// Parsed HTTP message record and its pool.
#pragma once
#include <cstdint>

#include "runtime/ppstack.h"
#include "runtime/sys_buf.h"

// Request method codes.
enum {
  HTTP_MT_NULL = 0,
  HTTP_MT_GET = 1,
  HTTP_MT_HEAD = 2,
  HTTP_MT_MPOST = 3,
  HTTP_MT_MSEARCH = 4,
  HTTP_MT_NOTIFY = 5,
  HTTP_MT_POST = 6,
  HTTP_MT_SUBSCRIBE = 7,
  HTTP_MT_UNSUBSCRIBE = 8,
  HTTP_MT_DELETE = 9,
  HTTP_MT_PUT = 10,
  HTTP_MT_PATCH = 11,
  HTTP_MT_OPTIONS = 12,
};

// Content type codes.
enum {
  CTT_NULL = 0,
  CTT_SDP = 1,
  CTT_TXT = 2,
  CTT_HTM = 3,
  CTT_XML = 4,
  CTT_BIN = 5,
  CTT_JPG = 6,
  CTT_RTSP_TUNNELLED = 7,
  CTT_MULTIPART = 8,
  CTT_FLV = 9,
  CTT_JSON = 10,
};

// Message types.
enum {
  HTTP_MSG_NONE = -1,
  HTTP_MSG_REQUEST = 0,
  HTTP_MSG_RESPONSE = 1,
};

struct HTTPMSG {
  int32_t msg_type;       // -1 not recognised, 0 request, 1 response
  uint32_t msg_sub_type;  // method code (request) or status code (response)
  char first_line[32];    // first token of the first line, at most 30 characters
  char* value_string;     // first line after the first token and its blanks
  PPS_CTX hdr_ctx;        // HDRV per header line, in order of arrival (no mutex)
  PPS_CTX ctt_ctx;        // one HDRV for the body: empty name, value = body (no mutex)
  int32_t hdr_len;        // first line, header lines and the empty line
  uint32_t ctt_len;       // Content-Length, 0 when absent
  uint32_t ctt_type;      // CTT_* code
  char boundary[256];     // multipart/x-mixed-replace boundary without leading dashes
  int32_t keep_alive;     // Connection: keep-alive
  char* msg_buf;          // the message text, NUL-terminated (net_buf unit or heap)
};

// Creates the HTTP message pool with num units (kept when it already exists).
int http_msg_buf_init(uint32_t num);
void http_msg_buf_deinit();
PPS_CTX* http_msg_buf_pool();

// Takes a zeroed message with a buffer of at least size bytes, or null.
HTTPMSG* http_get_msg_buf(int size);
// Returns the message, its header lines and its buffer to their pools.
void http_free_msg(HTTPMSG* msg);
