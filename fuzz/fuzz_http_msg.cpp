// link: http runtime
// HTTP messages from arbitrary bytes. Even first byte: one message parsed in
// place (header section, body, Digest credentials, the client named by
// forwarding headers), and the bytes as a list of trusted proxies. Odd first
// byte: the bytes arrive over a socket in chunks and the server's reassembly
// delivers messages (pipelining, large bodies, bodies over the bound that
// are answered 413, raw mode) from a peer that is a trusted proxy. Every
// message is freed, and no pool unit may be missing afterwards.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/http_msg.h"
#include "http/http_parse.h"
#include "http/http_srv.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_os.h"

namespace {

constexpr uint32_t kHdrv = 400;
constexpr uint32_t kMsgs = 4;
HTTPSRV g_srv;
HTTP_TRUSTED g_proxies;

void parse_one(const uint8_t* data, size_t size) {
  HTTPMSG* msg = http_get_msg_buf(int(size) + 1);
  if (!msg) abort();
  memcpy(msg->msg_buf, data, size);
  msg->msg_buf[size] = '\0';
  http_is_msg_start(msg->msg_buf);
  HTTP_TRUSTED listed;
  char bad[64];
  http_trusted_parse(msg->msg_buf, &listed, bad, sizeof(bad));
  int hdr = http_msg_parse_part1(msg->msg_buf, int(size), msg);
  if (hdr > 0 && hdr <= int(size)) {
    http_msg_parse_part2(msg->msg_buf + hdr, int(size) - hdr, msg);
    DIGEST_INFO info;
    memset(&info, 0, sizeof(info));
    http_get_digest_info(msg, &info);
    for (HDRV* line = http_get_headline(msg, "WWW-Authenticate"); line; line = http_get_next_auth_headline(msg, line)) {
    }
    http_get_ctt(msg);
    uint8_t ip[16];
    if (http_forwarded_client(&g_proxies, msg, ip)) {
      char text[64];
      http_ip_text(ip, text, sizeof(text));
    }
  }
  http_free_msg(msg);
}

int on_message(HTTPCLN* cln, HTTPMSG* msg, void*) {
  if (!msg) return 1;
  int keep = 1;
  if (msg->value_string && strncmp(msg->value_string, "/raw", 4) == 0) cln->flags |= HTTP_CLN_RAW;
  if (msg->value_string && strncmp(msg->value_string, "/drop", 5) == 0) keep = 0;
  if (char* body = http_get_ctt(msg)) (void)body[msg->ctt_len];
  if (keep) http_free_msg(msg);
  return keep;  // 0: the server frees the message
}

void on_data(HTTPCLN*, char* data, int len, void*) {
  volatile char sink = 0;
  for (int i = 0; i < len; i++) sink = char(sink ^ data[i]);
}

void stream(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  HTTPCLN* cln = static_cast<HTTPCLN*>(calloc(1, sizeof(HTTPCLN)));
  cln->mutex = sys_os_create_mutex();
  cln->cfd = sv[0];
  cln->use_count = 2;
  cln->p_srv = &g_srv;

  size_t chunk = size ? size_t(data[0] % 97) + 1 : 1;
  size_t off = 0;
  int alive = 1;
  while (alive && off < size) {
    size_t n = size - off < chunk ? size - off : chunk;
    if (write(sv[1], data + off, n) != ssize_t(n)) abort();
    off += n;
    for (int i = 0; i < 64 && alive; i++) {
      int pending = 0;
      if (recv(sv[0], &pending, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
      alive = http_data_rx(cln);
    }
  }
  free(cln->dyn_recv_buf);
  http_txq_clear(&cln->txq);
  sys_os_destroy_mutex(cln->mutex);
  free(cln);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hdrv_buf_init(kHdrv);
  http_msg_buf_init(kMsgs);
  g_srv.mutex = sys_os_create_mutex();
  g_srv.msg_cb = on_message;
  g_srv.data_cb = on_data;
  g_srv.max_body_len = 1024;
  // The fake peer (0.0.0.0) is a proxy of ours: its requests name clients.
  http_trusted_parse("0.0.0.0/8 10.0.0.0/8 fd00::/8", &g_proxies, nullptr, 0);
  g_srv.trusted = g_proxies;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  if (data[0] & 1) stream(data + 1, size - 1);
  else parse_one(data + 1, size - 1);
  if (pps_node_count(hdrv_buf_pool()) != kHdrv || pps_node_count(http_msg_buf_pool()) != kMsgs) abort();
  return 0;
}
