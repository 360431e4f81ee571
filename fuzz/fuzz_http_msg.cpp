// link: http runtime
// Parses arbitrary bytes as an HTTP message: header section, body and the
// Digest credentials, then frees the message so no pool unit is lost.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/http_msg.h"
#include "http/http_parse.h"
#include "runtime/sys_buf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hdrv_buf_init(400);
  http_msg_buf_init(4);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  HTTPMSG* msg = http_get_msg_buf(int(size) + 1);
  if (!msg) abort();
  memcpy(msg->msg_buf, data, size);
  msg->msg_buf[size] = '\0';
  http_is_msg_start(msg->msg_buf);

  int hdr = http_msg_parse_part1(msg->msg_buf, int(size), msg);
  if (hdr > 0 && hdr <= int(size)) {
    http_msg_parse_part2(msg->msg_buf + hdr, int(size) - hdr, msg);
    DIGEST_INFO info;
    memset(&info, 0, sizeof(info));
    http_get_digest_info(msg, &info);
    for (HDRV* line = http_get_headline(msg, "WWW-Authenticate"); line; line = http_get_next_auth_headline(msg, line)) {
    }
    http_get_ctt(msg);
  }
  http_free_msg(msg);
  if (pps_node_count(hdrv_buf_pool()) != 400 || pps_node_count(http_msg_buf_pool()) != 4) abort();
  return 0;
}
