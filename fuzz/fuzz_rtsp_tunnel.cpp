// link: sources media http runtime
// What a server sends to the RTSP tunnel and WebSocket carriers: the input
// is read as the answer header (the probe's, the tunnel GET's and the
// WebSocket upgrade's reader) and, as the bytes after the upgrade, by the
// WebSocket frame reader in pieces whose sizes come from the input, with
// pings answered and RTSP bytes taken out in small and large reads.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "http/http_msg.h"
#include "http/http_parse.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "sources/http_test.h"
#include "sources/rtsp_ws_transport.h"

namespace {

void on_ping(const uint8_t* payload, int len, void* user) {
  if (len < 0 || len > 125) __builtin_trap();
  uint32_t sum = 0;
  for (int i = 0; i < len; i++) sum += payload[i];
  *static_cast<uint32_t*>(user) += sum;
}

void read_header(const uint8_t* data, size_t size) {
  HTTPMSG* msg = nullptr;
  int hdr = http_tunnel_parse_response(reinterpret_cast<const char*>(data), (int)size, &msg);
  if (hdr > 0) {
    if (!msg || hdr > (int)size) __builtin_trap();
    HDRV* accept = http_get_headline(msg, "Sec-WebSocket-Accept");
    if (accept && accept->value_string) (void)strlen(accept->value_string);
    http_free_msg(msg);
  } else if (msg) {
    __builtin_trap();
  }
}

void read_frames(const uint8_t* data, size_t size) {
  static CRtspWsReader reader;
  static bool ready = reader.init(4096);
  if (!ready) return;
  reader.reset();
  uint32_t sum = 0;
  char out[1500];
  size_t pos = 0;
  for (int round = 0; round < 64 && pos < size; round++) {
    size_t step = 1 + data[pos] % 97;
    int room = 0;
    char* dst = reader.space(&room);
    size_t n = step < size - pos ? step : size - pos;
    if ((int)n > room) n = (size_t)room;
    if (n == 0) break;
    memcpy(dst, data + pos, n);
    reader.commit((int)n);
    pos += n;
    int want = 1 + (int)(data[pos - 1] % sizeof(out));
    for (;;) {
      int got = reader.take(out, want, on_ping, &sum);
      if (got < 0) return;
      if (got == 0) break;
      if (got > want) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_level(HT_LOG_FATAL);
  sys_buf_init(16, 8);
  http_msg_buf_init(64);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  read_header(data, size);
  read_frames(data, size);
  return 0;
}
