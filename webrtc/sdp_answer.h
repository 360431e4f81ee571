// What Velocast takes from the browser's SDP answer apart from the ICE lines
// (read by the ICE agent): the remote video and audio SSRCs, the DTLS
// certificate fingerprint, and the RTCP feedback the video section keeps.
#pragma once
#include <cstdint>

#include "webrtc/sdp_answer_feedback.h"

enum {
  SDP_ANSWER_LINE_MAX = 255,          // characters of a line that are examined
  SDP_REMOTE_FINGERPRINT_SIZE = 128,
};

struct SDP_ANSWER_INFO {
  uint32_t remote_video_ssrc;  // 0 when the answer names none
  uint32_t remote_audio_ssrc;
  char remote_fingerprint[SDP_REMOTE_FINGERPRINT_SIZE];  // "a=fingerprint:sha-256" value, "" when absent
  uint32_t video_feedback;     // SDP_FB_* kept by the first video section (0 when it is rejected)
  int video_payload_type;      // its H.264 payload type, 0 when none
  int video_rtx_payload_type;  // its retransmission payload type, 0 when none
};

// Reads the answer (len bytes; lines end with CR LF or LF). The info is
// cleared first. A line that begins with "a=ssrc:" and a decimal SSRC is
// taken for video after "a=mid:video" and for audio after "a=mid:audio" (the
// last one of a section wins), except SSRCs that an "a=ssrc-group:FID" (or
// FEC) line of the section names as repair streams; another mid or a new
// "m=" line ends the section. The feedback fields follow
// sdp_answer_feedback.h.
void sdp_read_answer(const char* text, int len, SDP_ANSWER_INFO* info);
