// The exact offer text for the stream shapes Velocast produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrtc/sdp_offer.h"

namespace {

// 32 hex pairs, 95 characters. With its 22-character prefix the line has 117, which stays under
// the 127 at which the writer cuts a line.
const char kFp[] =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
// Credentials end in CR LF and candidates in a bare LF. The expected texts contain this block
// unchanged, so the writer must not normalise its line ends.
const char kIce[] =
    "a=ice-ufrag:1a2b\r\na=ice-pwd:0001e2400000a1b20000c3d4\r\n"
    "a=candidate:1 1 UDP 1677770751 203.0.113.5 40000 typ srflx raddr 0.0.0.0 rport 0\n"
    "a=candidate:2 1 UDP 2118167551 127.0.0.1 40000 typ host\n";

// The end shared by the video, audio and data channel sections: fingerprint, role, then the ICE
// block as it was given.
std::string transport_tail() {
  return std::string("a=fingerprint:sha-256 ") + kFp + "\r\na=setup:passive\r\n" + kIce;
}

// The group brings its own leading space, as in " video audio". An empty group therefore gives
// "a=group:BUNDLE" with nothing after it, the text expected when no section is offered.
std::string session(const std::string& group) {
  return "v=0\r\no=- 1495799811084970 1495799811084970 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-options:trickle\r\n"
         "a=msid-semantic: iot\r\na=group:BUNDLE" +
         group + "\r\n";
}

// The order of the lines counts, since the whole text is compared: here fmtp stands before rtpmap,
// and the SSRC before the direction and the mid.
std::string video(int pt, unsigned ssrc) {
  std::string p = std::to_string(pt);
  return "m=video 9 UDP/TLS/RTP/SAVPF " + p + "\r\na=fmtp:" + p +
         " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\na=rtpmap:" + p +
         " H264/90000\r\na=ssrc:" + std::to_string(ssrc) +
         " cname:webrtc-h264\r\na=sendrecv\r\na=mid:video\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=rtcp-mux\r\n" +
         transport_tail();
}

// The video section with RTCP feedback: rtcp-fb lines, the retransmission
// payload type and its SSRC tied to the video SSRC.
std::string video_feedback(int pt, unsigned ssrc, int rtx, unsigned rtx_ssrc) {
  std::string p = std::to_string(pt);
  std::string r = std::to_string(rtx);
  // With 96 and 97 the m= line ends in "96 97", and "a=fmtp:97 apt=96" ties the retransmission
  // type to the video. The FID group does the same for the SSRCs, video first, and both SSRCs
  // carry the same cname.
  return "m=video 9 UDP/TLS/RTP/SAVPF " + p + " " + r + "\r\na=fmtp:" + p +
         " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\na=rtpmap:" + p +
         " H264/90000\r\na=rtcp-fb:" + p + " nack\r\na=rtcp-fb:" + p + " nack pli\r\na=rtcp-fb:" + p +
         " ccm fir\r\na=rtcp-fb:" + p + " goog-remb\r\na=rtpmap:" + r + " rtx/90000\r\na=fmtp:" + r + " apt=" + p +
         "\r\na=ssrc-group:FID " + std::to_string(ssrc) + " " + std::to_string(rtx_ssrc) + "\r\na=ssrc:" +
         std::to_string(ssrc) + " cname:webrtc-h264\r\na=ssrc:" + std::to_string(rtx_ssrc) +
         " cname:webrtc-h264\r\na=sendrecv\r\na=mid:video\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=rtcp-mux\r\n" +
         transport_tail();
}

// The profile here is SAVP, without the F of the video line, and there are no rtcp-fb lines. The
// feedback cases use this same helper, so they also show that audio does not change.
std::string audio(int pt, const std::string& rtpmap, unsigned ssrc, const std::string& cname) {
  std::string p = std::to_string(pt);
  return "m=audio 9 UDP/TLS/RTP/SAVP " + p + "\r\na=rtpmap:" + p + " " + rtpmap + "\r\na=ssrc:" +
         std::to_string(ssrc) + " cname:" + cname +
         "\r\na=sendrecv\r\na=mid:audio\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=rtcp-mux\r\n" +
         transport_tail();
}

// Has no rtcp or SSRC lines, as the section carries SCTP and not RTP.
std::string datachannel() {
  return "m=application 50712 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:datachannel\r\na=sctp-port:5000\r\n"
         "c=IN IP4 0.0.0.0\r\na=max-message-size:262144\r\n" +
         transport_tail();
}

// Builds the writer's input from what differs between cases; payload types and SSRCs for video are
// fixed.
SDP_OFFER_INPUT input(int vcodec, int acodec, int apt, int rate, int ch, int dc, int feedback = 0) {
  SDP_OFFER_INPUT in{};
  in.video_codec = vcodec;
  in.video_payload_type = 96;
  in.video_ssrc = 4660;
  in.audio_codec = acodec;
  in.audio_payload_type = apt;
  in.audio_sample_rate = rate;
  in.audio_channels = ch;
  in.audio_ssrc = 65535;
  in.data_channel = dc;
  in.rtcp_feedback = feedback;
  // Set even when feedback is 0, so the cases without feedback also prove that the retransmission
  // values are then ignored.
  in.video_rtx_payload_type = 97;
  // Above 2147483647, so an SSRC printed as a signed number would come out negative and fail the
  // comparison.
  in.video_rtx_ssrc = 3000000000u;
  in.fingerprint = kFp;
  in.ice_text = kIce;
  return in;
}

TEST(SdpOffer, ExactText) {
  // By the expected texts, video codec 1 is H.264 and 0 is none; audio codec 1 is PCMA, 2 is PCMU
  // and 6 is Opus. The value 4 for both yields a session part alone, which still counts as success
  // with its full length returned.
  struct Case {
    const char* name;
    SDP_OFFER_INPUT in;
    std::string expect;
  } cases[] = {
      {"video only stream: PCMU placeholder audio", input(1, 2, 0, 8000, 1, 0),
       session(" video audio") + video(96, 4660) + audio(0, "PCMU/8000/1", 65535, "webrtc-pcmu")},
      {"video and PCMA", input(1, 1, 8, 8000, 1, 0),
       session(" video audio") + video(96, 4660) + audio(8, "PCMA/8000/1", 65535, "webrtc-pcma")},
      {"Opus stereo", input(1, 6, 111, 48000, 2, 0),
       session(" video audio") + video(96, 4660) + audio(111, "opus/48000/2", 65535, "webrtc-opus")},
      {"audio only", input(0, 6, 111, 48000, 2, 0),
       session(" audio") + audio(111, "opus/48000/2", 65535, "webrtc-opus")},
      {"with data channel", input(1, 2, 0, 8000, 1, 1),
       session(" video audio datachannel") + video(96, 4660) + audio(0, "PCMU/8000/1", 65535, "webrtc-pcmu") +
           datachannel()},
      {"data channel only", input(0, 0, 0, 0, 0, 1), session(" datachannel") + datachannel()},
      {"unknown codecs offer no section", input(4, 4, 97, 44100, 2, 0), session("")},
      {"RTCP feedback: video gains it, audio stays as it was", input(1, 6, 111, 48000, 2, 0, 1),
       session(" video audio") + video_feedback(96, 4660, 97, 3000000000u) +
           audio(111, "opus/48000/2", 65535, "webrtc-opus")},
      {"RTCP feedback without video: nothing of it", input(0, 6, 111, 48000, 2, 0, 1),
       session(" audio") + audio(111, "opus/48000/2", 65535, "webrtc-opus")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[SDP_OFFER_SIZE];
    int n = sdp_write_offer(&c.in, out, sizeof(out));
    EXPECT_EQ(c.expect, std::string(out));
    // The return value is the length without the terminator.
    EXPECT_EQ(int(c.expect.size()), n);
  }
}

TEST(SdpOffer, LinesCutAndBufferBounds) {
  // A formatted line longer than 127 characters is cut, CR LF still follows.
  std::string long_fp(200, 'A');
  SDP_OFFER_INPUT in = input(1, 2, 0, 8000, 1, 0);
  in.fingerprint = long_fp.c_str();
  char out[SDP_OFFER_SIZE];
  ASSERT_GT(sdp_write_offer(&in, out, sizeof(out)), 0);
  std::string text = out;
  std::string line = "a=fingerprint:sha-256 " + long_fp;
  // The prefix "a=fingerprint:sha-256 " takes 22 of the 127 characters, so 105 of the 200 letters
  // remain. The setup line right behind shows that the cut did not swallow the line end.
  EXPECT_NE(std::string::npos, text.find(line.substr(0, 127) + "\r\na=setup:passive\r\n"));

  // Too small a buffer: -1 and an empty text, never an overrun.
  in = input(1, 2, 0, 8000, 1, 1);
  int full = sdp_write_offer(&in, out, sizeof(out));
  ASSERT_GT(full, 0);
  // The last size equals the text length and still fails, because the terminator needs one byte
  // more.
  for (int size : {1, 10, full / 2, full}) {
    // Eight bytes beyond the size given to the writer. The first of them must still be Z
    // afterwards, which shows a write past the end.
    std::vector<char> small(size_t(size) + 8, 'Z');
    EXPECT_EQ(-1, sdp_write_offer(&in, small.data(), size)) << size;
    EXPECT_EQ('\0', small[0]);
    EXPECT_EQ('Z', small[size_t(size)]);
  }
  // One byte more than the text is the smallest size that works.
  std::vector<char> exact(size_t(full) + 1);
  EXPECT_EQ(full, sdp_write_offer(&in, exact.data(), full + 1));
  EXPECT_EQ(-1, sdp_write_offer(&in, nullptr, 100));
}

}  // namespace
