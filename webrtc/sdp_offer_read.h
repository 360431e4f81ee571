// A client's SDP offer as real WebRTC stacks write it (browsers, GStreamer's
// webrtcbin, publishing tools): media sections with their codecs, formats,
// RTCP feedback, directions, mids, SSRCs and repair streams, the BUNDLE
// group (with a=bundle-only sections on port 0), the DTLS fingerprint and
// role, and the ICE credentials. Candidate lines are counted here; the ICE
// agent reads them itself (ice_set_remote_description).
#pragma once
#include <cstdint>

#include "webrtc/sdp_answer_feedback.h"

enum {
  SDP_OFFER_TEXT_MAX = 64 * 1024,  // larger offers are refused
  SDP_OFFER_LINE_MAX = 1023,       // characters of a line that are examined
  SDP_OFFER_MAX_SECTIONS = 8,
  SDP_OFFER_MAX_CODECS = 48,  // formats of one m= line (a browser's video has ~30)
  SDP_OFFER_MAX_FB = 96,      // rtcp-fb lines of one section
  SDP_OFFER_MAX_EXTMAP = 16,
  SDP_OFFER_MID_SIZE = 33,
  SDP_OFFER_CODEC_NAME = 16,
  SDP_OFFER_CRED_SIZE = 257,
  SDP_OFFER_FP_SIZE = 128,
  SDP_OFFER_EXT_URI = 96,
  SDP_OFFER_MSID_SIZE = 128,
  SDP_OFFER_ERROR_SIZE = 96,
};

enum SdpKind { SDP_KIND_OTHER = 0, SDP_KIND_AUDIO = 1, SDP_KIND_VIDEO = 2, SDP_KIND_APPLICATION = 3 };
// Directions as the offerer states them (sendrecv when none is written).
enum SdpDirection { SDP_DIR_SENDRECV = 0, SDP_DIR_SENDONLY = 1, SDP_DIR_RECVONLY = 2, SDP_DIR_INACTIVE = 3 };
enum SdpSetup { SDP_SETUP_NONE = 0, SDP_SETUP_ACTPASS = 1, SDP_SETUP_ACTIVE = 2, SDP_SETUP_PASSIVE = 3 };

struct SDP_CODEC {
  int pt;
  char name[SDP_OFFER_CODEC_NAME];  // as written: "H264", "opus", "PCMU", "rtx"; "" without rtpmap
  int clock_rate;
  int channels;                 // 1 unless the rtpmap says otherwise
  uint32_t profile_level_id;    // H.264 fmtp, 0 when absent
  int packetization_mode;       // H.264 fmtp, 0 when absent
  int level_asymmetry_allowed;  // H.264 fmtp
  int apt;                      // rtx fmtp: the repaired payload type, -1 none
  uint32_t feedback;            // SDP_FB_* named for this type or "*"
};

struct SDP_EXTMAP {
  int id;
  char uri[SDP_OFFER_EXT_URI];  // cut
};

struct SDP_MEDIA {
  int kind;  // SdpKind
  char media[16];      // the m= line's media name, cut
  char first_fmt[32];  // its first format token (for a rejecting answer)
  int port;
  int bundle_only;  // a=bundle-only (port 0 then does not reject the section)
  int rejected;     // port 0 without bundle-only
  int secure;       // UDP/TLS/RTP/SAVP(F) or UDP/DTLS/SCTP
  int in_bundle;    // its mid is in the BUNDLE group
  char proto[32];
  char mid[SDP_OFFER_MID_SIZE];
  int direction;  // SdpDirection
  int rtcp_mux;
  int rtcp_rsize;
  int codec_count;
  SDP_CODEC codecs[SDP_OFFER_MAX_CODECS];  // in the m= line's order
  int extmap_count;
  SDP_EXTMAP extmaps[SDP_OFFER_MAX_EXTMAP];
  uint32_t ssrc;       // the first media SSRC (not a repair stream); 0 none
  uint32_t rtx_ssrc;   // its FID partner; 0 none
  char msid[SDP_OFFER_MSID_SIZE];  // a=msid value, or the ssrc's msid; "" none
  char ice_ufrag[SDP_OFFER_CRED_SIZE];
  char ice_pwd[SDP_OFFER_CRED_SIZE];
  char fingerprint[SDP_OFFER_FP_SIZE];  // sha-256 value
  int setup;                            // SdpSetup
  int candidate_count;
};

struct SDP_OFFER {
  int section_count;
  SDP_MEDIA sections[SDP_OFFER_MAX_SECTIONS];
  int bundle_count;  // mids in the first BUNDLE group
  // Session level, or else the first bundled section's: what the one
  // transport uses.
  char ice_ufrag[SDP_OFFER_CRED_SIZE];
  char ice_pwd[SDP_OFFER_CRED_SIZE];
  char fingerprint[SDP_OFFER_FP_SIZE];
  int setup;  // SdpSetup
  int ice_lite;
  int candidate_count;  // all sections
  char error[SDP_OFFER_ERROR_SIZE];  // why the offer was refused
};

// Reads an offer (len bytes; CR LF or LF line ends). Returns 1 when it can be
// answered, 0 with the reason in out->error (for the 400 answer): no "v=0",
// no media section, too many, no ICE credentials, no sha-256 fingerprint, a
// passive DTLS role, or too large.
int sdp_read_offer(const char* text, int len, SDP_OFFER* out);

// The codec of section s with payload type pt, or null.
const SDP_CODEC* sdp_offer_codec(const SDP_MEDIA* s, int pt);
// The rtx payload type that repairs pt in section s, or -1.
int sdp_offer_rtx_for(const SDP_MEDIA* s, int pt);
// H.264 profile_idc of a codec (the first byte of profile-level-id; 66 when
// the fmtp names none, as RFC 6184 defaults it).
int sdp_h264_profile_idc(const SDP_CODEC* c);
