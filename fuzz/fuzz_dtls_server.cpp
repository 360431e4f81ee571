// link: webrtc runtime
// The DTLS-SRTP server's handshake machine on arbitrary datagram sequences
// from the browser: cookie exchange, ClientHello fragments, whatever follows,
// time-outs, reads, and the record header walk. The cookie secret is fixed
// so that seeds carrying a valid cookie reach the stateful handshake.
// Input: [2 bytes length][datagram]...
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/dtls_record.h"
#include "webrtc/dtls_srtp.h"

namespace {

struct Server {
  DTLS_SRTP ctx;
  bool ready = false;
  Server() {
    log_set_level(HT_LOG_FATAL);
    ready = dtls_srtp_init(&ctx) == 0;
    memset(ctx.cookie_secret, 0x5A, sizeof(ctx.cookie_secret));
  }
};

uint8_t g_out[DTLS_DATAGRAM_MAX];

void drain(DTLS_SRTP* d) {
  for (int n; (n = dtls_srtp_take_datagram(d, g_out, sizeof(g_out))) != 0;)
    if (n > DTLS_SRTP_MTU + 64) __builtin_trap();  // nothing leaves above the MTU
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  if (!server.ready) return 0;
  DTLS_SRTP* d = &server.ctx;
  dtls_srtp_reset(d);
  dtls_srtp_set_remote_fingerprint(d, "00");
  dtls_srtp_set_peer_address(d, 0x0100007F, 40000);
  if (dtls_srtp_start(d) != 0) return 0;
  uint8_t app[DTLS_SRTP_APP_BUFFER];
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t len = size_t(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    DTLS_RECORD_SCAN scan;
    dtls_record_scan(data + pos, int(len), &scan);
    if (scan.records > int(len) / DTLS_RECORD_HEADER_SIZE) __builtin_trap();
    int r = dtls_srtp_feed(d, data + pos, int(len));
    if (r == 1 || d->srtp_state == DtlsSrtpState::Ready) __builtin_trap();  // no keys without the fingerprint
    dtls_srtp_read(d, data + pos, int(len), app, sizeof(app));
    drain(d);
    pos += len;
  }
  dtls_srtp_handle_timeout(d);
  drain(d);
  return 0;
}
