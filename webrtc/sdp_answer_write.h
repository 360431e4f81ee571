// Velocast's SDP answer to a client's offer (sdp_offer_read.h): one video
// and one audio section taken, with codecs chosen from the client's, every
// other section rejected (port 0), all in the offer's order and with its
// mids. Each taken section carries the DTLS fingerprint (a=setup:passive)
// and the ICE text with all gathered candidates, so the client needs no
// trickle. With RTCP feedback on, the video section answers NACK, PLI, FIR
// and REMB and a retransmission stream as velocast's own offer does, for
// those of them the client offered.
#pragma once
#include <cstdint>

#include "webrtc/sdp_offer.h"
#include "webrtc/sdp_offer_read.h"

enum {
  SDP_ANSWER_SIZE = 10240,
  SDP_ANSWER_ROLE_SEND = 1,     // velocast sends (a player pulls)
  SDP_ANSWER_ROLE_RECEIVE = 2,  // velocast receives (a publisher pushes)
};

// What velocast can do with the offer, before the answer is written.
struct SDP_ANSWER_PREFS {
  int role;             // SDP_ANSWER_ROLE_*
  int want_video;       // 1: take an H.264 section
  int want_audio;       // 1: take an audio section
  int audio_codecs[3];  // SDP_AUDIO_* in order of preference, 0 ends the list
  int video_profile_idc;  // sending: the source's profile_idc when passed through (0: any; recoded as 42e01f)
  int rtcp_feedback;      // 1: answer the feedback velocast acts on
};

// The sections and payload types chosen (-1: none).
struct SDP_ANSWER_CHOICE {
  int video_section;
  int video_pt;
  int video_rtx_pt;         // with rtcp_feedback and an rtx type for video_pt
  uint32_t video_feedback;  // SDP_FB_* of video_pt answered (with rtcp_feedback)
  uint32_t video_profile_level_id;  // the chosen type's profile-level-id (0: none written)
  int video_packetization_mode;
  int audio_section;
  int audio_pt;
  int audio_codec;  // SDP_AUDIO_* of audio_pt
  int audio_rate;
  int audio_channels;
  // The client's media SSRCs of the taken sections (0: none named).
  uint32_t remote_video_ssrc;
  uint32_t remote_video_rtx_ssrc;
  uint32_t remote_audio_ssrc;
};

// Picks the sections and codecs. Returns 1 when at least one section was
// taken, 0 with a reason in why (why_size bytes) otherwise.
int sdp_answer_choose(const SDP_OFFER* offer, const SDP_ANSWER_PREFS* prefs, SDP_ANSWER_CHOICE* out, char* why,
                      int why_size);

struct SDP_ANSWER_INPUT {
  const SDP_OFFER* offer;
  const SDP_ANSWER_CHOICE* choice;
  int role;  // SDP_ANSWER_ROLE_*
  uint32_t video_ssrc;      // sending: our SSRCs
  uint32_t video_rtx_ssrc;  // with a retransmission type
  uint32_t audio_ssrc;
  const char* fingerprint;  // own certificate's SHA-256 fingerprint text
  const char* ice_text;     // credentials and candidate lines (ice_gather)
};

// Writes the answer into out. Returns its length, or -1 (out empty) when
// it does not fit.
int sdp_write_answer(const SDP_ANSWER_INPUT* in, char* out, int out_size);
