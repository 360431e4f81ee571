/*
 * Parses HTTP messages in place: line ends in the caller's buffer are overwritten with NULs, and
 * the message gets pointers into that buffer, which must therefore live as long as the message.
 * http_msg_parse_part1 takes the first line and the header lines, then derives length, type,
 * boundary and keep-alive from them. http_msg_parse_part2 attaches the body and relies on the type
 * and length found by part 1, so it has to run second.
 */
#include "http/http_parse.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/text_util.h"

namespace {

struct NameCode {
  const char* name;
  uint32_t code;
};

// Compared in this order.
constexpr NameCode kMethods[] = {
    {"GET", HTTP_MT_GET},           {"POST", HTTP_MT_POST},       {"HEAD", HTTP_MT_HEAD},
    {"M-POST", HTTP_MT_MPOST},      {"M-SEARCH", HTTP_MT_MSEARCH}, {"NOTIFY", HTTP_MT_NOTIFY},
    {"SUBSCRIBE", HTTP_MT_SUBSCRIBE}, {"UNSUBSCRIBE", HTTP_MT_UNSUBSCRIBE},
    {"DELETE", HTTP_MT_DELETE},     {"PUT", HTTP_MT_PUT},         {"PATCH", HTTP_MT_PATCH},
    {"OPTIONS", HTTP_MT_OPTIONS},
};

constexpr NameCode kContentTypes[] = {
    {"application/sdp", CTT_SDP},
    {"text/plain", CTT_TXT},
    {"text/html", CTT_HTM},
    {"application/soap+xml", CTT_XML},
    {"text/xml", CTT_XML},
    {"application/xml", CTT_XML},
    {"application/octet-stream", CTT_BIN},
    {"image/jpeg", CTT_JPG},
    {"application/x-rtsp-tunnelled", CTT_RTSP_TUNNELLED},
    {"multipart/x-mixed-replace", CTT_MULTIPART},
    {"video/x-flv", CTT_FLV},
    {"application/json", CTT_JSON},
};

constexpr int kWordSize = 256;
constexpr int kCttWordSize = 64;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Compares the whole word in any case. The 0 for an unknown word equals both HTTP_MT_NULL and
// CTT_NULL.
uint32_t lookup_code(const NameCode* table, size_t n, const char* word) {
  for (size_t i = 0; i < n; i++) {
    if (strcasecmp(table[i].name, word) == 0) return table[i].code;
  }
  return 0;
}

// Relies on the order of the CTT_ codes: SDP, TXT, HTM and XML are 1 to 4, while JSON is 10 and
// needs its own test.
bool is_textual(uint32_t ctt_type) { return (ctt_type >= CTT_SDP && ctt_type <= CTT_XML) || ctt_type == CTT_JSON; }

// Finds and terminates the line at text. Lines ending with "," continue on
// the next line (their line ends become blanks). Returns the bytes taken
// including the line end and sets *line_len, or -1 when no line end lies
// within len. *lf_lf tells whether the line ended with LF LF.
int http_find_line(char* text, int len, int* line_len, bool* lf_lf = nullptr) {
  int i = 0;
  for (;;) {
    while (i < len && text[i] != '\r' && text[i] != '\n' && text[i] != '\0') i++;
    if (i >= len) return -1;
    int end_len = 1;
    if (text[i] != '\0' && i + 1 < len && text[i + 1] == '\n') end_len = 2;  // CR LF or LF LF
    // "A: x,", CR LF, "y" becomes the single line "A: x,  y": blanks of the same number keep all
    // offsets valid. A NUL always ends the line, even after a comma.
    if (text[i] != '\0' && i > 0 && text[i - 1] == ',') {
      for (int k = 0; k < end_len; k++) text[i + k] = ' ';
      i += end_len;
      continue;
    }
    if (lf_lf) *lf_lf = (end_len == 2 && text[i] == '\n');
    for (int k = 0; k < end_len; k++) text[i + k] = '\0';
    *line_len = i;
    return i + end_len;
  }
}

// Decimal with saturation; 0 for text without digits.
uint32_t parse_u32(const char* s, bool* all_digits) {
  uint64_t v = 0;
  const char* p = s;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + uint64_t(*p - '0');
    // Clamped after each digit, so v times 10 plus 9 always fits in 64 bits; "4294967296" gives
    // 4294967295.
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
    p++;
  }
  if (all_digits) *all_digits = (p != s && *p == '\0');
  return uint32_t(v);
}

