// Unit bookkeeping of the RTP depacketizers: loss handling, collecting,
// delivering, parameter-set capture and the per-packet dispatch.
#include <cstring>

#include "media/rtp_depack.h"
#include "media/rtp_depack_internal.h"
#include "runtime/sys_log.h"

namespace rtp_depack {

int unit_base(const RTP_CODEC_DEPACK* c) { return c->kind == RTP_DEPACK_MPEG4 ? c->mpeg4.config_len : 0; }

void unit_discard(RTP_CODEC_DEPACK* c) {
  c->rtp.offset = unit_base(c);
  c->unit_flags &= ~(RTP_UNIT_F_OPEN | RTP_UNIT_F_HAVE);
}

void unit_drop(RTP_CODEC_DEPACK* c) {
  unit_discard(c);
  // A marker ends the damaged unit here; nothing more of it will come.
  if (has_marker(c)) {
    c->unit_flags &= ~RTP_UNIT_F_SKIP;
    return;
  }
  c->unit_flags |= RTP_UNIT_F_SKIP;
  c->skip_ts = c->rtp.ts;
}

static void deliver_at(RTP_CODEC_DEPACK* c, uint32_t ts, uint16_t seq) {
  int base = c->rtp.offset;
  if (base > unit_base(c) && c->rtp.callback) c->rtp.callback(c->rtp.buf, base, ts, seq, c->rtp.userdata);
  unit_discard(c);
}

void unit_deliver(RTP_CODEC_DEPACK* c) { deliver_at(c, c->au_ts, last_seq(c)); }

bool unit_packet_begin(RTP_CODEC_DEPACK* c, bool deliver_on_new_ts) {
  uint32_t ts = c->rtp.ts;
  if (c->rtp.flags & RTP_DEPACK_F_LOSS) {
    c->rtp.flags &= ~RTP_DEPACK_F_LOSS;
    bool same_unit = (c->unit_flags & RTP_UNIT_F_HAVE) && c->au_ts == ts;
    unit_discard(c);
    if (same_unit) {
      unit_drop(c);
      return false;
    }
    c->unit_flags &= ~RTP_UNIT_F_SKIP;
  }
  if (c->unit_flags & RTP_UNIT_F_SKIP) {
    if (ts == c->skip_ts) {
      if (has_marker(c)) c->unit_flags &= ~RTP_UNIT_F_SKIP;
      return false;
    }
    c->unit_flags &= ~RTP_UNIT_F_SKIP;
  }
  if ((c->unit_flags & RTP_UNIT_F_HAVE) && c->au_ts != ts) {
    if (deliver_on_new_ts && !(c->unit_flags & RTP_UNIT_F_OPEN)) {
      deliver_at(c, c->au_ts, uint16_t(last_seq(c) - 1));
    } else {
      unit_discard(c);
    }
  }
  return true;
}

void unit_put(RTP_CODEC_DEPACK* c, const uint8_t* data, int len) {
  if (len > 0) memcpy(c->rtp.buf + c->rtp.offset, data, size_t(len));
  c->rtp.offset += len;
  c->au_ts = c->rtp.ts;
  c->unit_flags |= RTP_UNIT_F_HAVE;
}

bool unit_append(RTP_CODEC_DEPACK* c, const uint8_t* data, int len, bool start_code, const char* fn,
                 const char* fmt, int reserve) {
  int need = c->rtp.offset + len + (start_code ? 4 : 0);
  if (len < 0 || need + reserve >= c->rtp.buf_len) {
    log_print(HT_LOG_ERR, fmt, fn, need);
    unit_drop(c);
    return false;
  }
  if (start_code) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    unit_put(c, kStart, 4);
  }
  unit_put(c, data, len);
  return true;
}

void capture_h264_params(RTP_CODEC_DEPACK* c, const uint8_t* nal, int len) {
  if (len < 1) return;
  int type = nal[0] & 0x1F;
  if (type == 7) rtp_param_set_store(&c->h264.sps, nal, len);
  if (type == 8) rtp_param_set_store(&c->h264.pps, nal, len);
}

void capture_h265_params(RTP_CODEC_DEPACK* c, const uint8_t* nal, int len) {
  if (len < 2) return;
  int type = (nal[0] >> 1) & 0x3F;
  if (type == 32) rtp_param_set_store(&c->h265.vps, nal, len);
  if (type == 33) rtp_param_set_store(&c->h265.sps, nal, len);
  if (type == 34) rtp_param_set_store(&c->h265.pps, nal, len);
}

}  // namespace rtp_depack

void rtp_param_set_store(RTP_PARAM_SET* set, const uint8_t* nal, int len) {
  if (!set || !nal || set->len > 0 || len <= 0 || len > RTP_PARAM_SET_MAX_NAL) return;
  set->data[0] = 0;
  set->data[1] = 0;
  set->data[2] = 0;
  set->data[3] = 1;
  memcpy(set->data + 4, nal, size_t(len));
  set->len = len + 4;
}

void rtp_codec_depack_init(RTP_CODEC_DEPACK* ctx, int kind, uint8_t* buf, int buf_len, RtpFrameCallback cb,
                           void* user) {
  if (!ctx) return;
  memset(ctx, 0, sizeof(*ctx));
  rtp_depack_init(&ctx->rtp, buf, buf_len, cb, user);
  ctx->kind = kind;
  if (kind == RTP_DEPACK_AAC) {
    ctx->aac.size_length = 13;
    ctx->aac.index_length = 3;
    ctx->aac.index_delta_length = 3;
  }
}

int mpeg4_depack_set_config(RTP_CODEC_DEPACK* ctx, const uint8_t* config, int len) {
  if (!ctx || ctx->kind != RTP_DEPACK_MPEG4 || len < 0 || (len > 0 && !config)) return 0;
  if (len >= ctx->rtp.buf_len / 2) return 0;
  // Whatever was collected behind the old configuration is not kept.
  if (len > 0) memcpy(ctx->rtp.buf, config, size_t(len));
  ctx->mpeg4.config_len = len;
  rtp_depack::unit_discard(ctx);
  return 1;
}

int rtp_codec_depack_rx(RTP_CODEC_DEPACK* ctx, uint8_t* pkt, int len) {
  if (!ctx) return 0;
  if (ctx->kind == RTP_DEPACK_MPEG4) return mpeg4_data_rx(ctx, pkt, len);
  if (!rtp_data_rx(&ctx->rtp, pkt, len)) return 0;
  const uint8_t* p = ctx->rtp.payload;
  int n = ctx->rtp.payload_len;
  switch (ctx->kind) {
    case RTP_DEPACK_H264:
      return h264_data_rx(ctx, p, n);
    case RTP_DEPACK_H265:
      return h265_data_rx(ctx, p, n);
    case RTP_DEPACK_JPEG:
      return mjpeg_data_rx(ctx, p, n);
    case RTP_DEPACK_AAC:
      return aac_data_rx(ctx, p, n);
    case RTP_DEPACK_PCM:
      return pcm_data_rx(&ctx->rtp, ctx->rtp.payload, n);
    case RTP_DEPACK_LATM:
      return latm_data_rx(ctx, p, n);
    case RTP_DEPACK_MPA:
      return mpa_data_rx(ctx, p, n);
    default:
      return 0;
  }
}
