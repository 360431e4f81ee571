// Velocast's answer to real clients' offers: the sections and codecs taken,
// the rejected ones, the transport lines, and the feedback answered.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/unit/webrtc/sdp_offers.h"
#include "webrtc/sdp_answer.h"
#include "webrtc/sdp_answer_write.h"
#include "webrtc/sdp_offer.h"

namespace {

// 32 hex pairs joined by colons, 95 characters. The tests look for it verbatim in the answer, so
// its case and its colons have to survive the writer.
const char kFp[] = "8F:1E:4B:B2:6F:DA:6C:3C:8A:BA:56:64:09:32:B3:E5:45:4D:65:E3:80:2A:AE:94:6D:9A:4E:E5:DD:80:07:1F";
// The credential lines end in CR LF and the candidate lines in a bare LF. The block holds two
// candidates, which is where the count of four over two taken sections comes from.
const char kIce[] =
    "a=ice-ufrag:vcuf\r\na=ice-pwd:vcpwdvcpwdvcpwdvcpwdvc\r\n"
    "a=candidate:1 1 UDP 2130706431 127.0.0.1 40000 typ host\n"
    "a=candidate:2 1 UDP 1694498815 10.0.0.1 40000 typ srflx raddr 127.0.0.1 rport 40000\n";

// The offer constants are written with bare LF. A CR already in the text would be kept, giving CR
// CR LF, so pass in LF-only text.
std::string crlf(const char* text) {
  std::string out;
  for (const char* p = text; *p; p++) {
    if (*p == '\n') out += "\r\n";
    else out += *p;
  }
  return out;
}

// Carries one exchange from offer to answer. The offer sits on the heap, so its address stays the
// same when an Answer is returned by value.
struct Answer {
  std::unique_ptr<SDP_OFFER> offer = std::make_unique<SDP_OFFER>();
  // Has no initialiser here: it is filled by sdp_answer_choose(), and the tests read it after
  // asserting that chosen is true.
  SDP_ANSWER_CHOICE choice;
  std::string text;
  std::string why;
  bool chosen = false;
};

SDP_ANSWER_PREFS player_prefs(int feedback) {
  SDP_ANSWER_PREFS p = {};
  p.role = SDP_ANSWER_ROLE_SEND;
  p.want_video = 1;
  p.want_audio = 1;
  p.audio_codecs[0] = SDP_AUDIO_OPUS;
  p.audio_codecs[1] = SDP_AUDIO_PCMU;
  p.audio_codecs[2] = SDP_AUDIO_PCMA;
  p.rtcp_feedback = feedback;
  return p;
}

// Preferences for a client that publishes, so the server receives. The audio codec list stays zero
// here, and the publisher tests still expect an audio section to be taken.
SDP_ANSWER_PREFS publisher_prefs(int feedback) {
  SDP_ANSWER_PREFS p = {};
  p.role = SDP_ANSWER_ROLE_RECEIVE;
  p.want_video = 1;
  p.want_audio = 1;
  p.rtcp_feedback = feedback;
  return p;
}

// Runs the three steps in the order they depend on each other: read the offer, choose sections and
// codecs from it, write the answer from both. It uses EXPECT because gtest's ASSERT macros work
// only in functions that return void.
Answer answer(const std::string& offer_text, const SDP_ANSWER_PREFS& prefs) {
  Answer a;
  EXPECT_EQ(1, sdp_read_offer(offer_text.data(), int(offer_text.size()), a.offer.get())) << a.offer->error;
  char why[128];
  a.chosen = sdp_answer_choose(a.offer.get(), &prefs, &a.choice, why, sizeof(why)) == 1;
  // Copied whether or not the choice succeeded, so sdp_answer_choose() has to leave a terminated
  // string in both cases.
  a.why = why;
  // A refused offer leaves text empty, and the caller finds the reason in why.
  if (!a.chosen) return a;
  SDP_ANSWER_INPUT in = {};
  in.offer = a.offer.get();
  in.choice = &a.choice;
  in.role = prefs.role;
  in.video_ssrc = 1111;
  in.video_rtx_ssrc = 2222;
  in.audio_ssrc = 3333;
  in.fingerprint = kFp;
  in.ice_text = kIce;
  char out[SDP_ANSWER_SIZE];
  int n = sdp_write_answer(&in, out, sizeof(out));
  EXPECT_GT(n, 0);
  // The writer returns -1 on failure. Cast straight to size_t that would be a huge length, so a
  // failure becomes an empty text instead.
  a.text.assign(out, n > 0 ? size_t(n) : 0);
  return a;
}

// Anchored at the end of the line, not at its start. Asking for "a=rtcp-fb:108 nack" is therefore
// not satisfied by "a=rtcp-fb:108 nack pli", nor an m= line ending in 108 by one ending in "108
// 109".
bool has(const std::string& text, const std::string& line) { return text.find(line + "\r\n") != std::string::npos; }

// Counts plain substrings. Where a longer line could begin the same way, callers put the CR LF
// into what they look for.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

TEST(SdpAnswerWrite, ChromiumPlayerWithFeedback) {
  Answer a = answer(crlf(kChromiumWhep), player_prefs(1));
  ASSERT_TRUE(a.chosen) << a.why;
  EXPECT_EQ(0, a.choice.video_section);
  EXPECT_EQ(108, a.choice.video_pt);  // packetization-mode 1, Constrained Baseline
  EXPECT_EQ(109, a.choice.video_rtx_pt);
  EXPECT_EQ(111, a.choice.audio_pt);
  const std::string& t = a.text;
  // Position 0, not just present: the version line has to open the text.
  EXPECT_EQ(0u, t.find("v=0\r\n"));
  EXPECT_TRUE(has(t, "a=group:BUNDLE 0 1"));
  EXPECT_TRUE(has(t, "m=video 9 UDP/TLS/RTP/SAVPF 108 109"));
  EXPECT_TRUE(has(t, "a=rtpmap:108 H264/90000"));
  EXPECT_TRUE(has(t, "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"));
  for (const char* fb : {"nack", "nack pli", "ccm fir", "goog-remb"})
    EXPECT_TRUE(has(t, std::string("a=rtcp-fb:108 ") + fb)) << fb;
  EXPECT_FALSE(has(t, "a=rtcp-fb:108 transport-cc"));
  EXPECT_TRUE(has(t, "a=rtpmap:109 rtx/90000"));
  EXPECT_TRUE(has(t, "a=fmtp:109 apt=108"));
  EXPECT_TRUE(has(t, "a=ssrc-group:FID 1111 2222"));
  EXPECT_TRUE(has(t, "m=audio 9 UDP/TLS/RTP/SAVPF 111"));
  EXPECT_TRUE(has(t, "a=rtpmap:111 opus/48000/2"));
  EXPECT_TRUE(has(t, "a=ssrc:3333 cname:webrtc-opus"));
  // From here on a count of 2 means one line in each of the two sections, video and audio.
  EXPECT_EQ(2u, count(t, "a=sendonly\r\n"));
  EXPECT_EQ(2u, count(t, "a=setup:passive\r\n"));
  EXPECT_EQ(2u, count(t, std::string("a=fingerprint:sha-256 ") + kFp + "\r\n"));
  EXPECT_EQ(4u, count(t, "a=candidate:"));  // every candidate in both sections
  EXPECT_EQ(2u, count(t, "a=end-of-candidates\r\n"));
  // The same offer carries at least eight header extensions in its video section, and the answer
  // takes up none of them.
  EXPECT_EQ(0u, count(t, "a=extmap"));
}

TEST(SdpAnswerWrite, ChromiumPlayerWithoutFeedback) {
  Answer a = answer(crlf(kChromiumWhep), player_prefs(0));
  ASSERT_TRUE(a.chosen);
  // The m= line must end right after 108. With feedback off, the retransmission type 109 is left
  // out here as well as in the rtpmap lines.
  EXPECT_TRUE(has(a.text, "m=video 9 UDP/TLS/RTP/SAVPF 108"));
  EXPECT_TRUE(has(a.text, "a=rtcp-fb:108 nack pli"));  // key pictures are asked for anyway
  EXPECT_EQ(0u, count(a.text, "rtx/90000"));
  // The CR LF is needed in the search text, or the "nack pli" line expected above would be counted
  // as plain nack.
  EXPECT_EQ(0u, count(a.text, "a=rtcp-fb:108 nack\r\n"));
}

TEST(SdpAnswerWrite, PlayerTakesTheSourceProfileAndAudioCodec) {
  SDP_ANSWER_PREFS p = player_prefs(0);
  // 77 is 0x4d, the first byte of the profile-level-id expected below, 4d001f.
  p.video_profile_idc = 77;  // a Main profile file passed through
  p.audio_codecs[0] = SDP_AUDIO_PCMA;
  // Takes PCMU off the list. Slot 2 still holds PCMA from player_prefs(), the same codec as slot
  // 0, so PCMA is the one codec left to choose.
  p.audio_codecs[1] = 0;
  Answer a = answer(crlf(kChromiumWhep), p);
  ASSERT_TRUE(a.chosen);
  // The payload number is taken from the choice, because this test is about which profile is
  // picked and not about the number the client gave it.
  EXPECT_TRUE(has(a.text, "a=fmtp:" + std::to_string(a.choice.video_pt) +
                              " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f"));
  EXPECT_EQ(SDP_AUDIO_PCMA, a.choice.audio_codec);
  EXPECT_TRUE(has(a.text, "a=rtpmap:8 PCMA/8000"));
}

TEST(SdpAnswerWrite, ChromiumPublisher) {
  Answer a = answer(crlf(kChromiumWhip), publisher_prefs(1));
  ASSERT_TRUE(a.chosen) << a.why;
  EXPECT_EQ(1, a.choice.video_section);
  EXPECT_EQ(0, a.choice.audio_section);
  // When receiving, the SSRCs to listen for are the client's own. They must come from the section
  // that was chosen: index 1 for video and 0 for audio in this offer.
  EXPECT_EQ(a.offer->sections[1].ssrc, a.choice.remote_video_ssrc);
  EXPECT_EQ(a.offer->sections[1].rtx_ssrc, a.choice.remote_video_rtx_ssrc);
  EXPECT_EQ(a.offer->sections[0].ssrc, a.choice.remote_audio_ssrc);
  // Audio first, as offered.
  EXPECT_LT(a.text.find("m=audio 9"), a.text.find("m=video 9"));
  EXPECT_EQ(2u, count(a.text, "a=recvonly\r\n"));
  EXPECT_EQ(0u, count(a.text, "a=ssrc:"));  // nothing sent
  // Even with feedback switched on, the receiving side does not answer goog-remb, while plain nack
  // is still answered.
  EXPECT_EQ(0u, count(a.text, "goog-remb"));
  EXPECT_TRUE(has(a.text, "a=rtcp-fb:" + std::to_string(a.choice.video_pt) + " nack"));
}

TEST(SdpAnswerWrite, WebrtcbinBundleOnlyAudioIsTaken) {
  Answer a = answer(crlf(kWebrtcbinWhip), publisher_prefs(1));
  ASSERT_TRUE(a.chosen) << a.why;
  // The audio section is offered with port 0 and bundle-only, which is not a rejection. It has to
  // appear in the group and get port 9 like the video.
  EXPECT_TRUE(has(a.text, "a=group:BUNDLE video0 audio1"));
  EXPECT_TRUE(has(a.text, "m=video 9 UDP/TLS/RTP/SAVPF 96"));
  // The profile-level-id is the one from the offer, not the 42e01f seen in the Chromium answer.
  EXPECT_TRUE(has(a.text, "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42c015"));
  EXPECT_TRUE(has(a.text, "m=audio 9 UDP/TLS/RTP/SAVPF 111"));
  EXPECT_TRUE(has(a.text, "a=rtpmap:111 opus/48000/2"));
  EXPECT_TRUE(has(a.text, "a=rtcp-fb:96 nack pli"));
  EXPECT_EQ(2485075297u, a.choice.remote_video_ssrc);
  EXPECT_EQ(4074675600u, a.choice.remote_audio_ssrc);

  Answer player = answer(crlf(kWebrtcbinWhep), player_prefs(1));
  ASSERT_TRUE(player.chosen);
  EXPECT_TRUE(has(player.text, "m=audio 9 UDP/TLS/RTP/SAVPF 111"));
  EXPECT_TRUE(has(player.text, "a=sendonly"));
}

TEST(SdpAnswerWrite, OtherSectionsAreRejectedInPlace) {
  // Four sections. The audio has payload type 0 and no rtpmap, the static number for PCMU. The
  // first video lists VP8 before H.264, so its first format cannot be used. The data channel and
  // the second video are there to be turned down.
  std::string offer =
      "v=0\r\na=fingerprint:sha-256 AA\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=group:BUNDLE a v d v2\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:a\r\na=recvonly\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 98\r\na=mid:v\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n"
      "a=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=1;profile-level-id=42e01f\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:v2\r\na=recvonly\r\na=rtpmap:98 H264/90000\r\n";
  Answer a = answer(offer, player_prefs(0));
  ASSERT_TRUE(a.chosen);
  EXPECT_EQ(1, a.choice.video_section);
  EXPECT_EQ(98, a.choice.video_pt);
  EXPECT_EQ(SDP_AUDIO_PCMU, a.choice.audio_codec);  // the offer has no Opus
  // The group names the taken sections alone, although the offer bundled a, v, d and v2.
  EXPECT_TRUE(has(a.text, "a=group:BUNDLE a v"));
  // A rejected section keeps its place and its format, with port 0. An answer must have as many m=
  // lines as the offer, in the same order, or the client cannot pair them.
  EXPECT_TRUE(has(a.text, "m=application 0 UDP/DTLS/SCTP webrtc-datachannel"));
  EXPECT_TRUE(has(a.text, "m=video 0 UDP/TLS/RTP/SAVPF 98"));
  EXPECT_TRUE(has(a.text, "a=mid:v2"));
  EXPECT_EQ(2u, count(a.text, "a=inactive\r\n"));  // data channel, second video
  // Rejected sections keep the transport's fingerprint and ICE credentials
  // (webrtcbin needs them), but no candidates.
  const std::string rejected = a.text.substr(a.text.find("m=application"));
  EXPECT_EQ(2u, count(rejected, std::string("a=fingerprint:sha-256 ") + kFp + "\r\n"));
  EXPECT_EQ(2u, count(rejected, "a=setup:passive\r\n"));
  EXPECT_EQ(2u, count(rejected, "a=ice-ufrag:vcuf\r\n"));
  EXPECT_EQ(2u, count(rejected, "a=ice-pwd:vcpwdvcpwdvcpwdvcpwdvc\r\n"));
  EXPECT_EQ(0u, count(rejected, "a=candidate:"));
  // In the offer's order.
  EXPECT_LT(a.text.find("a=mid:a\r\n"), a.text.find("a=mid:v\r\n"));
  EXPECT_LT(a.text.find("a=mid:d\r\n"), a.text.find("a=mid:v2\r\n"));
}

TEST(SdpAnswerWrite, NothingToTake) {
  const std::string head = "v=0\r\na=fingerprint:sha-256 AA\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  // These offers are well formed, as answer() expects the reader to accept them, so the refusal
  // has to come from the choice. In "outside the bundle" the H.264 section has mid 0 while the
  // group names mid 1, and the audio in that group has a payload type without a codec. In the
  // 4:4:4 case, f4 is profile 244.
  struct Case {
    const char* name;
    std::string body;
    SDP_ANSWER_PREFS prefs;
  } cases[] = {
      {"VP8 only", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 VP8/90000\r\n", player_prefs(1)},
      {"player that only sends", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=sendonly\r\na=rtpmap:96 H264/90000\r\n",
       player_prefs(1)},
      {"publisher that only receives",
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=recvonly\r\na=rtpmap:96 H264/90000\r\n", publisher_prefs(1)},
      {"High 4:4:4 publisher", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\n"
                               "a=fmtp:96 packetization-mode=1;profile-level-id=f4001f\r\n", publisher_prefs(1)},
      {"plain RTP", "m=video 9 RTP/AVP 96\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\n", player_prefs(1)},
      {"outside the bundle", "a=group:BUNDLE 1\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
                             "a=rtpmap:96 H264/90000\r\nm=audio 9 UDP/TLS/RTP/SAVPF 101\r\na=mid:1\r\n",
       player_prefs(1)},
      {"packetization mode 2", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\n"
                               "a=fmtp:96 packetization-mode=2\r\n", player_prefs(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = answer(head + c.body, c.prefs);
    EXPECT_FALSE(a.chosen);
    // A refusal has to say why.
    EXPECT_FALSE(a.why.empty());
  }
}

TEST(SdpAnswerWrite, TooSmallBuffer) {
  std::string text = crlf(kChromiumWhep);
  SDP_OFFER offer;
  ASSERT_EQ(1, sdp_read_offer(text.data(), int(text.size()), &offer));
  SDP_ANSWER_PREFS p = player_prefs(1);
  SDP_ANSWER_CHOICE c;
  // The reason is optional: a null buffer with size 0 is accepted.
  ASSERT_EQ(1, sdp_answer_choose(&offer, &p, &c, nullptr, 0));
  // Filled by position, so it depends on the order of the struct's fields: offer, choice, role,
  // the video, retransmission and audio SSRCs, fingerprint, ICE text.
  SDP_ANSWER_INPUT in = {&offer, &c, SDP_ANSWER_ROLE_SEND, 1, 2, 3, kFp, kIce};
  // Too small for this answer: two fingerprint lines of 119 characters and two copies of the
  // 192-character ICE block already make 622.
  char out[600];
  EXPECT_EQ(-1, sdp_write_answer(&in, out, sizeof(out)));
  // Failure leaves an empty string, not the part of the answer that fitted.
  EXPECT_EQ('\0', out[0]);
}

// The answer reads back with velocast's own answer reader as a browser's
// would: SSRCs per mid are not named there, but the fingerprint and the
// feedback are.
TEST(SdpAnswerWrite, ReadsBackAsAnAnswer) {
  Answer a = answer(crlf(kChromiumWhep), player_prefs(1));
  ASSERT_TRUE(a.chosen);
  SDP_ANSWER_INFO info;
  sdp_read_answer(a.text.data(), int(a.text.size()), &info);
  EXPECT_STREQ(kFp, info.remote_fingerprint);
  EXPECT_EQ(108, info.video_payload_type);
  EXPECT_EQ(109, info.video_rtx_payload_type);
  // The RTX bit comes on top of the four kinds named in rtcp-fb lines, and matches the
  // retransmission type 109 read above.
  EXPECT_EQ(SDP_FB_NACK | SDP_FB_PLI | SDP_FB_FIR | SDP_FB_REMB | SDP_FB_RTX, info.video_feedback);
}

}  // namespace
