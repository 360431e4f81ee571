// RTP header check and the audio payloads of received RTP.
#include "media/rtp_audio_depack.h"

#include <cstring>

#include "media/media_types.h"
#include "runtime/sys_log.h"

static const int RTP_HDR_LEN = 12;

void rtp_depack_init(RTP_DEPACK_CTX* ctx, uint8_t* buf, int buf_len, RtpFrameCallback cb, void* user) {
  memset(ctx, 0, sizeof(*ctx));
  ctx->buf = buf;
  ctx->buf_len = buf_len > 0 ? buf_len : 0;
  ctx->callback = cb;
  ctx->userdata = user;
}

static uint16_t rtp_last_seq(const RTP_DEPACK_CTX* ctx) {
  return (uint16_t)(ctx->flags >> RTP_DEPACK_F_SEQ_SHIFT);
}

// Offset of the payload behind CSRCs and extension, and its length without
// padding; 0 when the header runs past the packet.
static int rtp_payload_bounds(const uint8_t* pkt, int len, int* off, int* plen) {
  int pos = RTP_HDR_LEN + (pkt[0] & 0x0F) * 4;
  if (pos > len) return 0;
  if (pkt[0] & 0x10) {
    if (pos + 4 > len) return 0;
    pos += 4 + ((pkt[pos + 2] << 8) | pkt[pos + 3]) * 4;
    if (pos > len) return 0;
  }
  int end = len;
  if (pkt[0] & 0x20) {
    int pad = pkt[len - 1];
    if (pad == 0 || end - pad < pos) return 0;
    end -= pad;
  }
  *off = pos;
  *plen = end - pos;
  return 1;
}

// Payload type: the first one is remembered, another one is refused. The
// seen flag tells "known" apart, so a stream of type 0 (PCMU) is checked too.
static int rtp_check_pt(const RTP_DEPACK_CTX* ctx, int pt) {
  if (!(ctx->flags & RTP_DEPACK_F_SEEN)) return 1;
  return (uint32_t)pt == ((ctx->flags & RTP_DEPACK_F_PT_MASK) >> 2);
}

// SSRC change and sequence gaps both mark a loss, so that pending data of
// the old run is not joined to the new one. 0: a packet of another source,
// dropped; two sources interleaved would break every unit of both.
static int rtp_check_order(RTP_DEPACK_CTX* ctx, uint32_t ssrc, uint16_t seq) {
  if (!(ctx->flags & RTP_DEPACK_F_SEEN)) return 1;
  if (ssrc != ctx->ssrc) {
    if (++ctx->foreign < RTP_DEPACK_SSRC_SWITCH) return 0;
    log_print(HT_LOG_WARN, "%s, prev ssrc[%u], cur ssrc[%u]!!!\r\n", "rtp_data_rx", ctx->ssrc, ssrc);
    ctx->foreign = 0;
    ctx->flags |= RTP_DEPACK_F_LOSS;
    return 1;
  }
  ctx->foreign = 0;
  uint16_t prev = rtp_last_seq(ctx);
  if ((uint16_t)(prev + 1) != seq) {
    ctx->flags |= RTP_DEPACK_F_LOSS;
    log_print(HT_LOG_WARN, "%s, prev seq[%u], cur seq[%u]!!!\r\n", "rtp_data_rx", (unsigned)prev, (unsigned)seq);
  }
  return 1;
}

