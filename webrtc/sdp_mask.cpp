/*
 * Copies text piece by piece, putting a fixed mask in place of each ICE password value:
 * "a=ice-pwd:abc" becomes "a=ice-pwd:***".
 */
#include "webrtc/sdp_mask.h"

#include <cstring>

namespace {

const char kPwd[] = "a=ice-pwd:";
const char kMask[] = "***";

bool ends_value(char c) { return c == '\0' || c == '\r' || c == '\n' || c == '\\' || c == '"'; }

// Appends n bytes while room is left (one byte stays for the terminator).
void put(char* out, int out_size, int* used, const char* p, int n) {
  int room = out_size - 1 - *used;
  if (n > room) n = room;
  if (n <= 0) return;
  memcpy(out + *used, p, size_t(n));
  *used += n;
}

}  // namespace

int sdp_mask_secrets(const char* text, char* out, int out_size) {
  if (!out || out_size <= 0) return 0;
  int used = 0;
  const char* p = text ? text : "";
  // Leaves out the terminating NUL that sizeof counts.
  const int key_len = int(sizeof(kPwd)) - 1;
  while (*p) {
    const char* hit = strstr(p, kPwd);
    if (!hit) {
      put(out, out_size, &used, p, int(strlen(p)));
      break;
    }
    // The key is copied along with the text before it.
    put(out, out_size, &used, p, int(hit - p) + key_len);
    put(out, out_size, &used, kMask, int(sizeof(kMask)) - 1);
    // Steps over the value without copying it; its end character is copied by the next pass.
    p = hit + key_len;
    while (!ends_value(*p)) p++;
  }
  out[used] = '\0';
  return used;
}
