// Codec lines of an offer's media section (internal to the offer reader).
#pragma once
#include <cstdint>

#include "webrtc/sdp_offer_read.h"

// rtcp-fb lines of a section, applied to its codecs when the section ends
// (they may come before the rtpmap lines they name).
struct SDP_FB_LIST {
  int count;
  int pt[SDP_OFFER_MAX_FB];  // -2 for "*"
  uint32_t bit[SDP_OFFER_MAX_FB];
};

// The payload types of an m= line (the text after the protocol).
void sdp_codec_formats(SDP_MEDIA* s, const char* list);
// "a=rtpmap:" / "a=fmtp:" / "a=rtcp-fb:" values.
void sdp_codec_rtpmap(SDP_MEDIA* s, const char* value);
void sdp_codec_fmtp(SDP_MEDIA* s, const char* value);
void sdp_codec_rtcp_fb(SDP_FB_LIST* list, const char* value);
void sdp_codec_apply_fb(SDP_MEDIA* s, const SDP_FB_LIST* list);
