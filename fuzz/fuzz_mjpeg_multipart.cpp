// link: sources
// The MJPEG client's body readers on arbitrary server bytes: the first line
// is the Content-Type value (its boundary parameter) and, as a URL, goes to
// the URL reader; the rest is the body, read plainly and as a chunked body,
// in pieces whose sizes come from the input, and once more with its boundary
// found from its first line (a server that announces another type).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sources/mjpeg_chunked.h"
#include "sources/mjpeg_multipart.h"
#include "sources/mjpeg_sniff.h"
#include "sources/mjpeg_url.h"

namespace {

constexpr uint32_t kMaxPart = 4096;

void on_part(uint8_t* data, int len, void* user) {
  if (len <= 0 || (uint32_t)len > kMaxPart) __builtin_trap();
  // Touch every byte so that a part outside the buffer is found.
  uint32_t sum = 0;
  for (int i = 0; i < len; i++) sum += data[i];
  *static_cast<uint32_t*>(user) += sum;
}

int to_parts(const uint8_t* data, int len, void* user) { return static_cast<CMjpegMultipart*>(user)->feed(data, len); }

void read_body(const char* boundary, const uint8_t* body, size_t size, size_t step, bool chunked) {
  uint32_t sum = 0;
  CMjpegMultipart mp;
  mp.init(boundary, kMaxPart, on_part, &sum);
  CMjpegChunked ch;
  for (size_t off = 0; off < size; off += step) {
    int n = (int)(size - off < step ? size - off : step);
    int ret = chunked ? ch.feed(body + off, n, to_parts, &mp) : mp.feed(body + off, n);
    if (ret != 0) break;
  }
}

// As the client does under another content type: the boundary from the
// body's first line, then every byte held and the rest to the parts.
void sniff_body(const uint8_t* body, size_t size, size_t step) {
  CMjpegSniff sniff;
  CMjpegMultipart mp;
  uint32_t sum = 0;
  bool found = false;
  for (size_t off = 0; off < size; off += step) {
    int n = (int)(size - off < step ? size - off : step);
    if (found) {
      if (mp.feed(body + off, n) != 0) return;
      continue;
    }
    int used = 0;
    int r = sniff.feed(body + off, n, &used);
    if (used < 0 || used > n || sniff.held_len() > MJPEG_MAX_BOUNDARY + 16) __builtin_trap();
    if (r == MJPEG_SNIFF_NOT_MULTIPART) return;
    if (r == MJPEG_SNIFF_MORE) continue;
    size_t blen = strlen(sniff.boundary());
    if (blen == 0 || blen >= MJPEG_MAX_BOUNDARY) __builtin_trap();
    found = true;
    mp.init(sniff.boundary(), kMaxPart, on_part, &sum);
    if (mp.feed(sniff.held(), sniff.held_len()) != 0 || mp.feed(body + off + used, n - used) != 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = 1 + data[0] % 97;
  data++;
  size--;
  const uint8_t* nl = (const uint8_t*)memchr(data, '\n', size < 512 ? size : 512);
  size_t first = nl ? (size_t)(nl - data) : 0;
  std::string line((const char*)data, first);

  char boundary[MJPEG_MAX_BOUNDARY];
  int blen = mjpeg_boundary(line.c_str(), boundary, sizeof(boundary));
  if (blen < 0 || blen >= (int)sizeof(boundary) || strlen(boundary) != (size_t)blen) __builtin_trap();
  MJPEG_URL url;
  if (mjpeg_parse_url(line.c_str(), &url)) {
    if (!url.host[0] || url.port <= 0 || url.port > 65535 || url.path[0] != '/') __builtin_trap();
  }

  const uint8_t* body = nl ? nl + 1 : data;
  size_t body_size = size - (size_t)(body - data);
  read_body(boundary, body, body_size, step, false);
  read_body(boundary, body, body_size, step, true);
  sniff_body(body, body_size, step);
  return 0;
}