// Leaves msg_type at HTTP_MSG_NONE when the line is unusable, which part 1 takes as failure. An
// unknown method is still a request, with sub type 0; a response needs a status of digits only.
void parse_first_line(char* line, int line_len, HTTPMSG* msg) {
  char word[kWordSize];
  int pos = 0;
  if (!get_word(line, line_len, &pos, word, sizeof(word)) || word[0] == '\0') return;
  snprintf(msg->first_line, sizeof(msg->first_line), "%.30s", word);
  while (pos < line_len && is_blank(line[pos])) pos++;
  // "/index HTTP/1.1" for a request, "200 OK" for a response.
  msg->value_string = line + pos;

  if (strcasecmp(word, "HTTP/1.1") == 0 || strcasecmp(word, "HTTP/1.0") == 0) {
    if (pos >= line_len) return;
    char status[kWordSize];
    if (!get_word(line, line_len, &pos, status, sizeof(status))) return;
    bool digits = false;
    uint32_t code = parse_u32(status, &digits);
    if (!digits) return;
    msg->msg_type = HTTP_MSG_RESPONSE;
    msg->msg_sub_type = code;
    return;
  }
  msg->msg_type = HTTP_MSG_REQUEST;
  msg->msg_sub_type = lookup_code(kMethods, sizeof(kMethods) / sizeof(kMethods[0]), word);
}

// For boundary="--abc"; the result is abc. Without a boundary parameter out is left as it was, and
// a name too long is cut to fit with its NUL.
void copy_boundary(const char* value, char* out, size_t out_size) {
  const char* p = strstr(value, "boundary=");
  if (!p) return;
  p += strlen("boundary=");
  if (*p == '"') p++;
  while (*p == '-') p++;
  size_t n = 0;
  while (p[n] && p[n] != '"' && p[n] != ';' && !is_blank(p[n]) && p[n] != '\r' && p[n] != '\n') n++;
  if (n >= out_size) n = out_size - 1;
  memcpy(out, p, n);
  out[n] = '\0';
}

// Goes through all lines in order, so of several Content-Length lines the last one counts. Must
// run after the header lines are in hdr_ctx.
void read_content_info(HTTPMSG* msg) {
  for (auto* line = static_cast<HDRV*>(pps_lookup_start(&msg->hdr_ctx)); line;
       line = static_cast<HDRV*>(pps_lookup_next(&msg->hdr_ctx, line))) {
    const char* value = line->value_string ? line->value_string : "";
    if (strcasecmp(line->header, "Content-Length") == 0) {
      msg->ctt_len = parse_u32(value, nullptr);
    } else if (strcasecmp(line->header, "Content-Type") == 0) {
      char word[kCttWordSize];
      int pos = 0;
      if (!get_word(value, int(strlen(value)), &pos, word, sizeof(word))) continue;
      msg->ctt_type = lookup_code(kContentTypes, sizeof(kContentTypes) / sizeof(kContentTypes[0]), word);
      if (msg->ctt_type == CTT_MULTIPART) copy_boundary(value, msg->boundary, sizeof(msg->boundary));
    } else if (strcasecmp(line->header, "Connection") == 0) {
      // Matches only at the start of the value; other values leave keep_alive unchanged.
      if (strncasecmp(value, "keep-alive", 10) == 0) msg->keep_alive = 1;
    }
  }
  pps_lookup_end(&msg->hdr_ctx);
}

// Reads "name: value" from a terminated line into line_list.
int add_header_line(char* line, int line_len, PPS_CTX* line_list) {
  char name[kWordSize];
  int pos = 0;
  if (!get_word(line, line_len, &pos, name, sizeof(name))) {
    log_print(HT_LOG_ERR, "%s, format error!!!\r\n", "http_line_parse");
    return -1;
  }
  while (pos < line_len && is_blank(line[pos])) pos++;
  if (pos >= line_len || line[pos] != ':') {
    log_print(HT_LOG_ERR, "%s, format error!!!\r\n", "http_line_parse");
    return -1;
  }
  pos++;
  while (pos < line_len && is_blank(line[pos])) pos++;

  HDRV* hdrv = hdrv_buf_get_idle();
  if (!hdrv) {
    log_print(HT_LOG_ERR, "%s, hdrv_buf_get_idle return NULL!!!\r\n", "http_line_parse");
    return -1;
  }
  snprintf(hdrv->header, sizeof(hdrv->header), "%.31s", name);
  // Points into the line itself. With nothing after the colon pos equals line_len, where the NUL
  // written by http_find_line makes it an empty text.
  hdrv->value_string = line + pos;
  pps_ul_add(line_list, hdrv);
  return 0;
}

}  // namespace

