// What Velocast takes from the browser's SDP answer apart from the ICE lines
// (read by the ICE agent): the remote video and audio SSRCs and the DTLS
// certificate fingerprint.
#pragma once
#include <cstdint>

enum {
  SDP_ANSWER_LINE_MAX = 255,          // characters of a line that are examined
  SDP_REMOTE_FINGERPRINT_SIZE = 128,
};

struct SDP_ANSWER_INFO {
  uint32_t remote_video_ssrc;  // 0 when the answer names none
  uint32_t remote_audio_ssrc;
  char remote_fingerprint[SDP_REMOTE_FINGERPRINT_SIZE];  // "a=fingerprint:sha-256" value, "" when absent
};

// Reads the answer (len bytes; lines end with CR LF or LF). The info is
// cleared first. A line that begins with "a=ssrc:" and a decimal SSRC is
// taken for video after "a=mid:video" and for audio after "a=mid:audio" (the
// last one of a section wins), except SSRCs that an "a=ssrc-group:FID" (or
// FEC) line of the section names as repair streams; another mid or a new
// "m=" line ends the section.
void sdp_read_answer(const char* text, int len, SDP_ANSWER_INFO* info);
