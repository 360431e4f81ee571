// link: webrtc runtime
// STUN messages from the network: parse and validate arbitrary bytes, and
// finish a parsed message again as the agent does for its answers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "webrtc/stun_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stun_msg_validate(data, size, "VOkJxbRl1RmTxUk/WvJxBt");
  stun_is_message(data, size);
  if (size > STUN_MAX_SIZE) return 0;

  STUN_MSG msg;
  memset(&msg, 0, sizeof(msg));
  memcpy(msg.bytes, data, size);
  msg.length = size;
  if (stun_msg_parse(&msg) != 0) return 0;
  if (strnlen(msg.username, sizeof(msg.username)) >= sizeof(msg.username)) __builtin_trap();
  if (strnlen(msg.realm, sizeof(msg.realm)) >= sizeof(msg.realm)) __builtin_trap();
  if (strnlen(msg.nonce, sizeof(msg.nonce)) >= sizeof(msg.nonce)) __builtin_trap();

  // Long-term finish uses the parsed user name and realm as the key text.
  if (stun_msg_finish(&msg, STUN_CREDENTIAL_LONG_TERM, "pw", 2) == 0) {
    if (msg.length > STUN_MAX_SIZE) __builtin_trap();
  }
  return 0;
}