// A quick look at the first bytes: unlike the parser it respects case and compares prefixes only,
// so the word may go on after the method name.
int http_is_msg_start(const char* data) {
  if (!data) return 0;
  for (const auto& m : kMethods) {
    if (strncmp(data, m.name, strlen(m.name)) == 0) return 1;
  }
  if (strncmp(data, "HTTP/1.1", 8) == 0 || strncmp(data, "HTTP/1.0", 8) == 0) return 1;
  return 0;
}

// Returns the bytes taken, including the empty line, or len when the text ends without one. On -1
// the lines already added remain in line_list for the owner to release.
int http_line_parse(char* text, int len, PPS_CTX* line_list) {
  if (!text || len < 0) return -1;
  int consumed = 0;
  while (consumed < len) {
    int line_len = 0;
    int taken = http_find_line(text + consumed, len - consumed, &line_len);
    if (taken < 0) {
      log_print(HT_LOG_ERR, "%s, get sip line error!!!\r\n", "http_line_parse");
      return -1;
    }
    char* line = text + consumed;
    consumed += taken;
    if (line_len == 0) return consumed;  // the empty line ends the section
    if (add_header_line(line, line_len, line_list) < 0) return -1;
  }
  return consumed;
}

int http_msg_parse_part1(char* text, int len, HTTPMSG* msg) {
  if (!text || !msg || len <= 0) return -1;
  msg->msg_type = HTTP_MSG_NONE;
  int line_len = 0;
  bool lf_lf = false;
  int first = http_find_line(text, len, &line_len, &lf_lf);
  if (first < 0) return -1;
  parse_first_line(text, line_len, msg);
  if (msg->msg_type == HTTP_MSG_NONE) return -1;

  int hdr = 0;
  // LF LF is taken as one line end, so the empty line is already consumed here. http_line_parse
  // would return 0 for the remaining 0 bytes, which counts as an error below.
  if (first == len && lf_lf) {
    hdr = 0;  // first line ended with LF LF: no header lines
  } else {
    hdr = http_line_parse(text + first, len - first, &msg->hdr_ctx);
    if (hdr <= 0) return -1;
  }
  read_content_info(msg);
  // The offset at which the body begins.
  return first + hdr;
}

// Textual bodies are measured up to the first NUL: with len 100 and a NUL at 80 the result is 80.
// A difference from Content-Length is only logged. Other bodies may contain NULs and count in
// full.
int http_msg_parse_part2(char* body, int len, HTTPMSG* msg) {
  if (!body || !msg || len < 0) return -1;
  HDRV* hdrv = hdrv_buf_get_idle();
  if (!hdrv) {
    log_print(HT_LOG_ERR, "%s, hdrv_buf_get_idle return NULL!!!\r\n", "http_msg_parse_part2");
    return -1;
  }
  hdrv->header[0] = '\0';
  hdrv->value_string = body;
  pps_ul_add(&msg->ctt_ctx, hdrv);
  if (!is_textual(msg->ctt_type)) return len;
  int text_len = int(strnlen(body, size_t(len)));
  if (uint32_t(text_len) != msg->ctt_len) {
    log_print(HT_LOG_ERR, "%s, text len[%d] != ctx len[%d]!!!\r\n", "http_msg_parse_part2", text_len,
              int(msg->ctt_len));
  }
  return text_len;
}

// Null when no body was attached. The text belongs to the message's buffer, so the caller must not
// free it.
char* http_get_ctt(HTTPMSG* msg) {
  if (!msg) return nullptr;
  auto* line = static_cast<HDRV*>(pps_lookup_start(&msg->ctt_ctx));
  pps_lookup_end(&msg->ctt_ctx);
  return line ? line->value_string : nullptr;
}
