// RTP depacketizer context and the audio payloads (G.711 and other simple
// sample payloads, Opus). A context owns nothing: its owner gives it the
// collection buffer and the callback that receives whole units.
#pragma once
#include <cstdint>

// Room every owner keeps free in front of the collection buffer.
#define RTP_DEPACK_RESERVE 32
// Size of the received-audio buffer of a session, reserve included.
#define RTP_AUDIO_DEPACK_BUF_SIZE 8192

// Whole unit: data valid only during the call; ts and seq are those of the
// packet that completed it.
typedef void (*RtpFrameCallback)(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user);

// flags bits
#define RTP_DEPACK_F_MARKER 0x00000001u  // marker bit of the last packet
#define RTP_DEPACK_F_LOSS 0x00000002u    // sequence gap seen, cleared by a new unit
#define RTP_DEPACK_F_PT_MASK 0x000003FCu // payload type * 4 (0 until the first packet)
#define RTP_DEPACK_F_SEEN 0x00000400u    // a packet has been accepted
#define RTP_DEPACK_F_SEQ_SHIFT 16        // bits 16..31: last sequence number

// Packets in a row from another SSRC, the first source silent meanwhile,
// after which the stream is taken to have a new source (a restarted server).
#define RTP_DEPACK_SSRC_SWITCH 32

struct RTP_DEPACK_CTX {
  uint32_t flags;
  uint32_t ssrc;  // 0 until the first packet
  uint32_t foreign;  // packets in a row from another SSRC (dropped)
  uint32_t ts;    // RTP timestamp of the last packet
  uint8_t* payload;  // of the last accepted packet (points into it)
  int payload_len;
  uint8_t* buf;     // collection buffer (owner's)
  int buf_len;      // its capacity in bytes
  int offset;       // bytes collected
  RtpFrameCallback callback;
  void* userdata;
};

// Resets ctx and gives it buf (capacity buf_len) and the callback.
void rtp_depack_init(RTP_DEPACK_CTX* ctx, uint8_t* buf, int buf_len, RtpFrameCallback cb, void* user);

// Parses and checks the RTP header; on success (1) ctx->payload and
// ctx->payload_len name the payload inside pkt. 0: dropped. Packets of
// another SSRC than the one in use are dropped (a shared multicast group or
// a stale session may send to the same port) until RTP_DEPACK_SSRC_SWITCH
// of them came in a row.
int rtp_data_rx(RTP_DEPACK_CTX* ctx, uint8_t* pkt, int len);
// Simple sample payloads: collects packets and delivers at the marker bit,
// after a loss, or when the buffer would overflow. 1 accepted, 0 dropped.
int pcm_data_rx(RTP_DEPACK_CTX* ctx, uint8_t* payload, int len);
// Opus: every packet is one whole frame and is delivered alone (Opus frames
// cannot be joined). 1 delivered, 0 dropped.
int opus_data_rx(RTP_DEPACK_CTX* ctx, uint8_t* payload, int len);

// Received audio of one browser session: the context with its own buffer
// (RTP_AUDIO_DEPACK_BUF_SIZE bytes, RTP_DEPACK_RESERVE of them free in
// front). Fixed size, so it can live inside the session record.
struct RTP_AUDIO_REASM {
  RTP_DEPACK_CTX ctx;
  uint8_t buf[RTP_AUDIO_DEPACK_BUF_SIZE];
};

void rtp_audio_reasm_init(RTP_AUDIO_REASM* r, RtpFrameCallback cb, void* user);
// Free length of the buffer (capacity behind the reserve).
int rtp_audio_reasm_free_len(const RTP_AUDIO_REASM* r);
// One decrypted RTP packet: header check, then the payload of the codec
// (AUDIO_CODEC_G711A, AUDIO_CODEC_G711U: pcm_data_rx, so a block may hold
// many packets, up to the free length; AUDIO_CODEC_OPUS: one packet each).
// 1 accepted, 0 dropped (also for any other codec).
int rtp_audio_reasm_rx(RTP_AUDIO_REASM* r, int codec, uint8_t* pkt, int len);
