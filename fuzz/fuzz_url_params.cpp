// link: runtime
// URL splitting, percent-decoding, parameter lists and base64 on arbitrary
// input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/text_util.h"

namespace {

// The four buffers start out uninitialized, so url_split has to terminate each of them on every
// path, malformed URLs included, or strlen here reads past the end. A port of -1 is accepted as a
// result.
void check_url(const char* text) {
  char scheme[12], user[64], pass[64], host[64];
  int port = 0;
  url_split(text, scheme, sizeof(scheme), user, sizeof(user), pass, sizeof(pass), host, sizeof(host), &port);
  if (strlen(scheme) >= sizeof(scheme) || strlen(user) >= sizeof(user) || strlen(pass) >= sizeof(pass) ||
      strlen(host) >= sizeof(host) || port < -1 || port > 65535)
    __builtin_trap();
}

void check_params(const char* text, int len) {
  static const char* const kNames[] = {"realm", "nonce", "qop", "uri", "client_port", "a", "b"};
  for (const char* name : kNames) {
    // Sixteen bytes are few enough that longer values meet the size limit; out is read only after
    // a hit, since a miss may leave it unset.
    char out[16];
    int found = get_param_value(text, len, name, out, sizeof(out));
    if (found && strlen(out) >= sizeof(out)) __builtin_trap();
  }
}

void check_words(const char* text, int len) {
  int pos = 0;
  char word[32];
  for (int i = 0; i <= len; i++) {  // every call takes at least one character
    int before = pos;
    get_word(text, len, &pos, word, sizeof(word));
    if (pos < before || pos > len || strlen(word) >= sizeof(word)) __builtin_trap();
    // A call that makes no progress would repeat forever with the same pos, so it ends the loop.
    if (pos == before) break;
  }
}

void check_base64(const uint8_t* data, size_t size, const char* text, int len) {
  std::vector<uint8_t> out(size + 4);
  int n = base64_decode(text, len, out.data(), int(out.size()));
  if (n < -1 || n > int(out.size())) __builtin_trap();
  // The result is ignored here: a three-byte target is there to show writes beyond the given size.
  uint8_t small[3];
  base64_decode(text, len, small, sizeof(small));

  // Four characters per started group of three bytes, plus the NUL: size 4 gives 4 * 2 + 1 = 9, so
  // m must be 8.
  std::vector<char> encoded(4 * ((size + 2) / 3) + 1);
  int m = base64_encode(data, int(size), encoded.data(), int(encoded.size()));
  if (m != int(encoded.size()) - 1) __builtin_trap();
  std::vector<uint8_t> back(size + 1);
  // The capacity passed is exactly size, so decoding has to succeed without spare room; the extra
  // byte in back only keeps the vector non-empty for size 0.
  if (base64_decode(encoded.data(), m, back.data(), int(size)) != int(size)) __builtin_trap();
  if (size && memcmp(back.data(), data, size) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<char> text(data, data + size);
  // url_split gets no length and relies on this NUL; len leaves it out.
  text.push_back('\0');
  const int len = int(size);

  check_url(text.data());
  check_params(text.data(), len);
  check_words(text.data(), len);
  std::vector<char> decoded(size + 1);
  if (url_decode(decoded.data(), text.data(), len) > len) __builtin_trap();
  check_base64(data, size, text.data(), len);
  return 0;
}
