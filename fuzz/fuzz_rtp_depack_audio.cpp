// link: media runtime
// AAC (RFC 3640, AU header lengths from the input as an fmtp would give
// them), AAC in LATM (RFC 6416), MPEG audio (RFC 2250) and G.711 RTP
// depacketizers on arbitrary packet runs, each packet in an exactly sized
// copy: deliveries stay inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/rtp_depack.h"
#include "runtime/sys_log.h"

namespace {

struct Bounds {
  const uint8_t* lo;
  const uint8_t* hi;
  uint32_t sum;
};

void on_unit(uint8_t* data, int len, uint32_t, uint16_t, void* user) {
  Bounds* b = static_cast<Bounds*>(user);
  if (len <= 0 || data < b->lo || data + len > b->hi) __builtin_trap();
  for (int i = 0; i < len; i++) b->sum += data[i];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_level(HT_LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const int kKinds[4] = {RTP_DEPACK_PCM, RTP_DEPACK_AAC, RTP_DEPACK_LATM, RTP_DEPACK_MPA};
  int kind = kKinds[data[0] & 3];
  bool aac = kind == RTP_DEPACK_AAC;
  int cap = (data[0] & 4) ? 256 : RTP_AUDIO_DEPACK_BUF_SIZE - RTP_DEPACK_RESERVE;
  std::vector<uint8_t> buf(size_t(cap) + RTP_DEPACK_RESERVE);
  Bounds b = {buf.data() + RTP_DEPACK_RESERVE, buf.data() + buf.size(), 0};
  RTP_CODEC_DEPACK ctx;
  rtp_codec_depack_init(&ctx, kind, buf.data() + RTP_DEPACK_RESERVE, cap, on_unit, &b);
  if (aac) {
    ctx.aac.size_length = data[1] % 34;
    ctx.aac.index_length = data[2] % 34;
    ctx.aac.index_delta_length = data[3] % 34;
  }
  data += 4;
  size -= 4;
  while (size >= 2) {
    size_t n = size_t((data[0] << 8) | data[1]) % 1600;
    data += 2;
    size -= 2;
    if (n > size) n = size;
    uint8_t* pkt = static_cast<uint8_t*>(malloc(n ? n : 1));
    if (n) memcpy(pkt, data, n);
    rtp_codec_depack_rx(&ctx, pkt, int(n));
    if (ctx.rtp.offset < 0 || ctx.rtp.offset > ctx.rtp.buf_len) __builtin_trap();
    free(pkt);
    data += n;
    size -= n;
  }
  return 0;
}
