/*
 * Produces the server's reply to a WebSocket upgrade request. The accept value is derived from the
 * client's key first and then passed as text to the function that builds the answer. Both write
 * into buffers of the caller and keep no state.
 */
#include "signaling/sig_handshake.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/digest.h"
#include "runtime/text_util.h"
#include "signaling/sig_msg.h"

int sig_ws_accept_key(const char* key, char* out, size_t out_size) {
  SHA1_CTX_H ctx;
  uint8_t digest[20];
  sha1_init(&ctx);
  sha1_update(&ctx, key, strlen(key));
  sha1_update(&ctx, SIG_WS_GUID, strlen(SIG_WS_GUID));
  sha1_final(&ctx, digest);
  // The 20 digest bytes become 28 base64 characters, plus the terminator.
  return base64_encode(digest, sizeof(digest), out, static_cast<int>(out_size));
}

int sig_ws_build_upgrade_answer(char* out, size_t out_size, const char* accept, const char* protocol) {
  int n;
  // Null leaves the subprotocol line out; an empty string would still write the line, with no
  // value.
  if (protocol != nullptr) {
    n = snprintf(out, out_size,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: %s\r\nSec-WebSocket-Version: %d\r\n\r\n",
                 accept, protocol, SIG_WS_VERSION);
  } else {
    n = snprintf(out, out_size,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Version: %d\r\n\r\n",
                 accept, SIG_WS_VERSION);
  }
  return n;
}
