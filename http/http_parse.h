// In-place parser of HTTP messages into HTTPMSG records.
#pragma once
#include "http/http_msg.h"

// Fields of a Digest (server side) or of a challenge plus credentials
// (client side). Text sizes include the terminating NUL.
struct DIGEST_INFO {
  char auth_name[64];
  char auth_pwd[64];
  char auth_uri[256];
  char auth_qop[32];
  char auth_nonce[128];
  char auth_cnonce[128];
  char auth_realm[128];
  char auth_algorithm[32];
  int32_t auth_opaque_flag;
  char auth_opaque[128];
  uint32_t auth_nc;
  char auth_ncstr[12];
  char auth_response[100];
};

// 1 when data begins with a known method name or "HTTP/1.1" / "HTTP/1.0".
int http_is_msg_start(const char* data);

// Parses the first line and the header section of text (length len, written
// in place). Returns the bytes taken, or -1.
int http_msg_parse_part1(char* text, int len, HTTPMSG* msg);
// Attaches the body; returns its length (text length for textual types), or -1.
int http_msg_parse_part2(char* body, int len, HTTPMSG* msg);
// Parses header lines into line_list up to the empty line; bytes consumed or -1.
int http_line_parse(char* text, int len, PPS_CTX* line_list);

// First header line whose name equals name ignoring case, or null.
HDRV* http_get_headline(HTTPMSG* msg, const char* name);
// Next "WWW-Authenticate" line after line, or null.
HDRV* http_get_next_auth_headline(HTTPMSG* msg, HDRV* line);
// 1 when a Digest "Authorization" header was read into info.
int http_get_digest_info(HTTPMSG* msg, DIGEST_INFO* info);

// The body attached by http_msg_parse_part2, or null.
char* http_get_ctt(HTTPMSG* msg);
