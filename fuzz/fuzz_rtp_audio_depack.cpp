// link: media runtime
// Received RTP audio from a browser: arbitrary packets through the header
// check and the PCMA/PCMU/Opus reassembly, in the session's buffer or in a
// tiny one, each packet in an exactly sized copy so over-reads show.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/media_types.h"
#include "media/rtp_audio_depack.h"
#include "runtime/sys_log.h"

namespace {

// The range a delivered frame must lie in, with hi one past the end. Adding every frame byte to
// sum makes on_frame read the whole frame.
struct Bounds {
  const uint8_t* lo;
  const uint8_t* hi;
  uint32_t sum;
};

void on_frame(uint8_t* data, int len, uint32_t, uint16_t, void* user) {
  Bounds* b = static_cast<Bounds*>(user);
  if (len <= 0 || data < b->lo || data + len > b->hi) __builtin_trap();
  for (int i = 0; i < len; i++) b->sum += data[i];
}

RTP_AUDIO_REASM g_reasm;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_level(HT_LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int codecs[3] = {AUDIO_CODEC_G711A, AUDIO_CODEC_G711U, AUDIO_CODEC_OPUS};
  // The low seven bits choose the codec and the top bit the tiny buffer: 0x85 gives 5 % 3 = 2,
  // Opus, in tiny.
  int codec = codecs[(data[0] & 0x7F) % 3];
  bool small = data[0] & 0x80;
  data++;
  size--;

  uint8_t tiny[48];
  Bounds b;
  RTP_DEPACK_CTX* ctx = &g_reasm.ctx;
  rtp_audio_reasm_init(&g_reasm, on_frame, &b);
  b.lo = g_reasm.buf + RTP_DEPACK_RESERVE;
  b.hi = g_reasm.buf + RTP_AUDIO_DEPACK_BUF_SIZE;
  if (small) {
    // Points the context inside g_reasm at tiny, so it has to follow rtp_audio_reasm_init, and the
    // bounds move with it.
    rtp_depack_init(ctx, tiny, sizeof(tiny), on_frame, &b);
    b.lo = tiny;
    b.hi = tiny + sizeof(tiny);
  }
  b.sum = 0;

  while (size >= 2) {
    // Big-endian length, wrapped to 0..1499 and then cut to what is left: 0x0600 is 1536 and
    // becomes 36.
    size_t n = (size_t)((data[0] << 8) | data[1]) % 1500;
    data += 2;
    size -= 2;
    if (n > size) n = size;
    // An empty packet still gets one byte, because malloc(0) may return null.
    uint8_t* pkt = (uint8_t*)malloc(n ? n : 1);
    if (n) memcpy(pkt, data, n);
    if (small) {
      if (rtp_data_rx(ctx, pkt, (int)n)) {
        // The payload must lie inside this packet before a codec step reads it.
        if (ctx->payload < pkt || ctx->payload_len < 0 || ctx->payload + ctx->payload_len > pkt + n) __builtin_trap();
        if (codec == AUDIO_CODEC_OPUS) opus_data_rx(ctx, ctx->payload, ctx->payload_len);
        else pcm_data_rx(ctx, ctx->payload, ctx->payload_len);
      }
    } else {
      rtp_audio_reasm_rx(&g_reasm, codec, pkt, (int)n);
    }
    // Holds after every packet, including rejected ones.
    if (ctx->offset < 0 || ctx->offset > ctx->buf_len) __builtin_trap();
    free(pkt);
    data += n;
    size -= n;
  }
  return 0;
}
