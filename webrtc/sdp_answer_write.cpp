/*
 * Turns an offer and the choice made from it into the text of an SDP answer. After the session
 * lines, each offered section is written in turn as the taken video section, the taken audio
 * section or a rejected one. The section writers share one Writer, whose append does the bounds
 * check, so they need no error handling of their own and sdp_write_answer checks for overflow once
 * at the end.
 */
#include "webrtc/sdp_answer_write.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Longest line that line() writes, without CR LF; longer ones are cut.
enum { kLineMax = 255 };

// The text in out stays terminated at len, and len stays below size. Once overflow is set it is
// not cleared, so later, shorter pieces cannot leave a gap in the text.
struct Writer {
  char* out;
  int size;
  int len;
  bool overflow;
};

void append(Writer* w, const char* text, int n) {
  if (w->overflow) return;
  // Equality counts as full because the terminator needs a byte: with size 10 and len 4, five more
  // bytes fit and six do not.
  if (n >= w->size - w->len) {
    w->overflow = true;
    return;
  }
  memcpy(w->out + w->len, text, size_t(n));
  w->len += n;
  w->out[w->len] = '\0';
}

void line(Writer* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void line(Writer* w, const char* fmt, ...) {
  char buf[kLineMax + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  // vsnprintf returns the length the full text would have had. For 300 characters buf holds only
  // 255, so the count is lowered before append copies from it.
  if (n > kLineMax) n = kLineMax;
  append(w, buf, n);
  append(w, "\r\n", 2);
}

// An untaken kind has index -1, which matches no section.
bool taken(const SDP_ANSWER_CHOICE* c, int i) { return i == c->video_section || i == c->audio_section; }

bool sending(const SDP_ANSWER_INPUT* in) { return in->role == SDP_ANSWER_ROLE_SEND; }

void session_part(Writer* w, const SDP_ANSWER_INPUT* in) {
  line(w, "v=0");
  line(w, "o=- 1495799811084971 2 IN IP4 0.0.0.0");
  line(w, "s=-");
  line(w, "t=0 0");
  if (sending(in)) line(w, "a=msid-semantic: WMS velocast");
  // Only taken sections are named; a section rejected with port 0 must stay out of the group.
  char group[kLineMax + 1] = "a=group:BUNDLE";
  size_t glen = strlen(group);
  for (int i = 0; i < in->offer->section_count; i++) {
    if (!taken(in->choice, i)) continue;
    int n = snprintf(group + glen, sizeof(group) - glen, " %s", in->offer->sections[i].mid);
    if (n < 0 || size_t(n) >= sizeof(group) - glen) break;
    glen += size_t(n);
  }
  line(w, "%s", group);
}

// The a=ice-ufrag and a=ice-pwd lines of the ICE text, without candidates.
void ice_credentials(Writer* w, const char* ice) {
  // A null text ends the loop at once. Each pass handles one line and then skips its CR, LF and
  // any empty lines, so both line endings work.
  for (const char* p = ice; p && *p;) {
    size_t n = strcspn(p, "\r\n");
    if (strncmp(p, "a=ice-ufrag:", 12) == 0 || strncmp(p, "a=ice-pwd:", 10) == 0) {
      append(w, p, int(n));
      append(w, "\r\n", 2);
    }
    p += n;
    p += strspn(p, "\r\n");
  }
}

// GStreamer's webrtcbin refuses an answer whose rejected sections lack the
// transport's fingerprint and ICE credentials.
void rejected_section(Writer* w, const SDP_ANSWER_INPUT* in, const SDP_MEDIA* s) {
  // Fallbacks replace empty fields to keep the m= line complete; port 0 is what rejects the
  // section.
  line(w, "m=%s 0 %s %s", s->media[0] ? s->media : "application", s->proto[0] ? s->proto : "UDP/TLS/RTP/SAVPF",
       s->first_fmt[0] ? s->first_fmt : "0");
  line(w, "c=IN IP4 0.0.0.0");
  if (s->mid[0]) line(w, "a=mid:%s", s->mid);
  line(w, "a=inactive");
  // A section that was not offered with DTLS ends here, without transport lines.
  if (!s->secure) return;
  line(w, "a=fingerprint:sha-256 %s", in->fingerprint ? in->fingerprint : "");
  line(w, "a=setup:passive");
  ice_credentials(w, in->ice_text);
}

void transport_lines(Writer* w, const SDP_ANSWER_INPUT* in) {
  line(w, "a=fingerprint:sha-256 %s", in->fingerprint ? in->fingerprint : "");
  line(w, "a=setup:passive");
  const char* ice = in->ice_text ? in->ice_text : "";
  int n = int(strlen(ice));
  // The ICE text goes through append instead of line() because it spans several lines and would be
  // cut at 255 characters. CR LF is added only if the text does not already end in LF.
  append(w, ice, n);
  if (n > 0 && ice[n - 1] != '\n') append(w, "\r\n", 2);
  // Every candidate is in the answer.
  line(w, "a=end-of-candidates");
}

// SDP_FB_RTX has no line here; video_section expresses it through the rtx payload type.
void feedback_lines(Writer* w, int pt, uint32_t fb) {
  if (fb & SDP_FB_NACK) line(w, "a=rtcp-fb:%d nack", pt);
  if (fb & SDP_FB_PLI) line(w, "a=rtcp-fb:%d nack pli", pt);
  if (fb & SDP_FB_FIR) line(w, "a=rtcp-fb:%d ccm fir", pt);
  if (fb & SDP_FB_REMB) line(w, "a=rtcp-fb:%d goog-remb", pt);
}

void common_head(Writer* w, const SDP_ANSWER_INPUT* in, const SDP_MEDIA* s, const char* formats) {
  line(w, "m=%s 9 %s %s", s->media, s->proto, formats);
  line(w, "c=IN IP4 0.0.0.0");
  line(w, "a=rtcp:9 IN IP4 0.0.0.0");
  line(w, "a=mid:%s", s->mid);
  line(w, "%s", sending(in) ? "a=sendonly" : "a=recvonly");
  line(w, "a=rtcp-mux");
}

void video_section(Writer* w, const SDP_ANSWER_INPUT* in, const SDP_MEDIA* s) {
  const SDP_ANSWER_CHOICE* c = in->choice;
  int pt = c->video_pt, rtx = c->video_rtx_pt;
  char formats[16];
  if (rtx >= 0) snprintf(formats, sizeof(formats), "%d %d", pt, rtx);
  else snprintf(formats, sizeof(formats), "%d", pt);
  common_head(w, in, s, formats);
  if (sending(in)) line(w, "a=msid:velocast velocast-video");
  line(w, "a=rtpmap:%d H264/90000", pt);
  feedback_lines(w, pt, c->video_feedback);
  // Used when the chosen type carried no profile-level-id.
  uint32_t profile = c->video_profile_level_id ? c->video_profile_level_id : 0x42e01f;
  line(w, "a=fmtp:%d level-asymmetry-allowed=1;packetization-mode=%d;profile-level-id=%06x", pt,
       c->video_packetization_mode, profile);
  if (rtx >= 0) {
    line(w, "a=rtpmap:%d rtx/90000", rtx);
    line(w, "a=fmtp:%d apt=%d", rtx, pt);
  }
  // SSRCs are announced only for streams we send. The FID group names the media SSRC first and its
  // retransmission SSRC second, and both get the same cname and msid because they belong to one
  // track.
  if (sending(in)) {
    if (rtx >= 0) line(w, "a=ssrc-group:FID %u %u", in->video_ssrc, in->video_rtx_ssrc);
    line(w, "a=ssrc:%u cname:webrtc-h264", in->video_ssrc);
    line(w, "a=ssrc:%u msid:velocast velocast-video", in->video_ssrc);
    if (rtx >= 0) {
      line(w, "a=ssrc:%u cname:webrtc-h264", in->video_rtx_ssrc);
      line(w, "a=ssrc:%u msid:velocast velocast-video", in->video_rtx_ssrc);
    }
  }
  transport_lines(w, in);
}

void audio_section(Writer* w, const SDP_ANSWER_INPUT* in, const SDP_MEDIA* s) {
  const SDP_ANSWER_CHOICE* c = in->choice;
  const char* name = c->audio_codec == SDP_AUDIO_OPUS ? "opus" : (c->audio_codec == SDP_AUDIO_PCMU ? "PCMU" : "PCMA");
  const char* cname = c->audio_codec == SDP_AUDIO_OPUS   ? "webrtc-opus"
                      : c->audio_codec == SDP_AUDIO_PCMU ? "webrtc-pcmu"
                                                         : "webrtc-pcma";
  char formats[8];
  snprintf(formats, sizeof(formats), "%d", c->audio_pt);
  common_head(w, in, s, formats);
  if (sending(in)) line(w, "a=msid:velocast velocast-audio");
  // The channel count is written only above one, giving "opus/48000/2" but "PCMU/8000".
  if (c->audio_channels > 1) line(w, "a=rtpmap:%d %s/%d/%d", c->audio_pt, name, c->audio_rate, c->audio_channels);
  else line(w, "a=rtpmap:%d %s/%d", c->audio_pt, name, c->audio_rate);
  if (sending(in)) {
    line(w, "a=ssrc:%u cname:%s", in->audio_ssrc, cname);
    line(w, "a=ssrc:%u msid:velocast velocast-audio", in->audio_ssrc);
  }
  transport_lines(w, in);
}

}  // namespace

int sdp_write_answer(const SDP_ANSWER_INPUT* in, char* out, int out_size) {
  if (!out || out_size <= 0) return -1;
  // Cleared before the input check so that out is an empty string on this failure too.
  out[0] = '\0';
  if (!in || !in->offer || !in->choice) return -1;
  Writer w = {out, out_size, 0, false};
  session_part(&w, in);
  // An answer must have the offer's sections in the same order, so untaken ones are written as
  // rejected rather than left out.
  for (int i = 0; i < in->offer->section_count; i++) {
    const SDP_MEDIA* s = &in->offer->sections[i];
    if (i == in->choice->video_section) video_section(&w, in, s);
    else if (i == in->choice->audio_section) audio_section(&w, in, s);
    else rejected_section(&w, in, s);
  }
  // A partial answer is discarded whole.
  if (w.overflow) {
    out[0] = '\0';
    return -1;
  }
  return w.len;
}
