// Parsing of received RTSP messages (start line, headers, body lines) and
// the readers of Session, Transport, Public and WWW-Authenticate.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/text_util.h"
#include "sources/http_client.h"
#include "sources/rtsp_msg.h"

namespace {

// Turns received text into RTSP_MSG records and answers questions about their headers.
// rtsp_msg_parse_part1() cuts off the start line, hands the rest to rtsp_line_parse() and reads
// the content headers; rtsp_msg_parse_body() runs the same line parser over the body. Names are
// copied, but values point into the caller's text, where line ends become NUL, so that text must
// live as long as the record's values are used. The header readers search the parsed list and
// report a missing header by their return value.
const char* const kMethods[] = {"",      "DESCRIBE", "ANNOUNCE",      "OPTIONS",       "PAUSE",   "PLAY",
                                "RECORD", "REDIRECT", "SETUP", "SET_PARAMETER", "GET_PARAMETER", "TEARDOWN"};
// Includes the empty entry 0. The index is the RTSP_MT_ code, so the order must follow the enum:
// SETUP is entry 8.
constexpr int kMethodCount = 12;
const char kRtspVersion[] = "RTSP/1.0";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Finds the end of the line at text: CR LF and LF LF count as one end, a
// lone CR or LF as one; a line ending in ',' continues on the next one.
// The end characters become NUL. Returns the bytes taken, or -1 when no end
// lies within len (with open_end the end of the text ends the line).
int find_line(char* text, int len, int* line_len, bool open_end) {
  int i = 0;
  for (;;) {
    while (i < len && text[i] != '\r' && text[i] != '\n') i++;
    if (i >= len) {
      // An open end needs at least one character; an empty rest is no line.
      if (!open_end || i == 0) return -1;
      *line_len = i;
      return len;
    }
    int end_len = (i + 1 < len && text[i + 1] == '\n') ? 2 : 1;
    // In "Public: PLAY,\r\nPAUSE" the CR and LF become blanks and the search goes on, so the value
    // reads as one line.
    if (i > 0 && text[i - 1] == ',') {
      for (int k = 0; k < end_len; k++) text[i + k] = ' ';
      i += end_len;
      continue;
    }
    for (int k = 0; k < end_len; k++) text[i + k] = '\0';
    *line_len = i;
    return i + end_len;
  }
}

// Decimal value of an all-digit token; false otherwise.
bool parse_status(const char* s, uint32_t* out) {
  // Nine digits at most keep the value, up to 999999999, within 32 bits.
  if (!*s || strlen(s) > 9) return false;
  for (const char* p = s; *p; p++)
    if (!isdigit((unsigned char)*p)) return false;
  *out = uint32_t(strtoul(s, nullptr, 10));
  return true;
}

bool parse_start_line(char* line, int line_len, RTSP_MSG* msg) {
  char key[31];
  int pos = 0;
  if (!get_word(line, line_len, &pos, key, sizeof(key)) || key[0] == '\0') return false;
  snprintf(msg->first_line, sizeof(msg->first_line), "%s", key);
  while (pos < line_len && is_blank(line[pos])) pos++;
  // For "RTSP/1.0 200 OK" this is "200 OK"; the status number is then read from the same place.
  msg->value_string = line + pos;
  if (strcasecmp(key, kRtspVersion) == 0) {
    char status[32];
    if (!get_word(line, line_len, &pos, status, sizeof(status))) return false;
    if (!parse_status(status, &msg->msg_sub_type)) return false;
    msg->msg_type = RTSP_MSG_RESPONSE;
    return true;
  }
  msg->msg_type = RTSP_MSG_REQUEST;
  // An unknown first word still passes as a request, with RTSP_MT_NULL as its code.
  msg->msg_sub_type = RTSP_MT_NULL;
  for (int i = 1; i < kMethodCount; i++)
    if (strcasecmp(key, kMethods[i]) == 0) msg->msg_sub_type = uint32_t(i);
  return true;
}

// Content-Length with saturation (an absurd value is refused by the caller).
uint32_t parse_length(const char* s) {
  while (is_blank(*s)) s++;
  uint64_t v = 0;
  for (; isdigit((unsigned char)*s); s++) {
    v = v * 10 + uint64_t(*s - '0');
    // Tested after each digit, so v is within 32 bits before the next multiplication and the
    // 64-bit sum cannot overflow; 4294967296 gives 0xFFFFFFFF.
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return uint32_t(v);
}

void read_content_headers(RTSP_MSG* msg) {
  if (HDRV* len = rtsp_get_headline(msg, "Content-Length")) {
    msg->ctt_len = parse_length(len->value_string ? len->value_string : "");
  }
  if (HDRV* type = rtsp_get_headline(msg, "Content-Type")) {
    const char* v = type->value_string ? type->value_string : "";
    char word[64];
    int pos = 0;
    if (get_word(v, int(strlen(v)), &pos, word, sizeof(word)) && strcasecmp(word, "application/sdp") == 0) {
      msg->ctt_type = RTSP_CTT_SDP;
    }
  }
}

}  // namespace

const char* rtsp_method_name(int code) { return code > 0 && code < kMethodCount ? kMethods[code] : ""; }

// The comparison respects case, unlike parse_start_line(), and looks at the beginning only, so
// "PLAYER" counts as a start.
int rtsp_is_msg_start(const char* data, int len) {
  if (!data || len <= 0) return 0;
  if (len >= 8 && memcmp(data, kRtspVersion, 8) == 0) return 1;
  for (int i = 1; i < kMethodCount; i++) {
    int n = int(strlen(kMethods[i]));
    if (len >= n && memcmp(data, kMethods[i], size_t(n)) == 0) return 1;
  }
  return 0;
}

// "PLA" gives 1 because it may become PLAY; the whole "PLAY" gives 0 here and 1 in
// rtsp_is_msg_start().
int rtsp_is_msg_start_prefix(const char* data, int len) {
  if (!data || len <= 0) return 0;
  if (len < 8 && memcmp(data, kRtspVersion, size_t(len)) == 0) return 1;
  for (int i = 1; i < kMethodCount; i++) {
    int n = int(strlen(kMethods[i]));
    if (len < n && memcmp(data, kMethods[i], size_t(len)) == 0) return 1;
  }
  return 0;
}

// A failure leaves the nodes added so far in list; the caller has to free them.
int rtsp_line_parse(char* text, int len, char sep, PPS_CTX* list, bool last_line_open) {
  if (!text || len < 0 || !list) return -1;
  int consumed = 0;
  while (consumed < len) {
    int line_len = 0;
    int taken = find_line(text + consumed, len - consumed, &line_len, last_line_open);
    if (taken < 0) return -1;
    char* line = text + consumed;
    consumed += taken;
    if (line_len == 0) return consumed;  // the empty line ends the block
    char name[256];
    int pos = 0;
    // sep has to stand where the name ends and still lie inside the line.
    if (!get_word(line, line_len, &pos, name, sizeof(name)) || pos >= line_len || line[pos] != sep) return -1;
    pos++;
    while (pos < line_len && is_blank(line[pos])) pos++;
    HDRV* node = hdrv_buf_get_idle();
    if (!node) {
      log_print(HT_LOG_ERR, "%s, hdrv_buf_get_idle return NULL!!!\r\n", "rtsp_line_parse");
      return -1;
    }
    snprintf(node->header, sizeof(node->header), "%.31s", name);
    node->value_string = line + pos;
    pps_ul_add(list, node);
    while (consumed < len && (text[consumed] == '\r' || text[consumed] == '\n')) consumed++;
  }
  return consumed;
}

int rtsp_msg_parse_part1(char* text, int len, RTSP_MSG* msg) {
  if (!text || !msg || len <= 0) return -1;
  msg->msg_type = RTSP_MSG_NONE;
  int line_len = 0;
  int first = find_line(text, len, &line_len, false);
  if (first < 0 || !parse_start_line(text, line_len, msg)) {
    msg->msg_type = RTSP_MSG_NONE;
    return -1;
  }
  int hdr = 0;
  if (first < len) {
    hdr = rtsp_line_parse(text + first, len - first, ':', &msg->hdr_ctx);
    // Without headers, the closing CR LF alone still gives 2 here.
    if (hdr <= 0) return -1;
  }
  // Needs the finished header list, which it searches by name.
  read_content_headers(msg);
  msg->hdr_len = first + hdr;
  return msg->hdr_len;
}

int rtsp_msg_parse_body(char* body, int len, RTSP_MSG* msg) {
  if (!body || !msg || len <= 0) return 0;
  // A failed '=' pass may have cut lines; keep a copy for the ':' pass.
  char* copy = static_cast<char*>(malloc(size_t(len) + 1));
  if (!copy) return 0;
  memcpy(copy, body, size_t(len));
  copy[len] = '\0';
  int n = rtsp_line_parse(body, len, '=', &msg->ctt_ctx, true);
  if (n < 0) {
    // The nodes point into the text that is about to be restored, so they go first.
    hdrv_ctx_free(&msg->ctt_ctx);
    // Writes len + 1 bytes: body must have room for one byte behind its end.
    memcpy(body, copy, size_t(len) + 1);
    n = rtsp_line_parse(body, len, ':', &msg->ctt_ctx, true);
    if (n < 0) hdrv_ctx_free(&msg->ctt_ctx);
  }
  free(copy);
  msg->ctt_parse_len = n < 0 ? 0 : n;
  return n < 0 ? 0 : 1;
}

HDRV* rtsp_get_headline(RTSP_MSG* msg, const char* name) {
  if (!msg || !name) return nullptr;
  HDRV* hit = nullptr;
  for (auto* line = static_cast<HDRV*>(pps_lookup_start(&msg->hdr_ctx)); line;
       line = static_cast<HDRV*>(pps_lookup_next(&msg->hdr_ctx, line))) {
    if (strcasecmp(line->header, name) == 0) {
      hit = line;
      break;
    }
  }
  // Runs after the break as well; the returned node still belongs to msg.
  pps_lookup_end(&msg->hdr_ctx);
  return hit;
}

int rtsp_get_session_info(RTSP_MSG* msg, char* sid, int sid_size, int* timeout) {
  HDRV* line = rtsp_get_headline(msg, "Session");
  if (!line || !line->value_string) return 0;
  const char* v = line->value_string;
  // For "12345 ;timeout=5" this counts 6 characters and the loop below drops the blank, leaving
  // "12345".
  size_t n = strcspn(v, ";");
  while (n > 0 && is_blank(v[n - 1])) n--;
  if (sid && sid_size > 0) snprintf(sid, size_t(sid_size), "%.*s", int(n), v);
  // Only the first 255 characters are searched for the timeout; the id above keeps its case.
  char lower[256];
  snprintf(lower, sizeof(lower), "%s", v);
  for (char* p = lower; *p; p++) *p = char(tolower((unsigned char)*p));
  const char* t = strstr(lower, "timeout=");
  if (t && timeout) {
    long value = strtol(t + 8, nullptr, 10);
    // Tested before the lower bound, or a 0 would end as 10 instead of 60; 5 becomes 10 and 7200
    // becomes 3600.
    if (value <= 0) value = 60;
    if (value < 10) value = 10;
    if (value > 3600) value = 3600;
    *timeout = int(value);
  }
  return 1;
}

int rtsp_get_headline_string(const char* value, char* buf, int size) {
  if (!value || !buf || size <= 0) return 0;
  int len = int(strlen(value));
  // Equal is too long as well, because the copy includes the NUL: 255 characters fit a buffer of
  // 256.
  if (len >= size) {
    log_print(HT_LOG_WARN, "%s, %s, value_string(%s) len(%d) > size(%d)\r\n", "rtsp_get_headline_string", "Public",
              value, len, size);
    buf[0] = '\0';
    return 0;
  }
  for (int i = 0; i <= len; i++) buf[i] = char(tolower((unsigned char)value[i]));
  return 1;
}

int rtsp_get_transport_param(RTSP_MSG* msg, const char* name, char* out, int size) {
  HDRV* line = rtsp_get_headline(msg, "Transport");
  if (!line || !line->value_string) return 0;
  return get_param_value(line->value_string, int(strlen(line->value_string)), name, out, size);
}

int rtsp_get_transport_port(RTSP_MSG* msg, const char* name) {
  char v[32];
  // The digit test refuses a sign, a leading blank or an empty value, which strtol() would let
  // through.
  if (!rtsp_get_transport_param(msg, name, v, sizeof(v)) || !isdigit((unsigned char)v[0])) return -1;
  // Stops at the first character that is no digit, so "5000-5001" gives 5000.
  long port = strtol(v, nullptr, 10);
  return port >= 0 && port <= 65535 ? int(port) : -1;
}

int rtsp_find_digest_challenge(RTSP_MSG* msg, DIGEST_INFO* info) {
  if (!msg || !info) return 0;
  int found = 0;
  for (auto* line = static_cast<HDRV*>(pps_lookup_start(&msg->hdr_ctx)); line && !found;
       line = static_cast<HDRV*>(pps_lookup_next(&msg->hdr_ctx, line))) {
    if (strcasecmp(line->header, "WWW-Authenticate") != 0 || !line->value_string) continue;
    // A refused challenge leaves found at 0 and the search goes on with the next header; the first
    // accepted one ends it.
    found = digest_accept_challenge(line->value_string, info);
  }
  pps_lookup_end(&msg->hdr_ctx);
  return found;
}
