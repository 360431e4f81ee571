// What the video section of a browser's answer keeps of the offered RTCP
// feedback: rtcp-fb lines of its H.264 payload type (or "*") and a
// retransmission payload type (rtx, apt = that type). Read line by line
// beside the rest of the answer (sdp_answer.cpp).
#pragma once
#include <cstdint>

// SDP_ANSWER_INFO.video_feedback bits.
enum : uint32_t {
  SDP_FB_NACK = 1u << 0,  // "nack"
  SDP_FB_PLI = 1u << 1,   // "nack pli"
  SDP_FB_FIR = 1u << 2,   // "ccm fir"
  SDP_FB_REMB = 1u << 3,  // "goog-remb"
  SDP_FB_RTX = 1u << 4,   // a retransmission payload type
};

enum {
  SDP_FB_MAX_LINES = 16,  // rtcp-fb lines kept per video section
  SDP_FB_MAX_RTX = 4,
};

struct SDP_FEEDBACK_READER {
  int in_video;    // inside the first video section
  int video_done;  // that section ended
  int rejected;    // its port is 0
  int h264_pt;     // first H.264 payload type; -1 none
  int fb_count;
  int fb_pt[SDP_FB_MAX_LINES];  // -2 for "*"
  uint32_t fb_bit[SDP_FB_MAX_LINES];
  int rtx_count;  // payload types mapped to rtx/90000
  int rtx_pt[SDP_FB_MAX_RTX];
  int apt_count;  // fmtp lines with apt=: (type, associated type)
  int apt_pt[SDP_FB_MAX_RTX];
  int apt_of[SDP_FB_MAX_RTX];
};

void sdp_feedback_begin(SDP_FEEDBACK_READER* r);
// One answer line (line end and trailing blanks removed).
void sdp_feedback_line(SDP_FEEDBACK_READER* r, const char* line);
// The result: SDP_FB_* bits, the H.264 and the retransmission payload type
// (0 when none).
void sdp_feedback_end(const SDP_FEEDBACK_READER* r, uint32_t* bits, int* video_pt, int* rtx_pt);