int rtp_data_rx(RTP_DEPACK_CTX* ctx, uint8_t* pkt, int len) {
  if (!ctx || !pkt || len <= 11) return 0;
  if ((pkt[0] >> 6) != 2) return 0;
  int off = 0, plen = 0;
  if (!rtp_payload_bounds(pkt, len, &off, &plen)) return 0;
  if (!rtp_check_pt(ctx, pkt[1] & 0x7F)) return 0;

  uint16_t seq = (uint16_t)((pkt[2] << 8) | pkt[3]);
  uint32_t ts = ((uint32_t)pkt[4] << 24) | ((uint32_t)pkt[5] << 16) | ((uint32_t)pkt[6] << 8) | pkt[7];
  uint32_t ssrc = ((uint32_t)pkt[8] << 24) | ((uint32_t)pkt[9] << 16) | ((uint32_t)pkt[10] << 8) | pkt[11];
  if (!rtp_check_order(ctx, ssrc, seq)) return 0;

  uint32_t flags = (ctx->flags & RTP_DEPACK_F_LOSS) | RTP_DEPACK_F_SEEN | ((uint32_t)(pkt[1] & 0x7F) << 2);
  flags |= ((uint32_t)seq << RTP_DEPACK_F_SEQ_SHIFT) | ((pkt[1] & 0x80) ? RTP_DEPACK_F_MARKER : 0);
  ctx->flags = flags;
  ctx->ssrc = ssrc;
  ctx->ts = ts;
  ctx->payload = pkt + off;
  ctx->payload_len = plen;
  return 1;
}

static void depack_deliver(RTP_DEPACK_CTX* ctx) {
  if (ctx->offset > 0 && ctx->callback) {
    ctx->callback(ctx->buf, ctx->offset, ctx->ts, rtp_last_seq(ctx), ctx->userdata);
  }
  ctx->offset = 0;
}

int pcm_data_rx(RTP_DEPACK_CTX* ctx, uint8_t* payload, int len) {
  if (!ctx || len < 0 || (len > 0 && !payload)) return 0;
  if (ctx->flags & RTP_DEPACK_F_LOSS) {
    depack_deliver(ctx);
    ctx->flags &= ~RTP_DEPACK_F_LOSS;
  }
  if (ctx->offset + len >= ctx->buf_len) depack_deliver(ctx);
  if (len > ctx->buf_len) {
    log_print(HT_LOG_ERR, "%s, buffer overflow! offset=%d, len=%d, buf_len=%d\r\n", "pcm_data_rx", ctx->offset, len,
              ctx->buf_len);
    return 0;
  }
  if (len > 0) memcpy(ctx->buf + ctx->offset, payload, (size_t)len);
  ctx->offset += len;
  if (ctx->flags & RTP_DEPACK_F_MARKER) depack_deliver(ctx);
  return 1;
}

int opus_data_rx(RTP_DEPACK_CTX* ctx, uint8_t* payload, int len) {
  if (!ctx || !payload || len <= 0) return 0;
  // Each packet stands alone: a gap costs only the lost packets.
  ctx->flags &= ~RTP_DEPACK_F_LOSS;
  ctx->offset = 0;
  if (len > ctx->buf_len) {
    log_print(HT_LOG_ERR, "%s, buffer overflow! offset=%d, len=%d, buf_len=%d\r\n", "opus_data_rx", 0, len,
              ctx->buf_len);
    return 0;
  }
  memcpy(ctx->buf, payload, (size_t)len);
  ctx->offset = len;
  depack_deliver(ctx);
  return 1;
}

void rtp_audio_reasm_init(RTP_AUDIO_REASM* r, RtpFrameCallback cb, void* user) {
  rtp_depack_init(&r->ctx, r->buf + RTP_DEPACK_RESERVE, RTP_AUDIO_DEPACK_BUF_SIZE - RTP_DEPACK_RESERVE, cb, user);
}

int rtp_audio_reasm_free_len(const RTP_AUDIO_REASM* r) { return r->ctx.buf_len; }

int rtp_audio_reasm_rx(RTP_AUDIO_REASM* r, int codec, uint8_t* pkt, int len) {
  if (!r) return 0;
  if (codec != AUDIO_CODEC_G711A && codec != AUDIO_CODEC_G711U && codec != AUDIO_CODEC_OPUS) return 0;
  if (!rtp_data_rx(&r->ctx, pkt, len)) return 0;
  if (codec == AUDIO_CODEC_OPUS) return opus_data_rx(&r->ctx, r->ctx.payload, r->ctx.payload_len);
  return pcm_data_rx(&r->ctx, r->ctx.payload, r->ctx.payload_len);
}
