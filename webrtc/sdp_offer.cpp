/*
 * Builds the SDP offer: session lines first, then a section for each enabled kind in the order
 * video, audio, data channel. Every line passes through one SdpWriter, which remembers an overflow
 * so that only sdp_write_offer has to test for it. The BUNDLE group and the section calls depend
 * on the same has_video, has_audio and data_channel tests, and must be changed together.
 */
#include "webrtc/sdp_offer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// len counts the bytes written without the terminator and stays below size; overflow, once set,
// makes further appends do nothing.
struct SdpWriter {
  char* out;
  int size;
  int len;
  bool overflow;
};

void append(SdpWriter* w, const char* text, int n) {
  if (w->overflow) return;
  // Keeps a byte for the terminator: with 6 bytes left, 5 characters fit and 6 overflow.
  if (n >= w->size - w->len) {
    w->overflow = true;
    return;
  }
  memcpy(w->out + w->len, text, n);
  w->len += n;
  w->out[w->len] = '\0';
}

// One line: formatted into at most SDP_LINE_MAX characters, then CR LF.
void line(SdpWriter* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void line(SdpWriter* w, const char* fmt, ...) {
  char buf[SDP_LINE_MAX + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  // The returned length is that of the uncut text, which can exceed what buf holds.
  if (n > SDP_LINE_MAX) n = SDP_LINE_MAX;
  append(w, buf, n);
  append(w, "\r\n", 2);
}

// Repeated in every section. The ICE text is added as it stands, so it must bring its own final
// line end or the next m= line would run into it.
void transport_lines(SdpWriter* w, const SDP_OFFER_INPUT* in) {
  line(w, "a=fingerprint:sha-256 %s", in->fingerprint ? in->fingerprint : "");
  line(w, "a=setup:passive");
  if (in->ice_text) append(w, in->ice_text, int(strlen(in->ice_text)));
}

// Another codec value yields neither a section nor a name in the group.
bool has_video(const SDP_OFFER_INPUT* in) { return in->video_codec == SDP_VIDEO_H264; }

bool has_audio(const SDP_OFFER_INPUT* in) {
  return in->audio_codec == SDP_AUDIO_PCMA || in->audio_codec == SDP_AUDIO_PCMU || in->audio_codec == SDP_AUDIO_OPUS;
}

void session_part(SdpWriter* w, const SDP_OFFER_INPUT* in) {
  line(w, "v=0");
  line(w, "o=- 1495799811084970 1495799811084970 IN IP4 0.0.0.0");
  line(w, "s=-");
  line(w, "t=0 0");
  // For the whole session: trickled browser candidates are taken, and ours
  // beyond the host ones follow the offer.
  line(w, "a=ice-options:trickle");
  line(w, "a=msid-semantic: iot");
  // The group names exactly the sections that follow.
  line(w, "a=group:BUNDLE%s%s%s", has_video(in) ? " video" : "", has_audio(in) ? " audio" : "",
       in->data_channel ? " datachannel" : "");
}

// Retransmission, key picture requests and the receiver's estimate.
void feedback_lines(SdpWriter* w, const SDP_OFFER_INPUT* in) {
  int pt = in->video_payload_type;
  int rtx = in->video_rtx_payload_type;
  line(w, "a=rtcp-fb:%d nack", pt);
  line(w, "a=rtcp-fb:%d nack pli", pt);
  line(w, "a=rtcp-fb:%d ccm fir", pt);
  line(w, "a=rtcp-fb:%d goog-remb", pt);
  // The rtx type is tied to the H.264 type by apt, and the FID group ties the two SSRCs in the
  // same way, media first.
  line(w, "a=rtpmap:%d rtx/90000", rtx);
  line(w, "a=fmtp:%d apt=%d", rtx, pt);
  line(w, "a=ssrc-group:FID %u %u", in->video_ssrc, in->video_rtx_ssrc);
}

void video_section(SdpWriter* w, const SDP_OFFER_INPUT* in) {
  int pt = in->video_payload_type;
  // The rtx type is listed only with feedback on, since feedback_lines is what writes its rtpmap
  // and fmtp.
  if (in->rtcp_feedback)
    line(w, "m=video 9 UDP/TLS/RTP/SAVPF %d %d", pt, in->video_rtx_payload_type);
  else
    line(w, "m=video 9 UDP/TLS/RTP/SAVPF %d", pt);
  line(w, "a=fmtp:%d level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", pt);
  line(w, "a=rtpmap:%d H264/90000", pt);
  if (in->rtcp_feedback) feedback_lines(w, in);
  line(w, "a=ssrc:%u cname:webrtc-h264", in->video_ssrc);
  // The same cname marks both SSRCs as coming from one source.
  if (in->rtcp_feedback) line(w, "a=ssrc:%u cname:webrtc-h264", in->video_rtx_ssrc);
  line(w, "a=sendrecv");
  // sdp_read_answer recognises sections by the mids "video" and "audio", so these strings must
  // agree with it and with the BUNDLE group.
  line(w, "a=mid:video");
  line(w, "c=IN IP4 0.0.0.0");
  line(w, "a=rtcp:9 IN IP4 0.0.0.0");
  line(w, "a=rtcp-mux");
  transport_lines(w, in);
}

void audio_section(SdpWriter* w, const SDP_OFFER_INPUT* in) {
  // PCMA is the starting value; has_audio has already limited the codec to the three handled here.
  const char* name = "PCMA";
  const char* cname = "webrtc-pcma";
  if (in->audio_codec == SDP_AUDIO_PCMU) {
    name = "PCMU";
    cname = "webrtc-pcmu";
  } else if (in->audio_codec == SDP_AUDIO_OPUS) {
    name = "opus";
    cname = "webrtc-opus";
  }
  int pt = in->audio_payload_type;
  line(w, "m=audio 9 UDP/TLS/RTP/SAVP %d", pt);
  // The channel count is written even for mono, as in "PCMA/8000/1".
  line(w, "a=rtpmap:%d %s/%d/%d", pt, name, in->audio_sample_rate, in->audio_channels);
  line(w, "a=ssrc:%u cname:%s", in->audio_ssrc, cname);
  line(w, "a=sendrecv");
  line(w, "a=mid:audio");
  line(w, "c=IN IP4 0.0.0.0");
  line(w, "a=rtcp:9 IN IP4 0.0.0.0");
  line(w, "a=rtcp-mux");
  transport_lines(w, in);
}

void datachannel_section(SdpWriter* w, const SDP_OFFER_INPUT* in) {
  line(w, "m=application 50712 UDP/DTLS/SCTP webrtc-datachannel");
  line(w, "a=mid:datachannel");
  // Matches SCTP_PORT, the port sctp_setup gives both ends of the association.
  line(w, "a=sctp-port:5000");
  line(w, "c=IN IP4 0.0.0.0");
  line(w, "a=max-message-size:262144");
  transport_lines(w, in);
}

}  // namespace

// Returns the length without the terminator, or -1. in must point to a filled input; only out and
// its size are checked.
int sdp_write_offer(const SDP_OFFER_INPUT* in, char* out, int out_size) {
  if (!out || out_size <= 0) return -1;
  SdpWriter w = {out, out_size, 0, false};
  out[0] = '\0';
  session_part(&w, in);
  if (has_video(in)) video_section(&w, in);
  if (has_audio(in)) audio_section(&w, in);
  if (in->data_channel) datachannel_section(&w, in);
  // Empties out so that a cut offer cannot be mistaken for a complete one.
  if (w.overflow) {
    out[0] = '\0';
    return -1;
  }
  return w.len;
}
