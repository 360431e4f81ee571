// The RTSP session record of one client: flags, state, the control
// connection's receive buffer, the two channels and the media description.
#pragma once
#include <cstdint>

#include "http/http_parse.h"
#include "sources/rtsp_sdp.h"

// RCUA.flags
enum : uint32_t {
  RCUA_F_INTERLEAVED = 0x2,    // RTP over the RTSP connection
  RCUA_F_MC_REQUESTED = 0x4,   // the owner asked for multicast
  RCUA_F_MC_USED = 0x8,        // multicast in use (requested and announced)
  RCUA_F_AUTH = 0x20,          // credentials are sent
  RCUA_F_DIGEST = 0x40,        // ... as Digest (clear: Basic)
  RCUA_F_GET_PARAMETER = 0x100,  // the server lists GET_PARAMETER
  RCUA_F_TLS = 0x200,          // rtsps
  RCUA_F_HTTP_TUNNEL = 0x1000,
  RCUA_F_WEBSOCKET = 0x2000,
};
#define RCUA_401_SHIFT 14
#define RCUA_401_MASK (0x7u << RCUA_401_SHIFT)

// RCUA.state
enum {
  RCUA_IDLE = 0,
  RCUA_OPTIONS = 1,
  RCUA_DESCRIBE = 2,
  RCUA_SETUP_VIDEO = 3,
  RCUA_SETUP_AUDIO = 4,
  RCUA_PLAY = 7,
  RCUA_PLAYING = 8,
};

#define RTSP_RCV_BUF_SIZE 2048

struct RTSP_CHANNEL {
  int rtp_fd;   // UDP and multicast only; -1 when none
  int rtcp_fd;
  char ctl[RTSP_CONTROL_SIZE];  // a=control of the media section
  uint16_t setup;               // SETUP answered
  uint16_t server_port;
  uint16_t client_port;
  uint16_t interleaved;  // RTP channel number (RTCP is the next)
  char destination[32];  // multicast group
  RTSP_SDP_MEDIA media;  // the media section of the description
};

struct RCUA {
  uint32_t flags;
  uint32_t state;
  uint32_t keepalive_time;  // seconds of the monotonic clock
  uint32_t cseq;
  char sid[64];
  char uri[256];  // request URI (replaced by Content-Base)
  char user_agent[64];
  int session_timeout;
  int play_start_ms;
  // Receive buffer: 2048 bytes inline; a larger message (a big DESCRIBE
  // answer) gets a heap buffer of its size, up to RTSP_MAX_MSG_SIZE.
  char rcv_inline[RTSP_RCV_BUF_SIZE + 1];
  char* rcv_buf;
  int rcv_size;  // capacity of rcv_buf
  int rcv_dlen;
  // Interleaved packet larger than what was buffered.
  uint8_t* rtp_pend;
  int rtp_t_len;
  int rtp_rcv_len;
  RTSP_CHANNEL channels[2];  // 0 video, 1 audio
  DIGEST_INFO auth;
  int video_codec;
  int audio_codec;
  int sample_rate;
  int audio_channels;
  int g726_bits;
  uint8_t aac_config[64];
  int aac_config_len;
  int audio_latm;          // AAC comes as MP4A-LATM
  char unused[2][32];      // encoding of a track that cannot be played ("" when none)
};
