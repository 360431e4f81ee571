// link: media runtime
// Video RTP depacketizers (H.264, H.265 with and without DONL, JPEG,
// MPEG-4) on arbitrary packet runs, each packet in an exactly sized copy and
// the collection buffer small or large: deliveries stay inside the buffer,
// collected lengths stay within its capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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

const int kKinds[5] = {RTP_DEPACK_H264, RTP_DEPACK_H265, RTP_DEPACK_H265, RTP_DEPACK_JPEG, RTP_DEPACK_MPEG4};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_level(HT_LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int which = data[0] % 5;
  int cap = (data[1] & 1) ? 900 : 64 * 1024;
  data += 2;
  size -= 2;
  std::vector<uint8_t> buf(size_t(cap) + RTP_DEPACK_RESERVE);
  Bounds b = {buf.data() + RTP_DEPACK_RESERVE, buf.data() + buf.size(), 0};
  RTP_CODEC_DEPACK ctx;
  rtp_codec_depack_init(&ctx, kKinds[which], buf.data() + RTP_DEPACK_RESERVE, cap, on_unit, &b);
  if (which == 2) ctx.h265.donl = 1;
  if (which == 3) ctx.jpeg.width = 0;
  if (which == 4 && size > 0) {
    uint8_t cfg[16] = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5};
    mpeg4_depack_set_config(&ctx, cfg, data[0] & 15);
  }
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
  for (const RTP_PARAM_SET* s : {&ctx.h264.sps, &ctx.h264.pps}) {
    if (which == 0 && (s->len < 0 || s->len > RTP_PARAM_SET_SIZE)) __builtin_trap();
  }
  return 0;
}
