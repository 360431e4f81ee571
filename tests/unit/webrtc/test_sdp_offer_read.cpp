// Offers as clients write them: sections, codecs, feedback, bundle, transport;
// and the hostile or cut ones that must be refused with a reason.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/unit/webrtc/sdp_offers.h"
#include "webrtc/sdp_offer_read.h"

namespace {

// Turns the LF-only constants into the CR LF form that clients send.
std::string crlf(const char* text) {
  std::string out;
  for (const char* p = text; *p; p++) {
    if (*p == '\n') out += "\r\n";
    else out += *p;
  }
  return out;
}

// Returns the offer even when reading failed, because the reason is in its error field. The result
// goes to ok, so look at that before using the sections.
std::unique_ptr<SDP_OFFER> read(const std::string& text, int* ok) {
  auto offer = std::make_unique<SDP_OFFER>();
  *ok = sdp_read_offer(text.data(), int(text.size()), offer.get());
  return offer;
}

// Finds a codec by payload number and not by its place in the list. Tests check the result against
// null before they rely on it.
const SDP_CODEC* codec(const SDP_MEDIA& s, int pt) { return sdp_offer_codec(&s, pt); }

// Shaped like Firefox's: fingerprint at the session level, credentials per
// section, sendrecv, its own payload numbers and a data channel.
const char kFirefoxStyle[] =
    "v=0\n"
    "o=mozilla...THIS_IS_SDPARTA-99.0 1707128593478924361 0 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=fingerprint:sha-256 A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90\n"
    "a=group:BUNDLE 0 1 2\n"
    "a=ice-options:trickle\n"
    "a=msid-semantic:WMS *\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 109 9 0 8 101\n"
    "c=IN IP4 0.0.0.0\n"
    "a=sendrecv\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
    "a=fmtp:109 maxplaybackrate=48000;stereo=1;useinbandfec=1\n"
    "a=ice-pwd:2a1d3b3b4f8a1c2e9e6f0d7c5b4a3e21\n"
    "a=ice-ufrag:7c1e5f2a\n"
    "a=mid:0\n"
    "a=msid:{5d7b3f1a} {9e2c4d6b}\n"
    "a=rtcp-mux\n"
    "a=rtpmap:109 opus/48000/2\n"
    "a=rtpmap:9 G722/8000/1\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=rtpmap:8 PCMA/8000\n"
    "a=rtpmap:101 telephone-event/8000/1\n"
    "a=setup:actpass\n"
    "a=ssrc:1950584331 cname:{0f2a4c6e}\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 120 124 126 127 97 98\n"
    "c=IN IP4 0.0.0.0\n"
    "a=recvonly\n"
    "a=fmtp:126 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1\n"
    "a=fmtp:97 profile-level-id=42e01f;level-asymmetry-allowed=1\n"
    "a=fmtp:120 max-fs=12288;max-fr=60\n"
    "a=fmtp:127 apt=126\n"
    "a=fmtp:98 apt=97\n"
    "a=fmtp:124 apt=120\n"
    "a=ice-pwd:2a1d3b3b4f8a1c2e9e6f0d7c5b4a3e21\n"
    "a=ice-ufrag:7c1e5f2a\n"
    "a=mid:1\n"
    "a=rtcp-fb:120 nack\na=rtcp-fb:120 nack pli\na=rtcp-fb:120 ccm fir\na=rtcp-fb:120 goog-remb\n"
    "a=rtcp-fb:126 nack\na=rtcp-fb:126 nack pli\na=rtcp-fb:126 ccm fir\na=rtcp-fb:126 goog-remb\n"
    "a=rtcp-fb:97 nack\na=rtcp-fb:97 nack pli\n"
    "a=rtcp-mux\n"
    "a=rtcp-rsize\n"
    "a=rtpmap:120 VP8/90000\n"
    "a=rtpmap:124 rtx/90000\n"
    "a=rtpmap:126 H264/90000\n"
    "a=rtpmap:127 rtx/90000\n"
    "a=rtpmap:97 H264/90000\n"
    "a=rtpmap:98 rtx/90000\n"
    "a=setup:actpass\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=sendrecv\n"
    "a=ice-pwd:2a1d3b3b4f8a1c2e9e6f0d7c5b4a3e21\n"
    "a=ice-ufrag:7c1e5f2a\n"
    "a=mid:2\n"
    "a=setup:actpass\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:1073741823\n";

TEST(SdpOfferRead, ChromiumPlayer) {
  int ok = 0;
  auto o = read(crlf(kChromiumWhep), &ok);
  ASSERT_EQ(1, ok) << o->error;
  ASSERT_EQ(2, o->section_count);
  // Counts the mids named in the BUNDLE group.
  EXPECT_EQ(2, o->bundle_count);
  // A reference into the offer, valid as long as o lives.
  const SDP_MEDIA& v = o->sections[0];
  EXPECT_EQ(SDP_KIND_VIDEO, v.kind);
  EXPECT_STREQ("0", v.mid);
  EXPECT_EQ(SDP_DIR_RECVONLY, v.direction);
  EXPECT_TRUE(v.in_bundle && v.secure && v.rtcp_mux && !v.rejected);
  EXPECT_EQ(0u, v.ssrc);  // a player names no SSRC of its own
  EXPECT_EQ(34, v.codec_count);
  const SDP_CODEC* h264 = codec(v, 108);
  ASSERT_NE(nullptr, h264);
  EXPECT_STREQ("H264", h264->name);
  EXPECT_EQ(0x42e01fu, h264->profile_level_id);
  EXPECT_EQ(1, h264->packetization_mode);
  EXPECT_EQ(SDP_FB_NACK | SDP_FB_PLI | SDP_FB_FIR | SDP_FB_REMB, h264->feedback);
  // The way back from a codec to its retransmission type: 109 is the one whose apt names 108.
  EXPECT_EQ(109, sdp_offer_rtx_for(&v, 108));
  EXPECT_GE(v.extmap_count, 8);
  const SDP_MEDIA& a = o->sections[1];
  EXPECT_EQ(SDP_KIND_AUDIO, a.kind);
  ASSERT_NE(nullptr, codec(a, 111));
  EXPECT_STREQ("opus", codec(a, 111)->name);
  EXPECT_EQ(2, codec(a, 111)->channels);
  EXPECT_STREQ("PCMU", codec(a, 0)->name);
  EXPECT_EQ(SDP_SETUP_ACTPASS, o->setup);
  EXPECT_FALSE(std::string(o->ice_ufrag).empty());
  EXPECT_FALSE(std::string(o->ice_pwd).empty());
  // 32 hex pairs make 64 characters and the 31 colons between them bring it to 95, so the hash is
  // stored whole and without the "sha-256" word.
  EXPECT_EQ(95u, std::string(o->fingerprint).size());
  EXPECT_EQ(4, o->candidate_count);
}

TEST(SdpOfferRead, ChromiumPublisher) {
  int ok = 0;
  auto o = read(crlf(kChromiumWhip), &ok);
  ASSERT_EQ(1, ok) << o->error;
  ASSERT_EQ(2, o->section_count);
  // This client lists audio first, so the indexes are the reverse of the player's offer.
  const SDP_MEDIA& a = o->sections[0];
  const SDP_MEDIA& v = o->sections[1];
  EXPECT_EQ(SDP_KIND_AUDIO, a.kind);
  EXPECT_EQ(SDP_DIR_SENDONLY, a.direction);
  EXPECT_NE(0u, a.ssrc);
  EXPECT_FALSE(std::string(a.msid).empty());
  EXPECT_EQ(SDP_KIND_VIDEO, v.kind);
  EXPECT_NE(0u, v.ssrc);
  EXPECT_NE(0u, v.rtx_ssrc);  // ssrc-group FID
  EXPECT_NE(v.ssrc, v.rtx_ssrc);
  const SDP_CODEC* baseline = codec(v, 104);
  ASSERT_NE(nullptr, baseline);
  EXPECT_EQ(0, baseline->packetization_mode);
  // 66 is 0x42, the first byte of a Baseline profile-level-id such as 42e01f.
  EXPECT_EQ(66, sdp_h264_profile_idc(baseline));
}

TEST(SdpOfferRead, WebrtcbinBundleOnly) {
  for (const char* text : {kWebrtcbinWhip, kWebrtcbinWhep}) {
    int ok = 0;
    auto o = read(crlf(text), &ok);
    ASSERT_EQ(1, ok) << o->error;
    ASSERT_EQ(2, o->section_count);
    const SDP_MEDIA& v = o->sections[0];
    const SDP_MEDIA& a = o->sections[1];
    EXPECT_STREQ("video0", v.mid);
    EXPECT_STREQ("audio1", a.mid);
    // The port is kept as offered. It is the bundle-only mark that keeps the section from counting
    // as rejected.
    EXPECT_EQ(0, a.port);
    EXPECT_TRUE(a.bundle_only && a.in_bundle);
    EXPECT_FALSE(a.rejected);  // port 0 with bundle-only is no rejection
    // The name is stored in the client's own spelling; Chromium's offer gives "opus". Code that
    // compares codec names must therefore ignore case.
    EXPECT_STREQ("OPUS", codec(a, 111)->name);
    EXPECT_EQ(48000, codec(a, 111)->clock_rate);
    // Looked up by position here: H.264 is the first format in the video section.
    EXPECT_EQ(SDP_FB_PLI | SDP_FB_FIR, v.codecs[0].feedback);
    EXPECT_EQ(0, o->candidate_count);  // they trickle
  }
  int ok = 0;
  auto pub = read(crlf(kWebrtcbinWhip), &ok);
  EXPECT_EQ(0x42c015u, pub->sections[0].codecs[0].profile_level_id);
  EXPECT_EQ(2485075297u, pub->sections[0].ssrc);  // a=ssrc before a=mid
  EXPECT_EQ(SDP_DIR_SENDRECV, pub->sections[0].direction);
}

TEST(SdpOfferRead, FirefoxStyleSessionFingerprint) {
  int ok = 0;
  // Passed without crlf(), so the reader has to accept bare LF. In this offer the fmtp and rtcp-fb
  // lines also come before the rtpmap lines, so attributes must be matched by payload number and
  // not by order.
  auto o = read(kFirefoxStyle, &ok);  // LF line ends
  ASSERT_EQ(1, ok) << o->error;
  ASSERT_EQ(3, o->section_count);
  EXPECT_EQ(SDP_KIND_APPLICATION, o->sections[2].kind);
  EXPECT_STREQ("webrtc-datachannel", o->sections[2].first_fmt);
  // The format of a data channel section is a word, not a payload number. It goes to first_fmt and
  // adds no codec.
  EXPECT_EQ(0, o->sections[2].codec_count);
  // The session part of this text has no credentials, so the offer's own are filled from a
  // section.
  EXPECT_STREQ("7c1e5f2a", o->ice_ufrag);
  // The other way round: the fingerprint stands once, before the first m= line, and the sections
  // inherit it.
  EXPECT_STREQ(o->fingerprint, o->sections[1].fingerprint);
  const SDP_MEDIA& v = o->sections[1];
  EXPECT_EQ(1, codec(v, 126)->packetization_mode);
  // The fmtp line for 97 has no packetization-mode, which means mode 0.
  EXPECT_EQ(0, codec(v, 97)->packetization_mode);
  EXPECT_EQ(127, sdp_offer_rtx_for(&v, 126));
  // Feedback is kept per codec: 126 in the same section also lists ccm fir and goog-remb, and 97
  // must not pick those up.
  EXPECT_EQ(SDP_FB_NACK | SDP_FB_PLI, codec(v, 97)->feedback);
  EXPECT_STREQ("PCMA", codec(o->sections[0], 8)->name);
}

TEST(SdpOfferRead, Refusals) {
  const std::string fp = "a=fingerprint:sha-256 AA:BB\r\n";
  const std::string ice = "a=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\n";
  std::string many = "v=0\r\n" + fp + ice;
  // One section more than the limit, so the reader has to refuse the offer and not just drop the
  // last one.
  for (int i = 0; i < SDP_OFFER_MAX_SECTIONS + 1; i++) many += video;
  // The cases start from the "smallest answerable" text and take away or change one thing. The
  // order matters in "credentials in the section": lines after an m= line belong to that section,
  // and they must serve the offer too. "Too large" exceeds the limit by the five characters of the
  // version line.
  struct Case {
    const char* name;
    std::string text;
    int ok;
    const char* reason;  // part of the error text
  } cases[] = {
      {"empty", "", 0, "empty"},
      {"not sdp", "GET / HTTP/1.1\r\n\r\n", 0, "v=0"},
      {"no media", "v=0\r\n" + fp + ice, 0, "no media"},
      {"no credentials", "v=0\r\n" + fp + video, 0, "ICE credentials"},
      {"only ufrag", "v=0\r\n" + fp + "a=ice-ufrag:u\r\n" + video, 0, "ICE credentials"},
      {"no fingerprint", "v=0\r\n" + ice + video, 0, "fingerprint"},
      {"sha-1 fingerprint only", "v=0\r\na=fingerprint:sha-1 AA\r\n" + ice + video, 0, "fingerprint"},
      {"passive role", "v=0\r\n" + fp + ice + "a=setup:passive\r\n" + video, 0, "passive"},
      {"every section rejected", "v=0\r\n" + fp + ice + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n", 0,
       "rejected"},
      {"too many sections", many, 0, "too many"},
      {"too large", "v=0\r\n" + std::string(SDP_OFFER_TEXT_MAX, 'x'), 0, "too large"},
      {"smallest answerable", "v=0\r\n" + fp + ice + video, 1, ""},
      {"active role", "v=0\r\n" + fp + ice + "a=setup:active\r\n" + video, 1, ""},
      {"credentials in the section", "v=0\r\n" + video + fp + ice, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither 0 nor 1, so a result that was not written would be noticed.
    int ok = -1;
    auto o = read(c.text, &ok);
    EXPECT_EQ(c.ok, ok);
    if (!c.ok) {
      // Part of the message is enough, so the wording around it can change.
      EXPECT_NE(std::string::npos, std::string(o->error).find(c.reason)) << o->error;
    }
  }
}

// The escape ends at the x, which is no octal digit, so the mid value is a 0, a NUL byte and an x.
const char kNulLine[] = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\0x\r\n";

TEST(SdpOfferRead, HostileLines) {
  // Complete session lines, so an offer is not refused for lack of transport data before its odd
  // line is reached.
  const std::string head = "v=0\r\na=fingerprint:sha-256 AA\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  // The NUL case gives its length explicitly, leaving out just the final terminator; built from
  // the pointer alone, the string would stop at the embedded NUL. The two long lists are made by
  // lambdas called on the spot: 500 feedback lines, and the 128 payload types from 0 to 127.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"payload types out of range", "m=video 9 UDP/TLS/RTP/SAVPF 96 128 -1 999999999999 abc 97\r\na=mid:0\r\n"},
      {"port out of range", "m=video 99999999 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"},
      {"rtpmap for an unlisted type", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:97 H264/90000\r\n"},
      {"long codec name", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 " + std::string(300, 'H') + "\r\n"},
      {"long line", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:" + std::string(5000, 'm') + "\r\n"},
      {"nul inside a line", std::string(kNulLine, sizeof(kNulLine) - 1)},
      {"fmtp junk", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=fmtp:96 profile-level-id=zz;apt=;packetization-mode\r\n"},
      {"ssrc junk", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=ssrc:\r\na=ssrc-group:FID\r\na=ssrc-group:FID 1 x\r\n"},
      {"many rtcp-fb", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n" + [] {
         std::string s;
         for (int i = 0; i < 500; i++) s += "a=rtcp-fb:* nack\r\n";
         return s;
       }()},
      {"many formats", "m=video 9 UDP/TLS/RTP/SAVPF" + [] {
         std::string s;
         for (int i = 0; i < 128; i++) s += " " + std::to_string(i);
         return s;
       }() + "\r\na=mid:0\r\n"},
      {"bare m line", "m=\r\nm=video\r\nm=video 9\r\nm=video 9 UDP/TLS/RTP/SAVPF\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ok = -1;
    auto o = read(head + c.body, &ok);
    // Either verdict is fine for these texts. What is tested is that the reader comes back with
    // one and that its counts stay within limits.
    EXPECT_TRUE(ok == 0 || ok == 1);
    EXPECT_LE(o->section_count, SDP_OFFER_MAX_SECTIONS);
    // Loops over sections and codecs run up to these counts, so extra entries must be dropped and
    // not counted.
    for (int i = 0; i < o->section_count; i++) EXPECT_LE(o->sections[i].codec_count, SDP_OFFER_MAX_CODECS);
  }
}

// Every cut of a real offer is read without harm, and is either answerable
// or refused with a reason.
TEST(SdpOfferRead, TruncatedOffers) {
  for (const char* text : {kChromiumWhep, kChromiumWhip, kWebrtcbinWhip}) {
    std::string full = crlf(text);
    // Steps of 7 characters put the cuts at changing places in the lines, some inside a number or
    // between CR and LF. The first step is the empty text.
    for (size_t n = 0; n <= full.size(); n += 7) {
      int ok = -1;
      auto o = read(full.substr(0, n), &ok);
      if (!ok) {
        EXPECT_NE('\0', o->error[0]) << n;
      } else {
        // An offer that is accepted after a cut must still have a section to answer.
        EXPECT_GE(o->section_count, 1);
      }
    }
  }
}

}  // namespace
