/*
 * Collects the codec and feedback lines of the first video section, then works out which of them
 * belong to its H.264 type. The caller runs sdp_feedback_begin once, passes the lines in order to
 * sdp_feedback_line, and finishes with sdp_feedback_end. Matching waits until the end because an
 * rtcp-fb or fmtp line may come before the rtpmap line that identifies its payload type.
 */
#include "webrtc/sdp_answer_feedback.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Differs from real payload types and from the -1 that stands for no H.264 type.
constexpr int kAnyPt = -2;

bool starts_with(const char* line, const char* prefix) { return strncmp(line, prefix, strlen(prefix)) == 0; }

// Payload type at p ("*" or 0..127) followed by a blank; its end in *end.
bool read_pt(const char* p, int* pt, const char** end) {
  if (*p == '*') {
    *pt = kAnyPt;
    *end = p + 1;
    return true;
  }
  char* e = nullptr;
  long v = strtol(p, &e, 10);
  // The test e == p catches text without digits, for which strtol returns 0, itself a valid
  // payload type.
  if (e == p || v < 0 || v > 127) return false;
  *pt = int(v);
  *end = e;
  return true;
}

// Compares the whole remainder of the line, so "nack pli" sets the PLI bit without the NACK bit.
uint32_t feedback_bit(const char* type) {
  if (strcmp(type, "nack") == 0) return SDP_FB_NACK;
  if (strcmp(type, "nack pli") == 0) return SDP_FB_PLI;
  if (strcmp(type, "ccm fir") == 0) return SDP_FB_FIR;
  if (strcmp(type, "goog-remb") == 0) return SDP_FB_REMB;
  return 0;
}

// A new m= line closes an open video section. With audio, video, video, the second video line
// finds video_done set and is ignored.
void media_line(SDP_FEEDBACK_READER* r, const char* line) {
  if (r->in_video) {
    r->in_video = 0;
    r->video_done = 1;
  }
  if (r->video_done || !starts_with(line, "m=video ")) return;
  r->in_video = 1;
  r->rejected = atoi(line + 8) == 0;
}

void rtcp_fb(SDP_FEEDBACK_READER* r, const char* value) {
  int pt;
  const char* rest;
  if (!read_pt(value, &pt, &rest) || *rest != ' ') return;
  uint32_t bit = feedback_bit(rest + 1);
  // Unknown types are dropped before they use one of the limited slots.
  if (!bit || r->fb_count >= SDP_FB_MAX_LINES) return;
  r->fb_pt[r->fb_count] = pt;
  r->fb_bit[r->fb_count] = bit;
  r->fb_count++;
}

void rtpmap(SDP_FEEDBACK_READER* r, const char* value) {
  int pt;
  const char* rest;
  // A negative type here is the wildcard, which cannot name a codec.
  if (!read_pt(value, &pt, &rest) || pt < 0 || *rest != ' ') return;
  rest++;
  if (strncasecmp(rest, "H264/90000", 10) == 0 && r->h264_pt < 0) r->h264_pt = pt;
  if (strncasecmp(rest, "rtx/90000", 9) == 0 && r->rtx_count < SDP_FB_MAX_RTX) r->rtx_pt[r->rtx_count++] = pt;
}

// "a=fmtp:<pt> apt=<n>": the type a retransmission type repairs.
void fmtp(SDP_FEEDBACK_READER* r, const char* value) {
  int pt;
  const char* rest;
  if (!read_pt(value, &pt, &rest) || pt < 0 || *rest != ' ') return;
  const char* apt = strstr(rest, "apt=");
  // Other fmtp lines, such as H.264 profile parameters, have no apt= and take no slot.
  if (!apt || r->apt_count >= SDP_FB_MAX_RTX) return;
  r->apt_pt[r->apt_count] = pt;
  r->apt_of[r->apt_count] = atoi(apt + 4);
  r->apt_count++;
}

bool repairs(const SDP_FEEDBACK_READER* r, int rtx, int media) {
  for (int i = 0; i < r->apt_count; i++)
    if (r->apt_pt[i] == rtx && r->apt_of[i] == media) return true;
  return false;
}

}  // namespace

void sdp_feedback_begin(SDP_FEEDBACK_READER* r) {
  memset(r, 0, sizeof(*r));
  // Payload type 0 is valid, so zeroing alone could not express "none yet".
  r->h264_pt = -1;
}

void sdp_feedback_line(SDP_FEEDBACK_READER* r, const char* line) {
  if (line[0] == 'm' && line[1] == '=') {
    media_line(r, line);
    return;
  }
  if (!r->in_video) return;
  if (starts_with(line, "a=rtcp-fb:")) {
    rtcp_fb(r, line + 10);
  } else if (starts_with(line, "a=rtpmap:")) {
    rtpmap(r, line + 9);
  } else if (starts_with(line, "a=fmtp:")) {
    fmtp(r, line + 7);
  }
}

void sdp_feedback_end(const SDP_FEEDBACK_READER* r, uint32_t* bits, int* video_pt, int* rtx_pt) {
  *bits = 0;
  *video_pt = 0;
  *rtx_pt = 0;
  // When video is the last section no later m= line closes it, so in_video still counts as a
  // section found. The outputs are already 0 on this return.
  if ((!r->in_video && !r->video_done) || r->rejected || r->h264_pt < 0) return;
  *video_pt = r->h264_pt;
  for (int i = 0; i < r->fb_count; i++)
    if (r->fb_pt[i] == r->h264_pt || r->fb_pt[i] == kAnyPt) *bits |= r->fb_bit[i];
  // With H.264 on 102 and "a=fmtp:103 apt=102", type 103 is reported if it was also mapped to rtx;
  // an rtx type tied to another codec is passed over.
  for (int i = 0; i < r->rtx_count; i++) {
    if (repairs(r, r->rtx_pt[i], r->h264_pt)) {
      *bits |= SDP_FB_RTX;
      *rtx_pt = r->rtx_pt[i];
      return;
    }
  }
}
