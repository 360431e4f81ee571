// Which of the client's sections and codecs velocast takes.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "webrtc/sdp_answer_write.h"

namespace {

// A section velocast can use in this role: offered, secured, on the one
// transport, and going the right way.
bool usable(const SDP_OFFER* o, const SDP_MEDIA* s, int role) {
  // A section without a mid is passed over because the answer refers to a taken section by its
  // mid, both in the BUNDLE group and in its own a=mid line.
  if (s->rejected || !s->secure || !s->mid[0]) return false;
  // An offer without a BUNDLE group skips this test, so its sections are judged on the other
  // conditions alone.
  if (o->bundle_count > 0 && !s->in_bundle) return false;
  if (s->direction == SDP_DIR_INACTIVE) return false;
  // Directions are written from the client's side. To send, we need a client that receives, so
  // recvonly and sendrecv pass here; the receiving role below mirrors this.
  if (role == SDP_ANSWER_ROLE_SEND) return s->direction != SDP_DIR_SENDONLY;
  return s->direction != SDP_DIR_RECVONLY;
}

// Packetization modes 0 and 1 pass; the interleaved mode 2 does not.
bool is_h264(const SDP_CODEC* c) {
  return strcasecmp(c->name, "H264") == 0 && c->clock_rate == 90000 && c->packetization_mode <= 1;
}

// Profiles a publisher may send: Constrained Baseline / Baseline, Main, High.
bool publishable_profile(int idc) { return idc == 66 || idc == 77 || idc == 100; }

// Ranks an H.264 type, -1 meaning unusable. Mode 1 is worth 4 and a profile match at most 3, so
// the mode decides first: when sending with no preferred profile, High in mode 1 scores 4 and
// beats Constrained Baseline in mode 0 with 3.
int video_score(const SDP_CODEC* c, const SDP_ANSWER_PREFS* p) {
  int idc = sdp_h264_profile_idc(c);
  if (p->role == SDP_ANSWER_ROLE_RECEIVE && !publishable_profile(idc)) return -1;
  int score = c->packetization_mode == 1 ? 4 : 0;
  if (p->role != SDP_ANSWER_ROLE_SEND) return score;
  bool baseline = idc == 66;
  // Constrained Baseline (constraint_set1): exactly what the encoder writes.
  bool constrained = baseline && (c->profile_level_id >> 8 & 0x40);
  // With a source profile of 100, a High type gains 3, a baseline type 1 and Main 0. With no
  // source profile, 42e01f gains 3 because its middle byte e0 contains the 0x40 bit.
  if (p->video_profile_idc) score += idc == p->video_profile_idc ? 3 : (baseline ? 1 : 0);
  else score += baseline ? 2 + (constrained ? 1 : 0) : 0;
  return score;
}

// Takes the first usable section that has an acceptable H.264 type. The output is written only
// after a type is found, so a failed search leaves the -1 defaults in place.
bool choose_video(const SDP_OFFER* o, const SDP_ANSWER_PREFS* p, SDP_ANSWER_CHOICE* out) {
  for (int i = 0; i < o->section_count; i++) {
    const SDP_MEDIA* s = &o->sections[i];
    if (s->kind != SDP_KIND_VIDEO || !usable(o, s, p->role)) continue;
    const SDP_CODEC* best = nullptr;
    int best_score = -1;
    for (int k = 0; k < s->codec_count; k++) {
      const SDP_CODEC* c = &s->codecs[k];
      int score = is_h264(c) ? video_score(c, p) : -1;
      // The strict comparison keeps the type listed first on a tie and stops a score of -1 from
      // being chosen.
      if (score > best_score) {
        best = c;
        best_score = score;
      }
    }
    if (!best) continue;
    out->video_section = i;
    out->video_pt = best->pt;
    out->video_profile_level_id = best->profile_level_id;
    out->video_packetization_mode = best->packetization_mode;
    uint32_t fb = best->feedback & SDP_FB_PLI;  // key pictures are asked for regardless
    if (p->rtcp_feedback) {
      uint32_t kept = SDP_FB_NACK | SDP_FB_PLI | SDP_FB_FIR;
      if (p->role == SDP_ANSWER_ROLE_SEND) kept |= SDP_FB_REMB;
      fb = best->feedback & kept;
      int rtx = sdp_offer_rtx_for(s, best->pt);
      // Lost packets are requested by NACK, so a retransmission type without it is left at -1, and
      // the writer then omits the rtx lines.
      if (rtx >= 0 && (fb & SDP_FB_NACK)) {
        out->video_rtx_pt = rtx;
        fb |= SDP_FB_RTX;
      }
    }
    out->video_feedback = fb;
    out->remote_video_ssrc = s->ssrc;
    out->remote_video_rtx_ssrc = s->rtx_ssrc;
    return true;
  }
  return false;
}

bool audio_match(const SDP_CODEC* c, int codec) {
  switch (codec) {
    case SDP_AUDIO_OPUS:
      return strcasecmp(c->name, "opus") == 0 && c->clock_rate == 48000;
    case SDP_AUDIO_PCMU:
      return strcasecmp(c->name, "PCMU") == 0 && c->clock_rate == 8000;
    case SDP_AUDIO_PCMA:
      return strcasecmp(c->name, "PCMA") == 0 && c->clock_rate == 8000;
    default:
      return false;
  }
}

// Our preference order outranks the client's codec order within a section, but the section order
// comes first: an earlier section with only PCMA wins over a later one with Opus.
bool choose_audio(const SDP_OFFER* o, const SDP_ANSWER_PREFS* p, SDP_ANSWER_CHOICE* out) {
  static const int kAny[] = {SDP_AUDIO_OPUS, SDP_AUDIO_PCMU, SDP_AUDIO_PCMA};
  const int* order = p->audio_codecs[0] ? p->audio_codecs : kAny;
  for (int i = 0; i < o->section_count; i++) {
    const SDP_MEDIA* s = &o->sections[i];
    if (s->kind != SDP_KIND_AUDIO || !usable(o, s, p->role)) continue;
    // The bound of 3 ends a full preference list, which has no terminating 0.
    for (int n = 0; n < 3 && order[n]; n++) {
      for (int k = 0; k < s->codec_count; k++) {
        const SDP_CODEC* c = &s->codecs[k];
        if (!audio_match(c, order[n])) continue;
        out->audio_section = i;
        out->audio_pt = c->pt;
        out->audio_codec = order[n];
        out->audio_rate = c->clock_rate;
        // Opus is mapped as opus/48000/2 in RTP whatever the real channel count.
        out->audio_channels = order[n] == SDP_AUDIO_OPUS ? 2 : 1;
        out->remote_audio_ssrc = s->ssrc;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

int sdp_answer_choose(const SDP_OFFER* offer, const SDP_ANSWER_PREFS* prefs, SDP_ANSWER_CHOICE* out, char* why,
                      int why_size) {
  // Defaults are set before the null check, so a caller sees -1 rather than section 0, a valid
  // index, on every failure.
  memset(out, 0, sizeof(*out));
  out->video_section = out->video_pt = out->video_rtx_pt = -1;
  out->audio_section = out->audio_pt = -1;
  if (why && why_size > 0) why[0] = '\0';
  if (!offer || !prefs) return 0;
  // Video and audio are chosen independently; missing one does not undo the other.
  bool video = prefs->want_video && choose_video(offer, prefs, out);
  bool audio = prefs->want_audio && choose_audio(offer, prefs, out);
  if (video || audio) return 1;
  const char* reason = prefs->role == SDP_ANSWER_ROLE_SEND
                           ? "no receivable section with a codec of the stream (H.264, Opus, PCMU, PCMA)"
                           : "no sendable H.264 (baseline, main, high) or Opus/PCMU/PCMA section";
  if (why && why_size > 0) snprintf(why, size_t(why_size), "%s", reason);
  return 0;
}
