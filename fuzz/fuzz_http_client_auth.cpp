// link: sources
// The HTTP client on arbitrary server answers: response assembly, the
// WWW-Authenticate challenges and the Authorization line built from them.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "http/http_digest.h"
#include "http/http_msg.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "sources/http_client.h"

namespace {

// The string copy supplies the terminator that c_str() promises, and a zero byte inside the input
// ends the text early. A response is built only for an accepted challenge, while the verify runs
// either way, on a realm and nonce that start out zeroed.
void challenge_text(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);
  DIGEST_INFO info = {};
  snprintf(info.auth_name, sizeof(info.auth_name), "user");
  snprintf(info.auth_pwd, sizeof(info.auth_pwd), "pw");
  if (digest_accept_challenge(text.c_str(), &info)) digest_make_response(&info, "GET");
  http_digest_verify(&info, info.auth_realm, info.auth_nonce, "GET", "pw");
}

void response(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  HTTP_CLIENT cln = {};
  snprintf(cln.host, sizeof(cln.host), "127.0.0.1");
  snprintf(cln.url, sizeof(cln.url), "/p");
  cln.cfd = sv[0];
  // Nothing reads sv[0] until this send returns, so the amount is capped: a 70000-byte input is
  // cut to 65536.
  size_t n = size > 65536 ? 65536 : size;
  if (n && send(sv[1], data, n, MSG_NOSIGNAL) < 0) n = 0;
  // Ending the write side lets the reader meet end of stream after the queued bytes instead of
  // waiting for more.
  shutdown(sv[1], SHUT_WR);
  for (int i = 0; i < 64 && !cln.rx_msg; i++) {
    if (!http_cln_rx(&cln)) break;
  }
  if (cln.rx_msg) {
    int extra = 0;
    http_cln_extra_data(&cln, &extra);
    http_cln_set_auth(&cln, "user", "pass");
    char line[1024];
    http_cln_auth_line(&cln, "GET", line, sizeof(line));
  }
  http_cln_free(&cln);
  close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static's initialiser runs once, so later inputs reuse the same pools.
  static bool once = [] {
    log_set_level(HT_LOG_FATAL);
    sys_buf_init(16, 0);
    http_msg_buf_init(64);
    return true;
  }();
  (void)once;
  challenge_text(data, size);
  response(data, size);
  return 0;
}
