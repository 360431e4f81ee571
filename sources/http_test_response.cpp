// The response header of a probed, tunnel or WebSocket server, read from
// the start of what the server sent.
#include <cstring>

#include "http/http_parse.h"
#include "runtime/sys_log.h"
#include "sources/http_test.h"

namespace {

// Offset just past the header block (CR LF CR LF or LF LF) within len, or 0.
int header_end(const char* buf, int len) {
  for (int i = 0; i + 1 < len; i++) {
    if (buf[i] == '\n' && buf[i + 1] == '\n') return i + 2;
    if (i + 3 < len && buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') return i + 4;
  }
  return 0;
}

}  // namespace

int http_tunnel_parse_response(const char* data, int len, HTTPMSG** msg) {
  *msg = nullptr;
  if (!data || len <= 0) return 0;
  static const char kStart[] = "HTTP/1.";
  int cmp = len < 7 ? len : 7;
  if (memcmp(data, kStart, (size_t)cmp) != 0) return -1;
  int scan = len < HTTP_TUNNEL_HEADER_MAX ? len : HTTP_TUNNEL_HEADER_MAX;
  int end = header_end(data, scan);
  if (end == 0) return len >= HTTP_TUNNEL_HEADER_MAX ? -1 : 0;
  HTTPMSG* m = http_get_msg_buf(end + 1);
  if (!m) {
    log_print(HT_LOG_ERR, "%s, get msg buf failed\r\n", "http_tunnel_parse_response");
    return -1;
  }
  memcpy(m->msg_buf, data, (size_t)end);
  m->msg_buf[end] = '\0';
  int parsed = http_msg_parse_part1(m->msg_buf, end, m);
  if (parsed != end || m->msg_type != HTTP_MSG_RESPONSE) {
    log_print(HT_LOG_ERR, "%s, http_msg_parse_part1=%d, http_pkt_len=%d!!!\r\n", "http_tunnel_parse_response", parsed,
              end);
    http_free_msg(m);
    return -1;
  }
  *msg = m;
  return end;
}
