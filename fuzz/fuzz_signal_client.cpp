// link: velocast
// The signaling client's receive path on arbitrary bytes, without a network:
// the first byte picks the registration state and whether the rest is one
// JSON message, a run of WebSocket frames, a URL or a connect's ICE servers. Sends go
// to a socket pair whose other end is drained.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cJSON.h>

#include "runtime/sys_log.h"
#include "velocast/signal_client.h"
#include "velocast/signal_internal.h"

namespace {

void drain(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_set_level(HT_LOG_FATAL);
  if (size < 1 || size > SIGNAL_RBUF_SIZE) return 0;
  uint8_t mode = data[0];
  const char* rest = (const char*)data + 1;
  size_t len = size - 1;
  SIGNAL_CLN* cln = signal_cln();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int buf_size = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof(buf_size));
  cln->http.cfd = sv[0];
  cln->reg_state = mode & 3;
  switch ((mode >> 2) & 3) {
    case 0:
      signal_msg_handler(cln, rest, (int)len);
      break;
    case 1: {
      cln->ws.data = (char*)malloc(SIGNAL_RBUF_SIZE + 1);
      cln->ws_cap = SIGNAL_RBUF_SIZE;
      memcpy(cln->ws.data, rest, len);
      cln->ws.rlen = (uint32_t)len;
      signal_data_process(cln);
      break;
    }
    case 2: {
      std::string url(rest, len);
      signal_parse_url(cln, url.c_str());
      break;
    }
    default: {
      cJSON* params = cJSON_ParseWithLength(rest, len);
      ICE_SERVER servers[4];
      signal_read_ice_servers(params, servers, 4);
      cJSON_Delete(params);
      break;
    }
  }
  drain(sv[1]);
  signal_close_link(cln);
  memset(cln, 0, sizeof(*cln));
  close(sv[1]);
  return 0;
}
