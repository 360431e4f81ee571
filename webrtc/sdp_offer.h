// The SDP offer that Velocast sends to a browser: BUNDLE of an H.264 video
// section, an audio section and optionally a data channel section, each with
// the DTLS fingerprint (passive role) and the ICE attribute text. With RTCP
// feedback on, the video section also offers NACK, PLI, FIR and REMB and a
// retransmission stream (RFC 4588) tied to the video SSRC by ssrc-group FID.
#pragma once
#include <cstdint>

enum {
  SDP_OFFER_SIZE = 10240,  // buffer of the offer text
  SDP_LINE_MAX = 127,      // each formatted line is cut to this length
};

// Codec numbers of the offer inputs.
enum {
  SDP_VIDEO_NONE = 0,
  SDP_VIDEO_H264 = 1,
  SDP_AUDIO_NONE = 0,
  SDP_AUDIO_PCMA = 1,
  SDP_AUDIO_PCMU = 2,
  SDP_AUDIO_OPUS = 6,
};

struct SDP_OFFER_INPUT {
  int video_codec;  // SDP_VIDEO_*
  int video_payload_type;
  uint32_t video_ssrc;
  int rtcp_feedback;            // 1: rtcp-fb lines and the retransmission stream
  int video_rtx_payload_type;   // with rtcp_feedback
  uint32_t video_rtx_ssrc;
  int audio_codec;  // SDP_AUDIO_*
  int audio_payload_type;
  int audio_sample_rate;
  int audio_channels;
  uint32_t audio_ssrc;
  int data_channel;         // 1: application section for the data channel
  const char* fingerprint;  // own certificate's SHA-256 fingerprint text
  const char* ice_text;     // ICE credentials and candidate lines
};

// Writes the offer into out. Returns its length, or -1 (out empty) when it
// does not fit into out_size.
int sdp_write_offer(const SDP_OFFER_INPUT* in, char* out, int out_size);
