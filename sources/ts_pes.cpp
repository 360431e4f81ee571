// PES packet header: stream id, length, PTS, and the payload it carries.
#include <cstring>

#include "runtime/sys_log.h"
#include "sources/ts_parser.h"

namespace {

// Stream ids whose PES packets have no optional header.
bool has_no_header(int id) {
  return id == 188 || id == 190 || id == 191 || id == 240 || id == 241 || id == 242 || id == 248 || id == 255;
}

int64_t read_pts(const uint8_t* p) {
  return (int64_t((p[0] >> 1) & 7) << 30) | (int64_t(p[1]) << 22) | (int64_t(p[2] >> 1) << 15) | (int64_t(p[3]) << 7) |
         (p[4] >> 1);
}

}  // namespace

void ts_parser_parse_pes(TS_PARSER* parser, TS_STREAM* st) {
  uint8_t* b = st->buf;
  int len = st->len;
  if (!b || len < 6 || b[0] != 0 || b[1] != 0 || b[2] != 1) {
    log_print(HT_LOG_DBG, "%s, no PES start code, pid: %d\r\n", "ts_parser_parse_pes", st->pid);
    return;
  }
  int pes_len = (b[4] << 8) | b[5];
  int start = 6;
  int64_t pts = -1;
  int payload = 0;
  if (has_no_header(b[3])) {
    payload = pes_len ? pes_len : len - start;
  } else {
    if (len < 9) return;
    int header_len = b[8];
    start = 9 + header_len;
    if (start > len) return;
    if ((b[7] & 0x80) && header_len >= 5) pts = read_pts(b + 9);
    payload = pes_len ? pes_len - 3 - header_len : len - start;
  }
  // What was held may be less than the header announces (lost packets).
  if (payload > len - start) payload = len - start;
  if (payload <= 0) return;
  if (parser->output) parser->output(b + start, payload, st->stream_type, pts, parser->user);
}
