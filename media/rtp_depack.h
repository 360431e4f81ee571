// RTP depacketizers of the network sources: H.264 (RFC 6184), H.265
// (RFC 7798), JPEG (RFC 2435), MPEG-4 Visual (RFC 3016), AAC-hbr (RFC 3640),
// AAC in LATM (RFC 6416, configuration out of band), MPEG audio (RFC 2250)
// and the simple sample payloads (G.711). A context owns nothing: its owner
// gives it the collection buffer and the callback that receives whole units.
// The RTP header check and the sample payloads are those of
// media/rtp_audio_depack.h.
//
// A sequence gap costs the access unit it damaged, not the stream: what was
// collected is dropped, and so is the rest of a unit whose packets went
// missing (same RTP timestamp); the next unit starts clean.
#pragma once
#include <cstdint>

#include "media/rtp_audio_depack.h"

// Video buffer the RTSP client gives its contexts (reserve included; audio
// contexts get RTP_AUDIO_DEPACK_BUF_SIZE).
#define RTP_VIDEO_DEPACK_BUF_SIZE (2 * 1024 * 1024)

// A captured parameter set: 00 00 00 01 and at most 252 bytes of NAL unit.
#define RTP_PARAM_SET_SIZE 256
#define RTP_PARAM_SET_MAX_NAL (RTP_PARAM_SET_SIZE - 4)

// AU headers read from one AAC packet at most; a packet announcing more is
// dropped.
#define RTP_AAC_MAX_AUS 64

// Payload kinds of a context.
enum {
  RTP_DEPACK_NONE = 0,
  RTP_DEPACK_H264 = 1,
  RTP_DEPACK_H265 = 2,
  RTP_DEPACK_JPEG = 3,
  RTP_DEPACK_MPEG4 = 4,
  RTP_DEPACK_AAC = 5,
  RTP_DEPACK_PCM = 6,
  RTP_DEPACK_LATM = 7,  // MP4A-LATM with cpresent=0: raw AAC frames out
  RTP_DEPACK_MPA = 8,   // MPEG audio: whole frames out
};

struct RTP_PARAM_SET {
  int len;  // 0 when none was captured
  uint8_t data[RTP_PARAM_SET_SIZE];
};

struct RTP_H264_INFO {
  RTP_PARAM_SET sps;
  RTP_PARAM_SET pps;
};

struct RTP_H265_INFO {
  int donl;  // nonzero: DONL/DOND fields are present (sprop-max-don-diff > 0)
  RTP_PARAM_SET vps;
  RTP_PARAM_SET sps;
  RTP_PARAM_SET pps;
};

struct RTP_JPEG_INFO {
  int width;   // from a=x-dimensions, used when the header says 0
  int height;
  int scan_start;  // offset of the scan data behind the generated headers
  int table_q;     // Q of the cached in-band tables (0: none)
  int table_len;
  uint8_t tables[128];
};

struct RTP_MPEG4_INFO {
  int config_len;  // configuration bytes the owner put at the start of buf
};

struct RTP_AAC_INFO {
  int size_length;
  int index_length;
  int index_delta_length;
  int au_size;  // announced size of the AU being collected from fragments
};

// unit_flags bits
#define RTP_UNIT_F_OPEN 0x1u  // a fragmented unit (FU, JPEG frame, AAC AU) is open
#define RTP_UNIT_F_SKIP 0x2u  // dropping the rest of a damaged unit (skip_ts)
#define RTP_UNIT_F_HAVE 0x4u  // au_ts names the pending data

struct RTP_CODEC_DEPACK {
  RTP_DEPACK_CTX rtp;  // header state, buffer, callback
  int kind;            // RTP_DEPACK_*
  uint32_t unit_flags;
  uint32_t au_ts;    // RTP timestamp of the pending data
  uint32_t skip_ts;  // timestamp of the damaged unit being skipped
  int frag_start;    // offset of the start code of the open fragment
  union {
    RTP_H264_INFO h264;
    RTP_H265_INFO h265;
    RTP_JPEG_INFO jpeg;
    RTP_MPEG4_INFO mpeg4;
    RTP_AAC_INFO aac;
  };
};

// Resets ctx for one payload kind with the owner's buffer (capacity
// buf_len, the reserve already left out by the owner) and callback. AAC gets
// sizeLength 13, indexLength 3, indexDeltaLength 3.
void rtp_codec_depack_init(RTP_CODEC_DEPACK* ctx, int kind, uint8_t* buf, int buf_len, RtpFrameCallback cb,
                           void* user);

// Payload handlers: take the payload that rtp_data_rx left in ctx->rtp and
// call the callback for each completed unit. 1 accepted, 0 dropped.
int h264_data_rx(RTP_CODEC_DEPACK* ctx, const uint8_t* payload, int len);
int h265_data_rx(RTP_CODEC_DEPACK* ctx, const uint8_t* payload, int len);
int mjpeg_data_rx(RTP_CODEC_DEPACK* ctx, const uint8_t* payload, int len);
int aac_data_rx(RTP_CODEC_DEPACK* ctx, const uint8_t* payload, int len);
// LATM: audioMuxElements (one stream, no in-band configuration), collected
// up to the marker; each payload goes out as one raw AAC frame.
int latm_data_rx(RTP_CODEC_DEPACK* ctx, const uint8_t* payload, int len);
// MPEG audio: whole frames go out as they came (several per packet), a
// fragmented frame once its fragments, in order, add up to it.
int mpa_data_rx(RTP_CODEC_DEPACK* ctx, const uint8_t* payload, int len);
// MPEG-4 Visual parses the RTP header itself.
int mpeg4_data_rx(RTP_CODEC_DEPACK* ctx, uint8_t* pkt, int len);

// One RTP packet: header check, then the payload handler of ctx->kind.
int rtp_codec_depack_rx(RTP_CODEC_DEPACK* ctx, uint8_t* pkt, int len);

// MPEG-4: copies the configuration (from the SDP's config=) to the start of
// the buffer; every frame is delivered with it in front. 0 when it does not
// fit.
int mpeg4_depack_set_config(RTP_CODEC_DEPACK* ctx, const uint8_t* config, int len);

// Stores one parameter set (without start code) as 00 00 00 01 + unit when
// the slot is empty and the unit is at most 252 bytes.
void rtp_param_set_store(RTP_PARAM_SET* set, const uint8_t* nal, int len);
