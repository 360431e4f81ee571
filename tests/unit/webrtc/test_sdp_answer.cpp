// What is taken from a browser's answer: SSRCs per section and the
// certificate fingerprint.
#include <gtest/gtest.h>

#include <string>

#include "runtime/sys_log.h"
#include "tests/unit/common/test_util.h"
#include "webrtc/sdp_answer.h"

namespace {

const char kFp[] =
    "8F:1E:4B:B2:6F:DA:6C:3C:8A:BA:56:64:09:32:B3:E5:45:4D:65:E3:80:2A:AE:94:6D:9A:4E:E5:DD:80:07:1F";

// Shaped like Chromium's answer to a video + audio offer.
std::string browser_answer() {
  // A std::string is needed here, since string literals cannot be joined to a plain char pointer
  // with +.
  std::string fp = kFp;
  // The video section is recvonly and has no ssrc line, so its SSRC must come out as 0. The audio
  // SSRC stands on two lines, cname and msid, and is above 2^31, so it also checks that the number
  // is read as unsigned.
  return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "a=group:BUNDLE video audio\r\na=msid-semantic: WMS\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=candidate:1 1 udp 2113937151 127.0.0.1 51000 typ host generation 0\r\n"
         "a=ice-ufrag:Xk2p\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 " +
         fp +
         "\r\na=setup:active\r\na=mid:video\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVP 0\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Xk2p\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
         "a=fingerprint:sha-256 " +
         fp +
         "\r\na=setup:active\r\na=mid:audio\r\na=sendrecv\r\na=msid:- 7b0c\r\na=rtcp-mux\r\n"
         "a=rtpmap:0 PCMU/8000\r\na=ssrc:3735928559 cname:Qx3k9\r\na=ssrc:3735928559 msid:- 7b0c\r\n";
}

// An ssrc line counts only after an `a=mid` of video or audio, and only until another mid or an
// `m=` line. Of several plain ssrc lines the last wins, but the second number of an ssrc-group is
// passed over wherever the group line stands in the section: with FID 100 200 the result is 100 in
// either order. A fingerprint needs no section.
TEST(SdpAnswer, Cases) {
  struct Case {
    const char* name;
    std::string text;
    // 0 means that no SSRC was taken, and an empty `fp` that no SHA-256 fingerprint was found.
    uint32_t video, audio;
    std::string fp;
  } cases[] = {
      {"browser answer, receive-only video", browser_answer(), 0, 3735928559u, kFp},
      {"both sections send", "m=video 9 X 96\r\na=mid:video\r\na=ssrc:11 cname:a\r\nm=audio 9 X 0\r\na=mid:audio\r\n"
                             "a=ssrc:22 cname:b\r\n", 11, 22, ""},
      {"two ssrc numbers: the later wins", "a=mid:audio\r\na=ssrc:100 cname:x\r\na=ssrc:200 cname:x\r\n", 0, 200, ""},
      {"retransmission ssrc of a group is not the media ssrc",
       "a=mid:video\r\na=ssrc-group:FID 100 200\r\na=ssrc:100 cname:x\r\na=ssrc:200 cname:x\r\n", 100, 0, ""},
      {"group after the ssrc lines", "a=mid:video\r\na=ssrc:100 cname:x\r\na=ssrc:200 cname:x\r\n"
                                     "a=ssrc-group:FID 100 200\r\n", 100, 0, ""},
      {"fec group", "a=mid:audio\r\na=ssrc-group:FEC-FR 7 8\r\na=ssrc:7 cname:x\r\na=ssrc:8 cname:x\r\n", 0, 7, ""},
      {"a group of another section does not count",
       "a=mid:video\r\na=ssrc-group:FID 1 2\r\nm=audio 9 X 0\r\na=mid:audio\r\na=ssrc:2 cname:x\r\n", 0, 2, ""},
      {"ssrc text inside another line is not an ssrc line",
       "a=mid:video\r\na=ssrc:5 cname:x\r\na=msid:x a=ssrc:6\r\nb=a=ssrc:7\r\n a=ssrc:8\r\n", 5, 0, ""},
      {"ssrc followed by other text", "a=mid:video\r\na=ssrc:5 cname:x\r\na=ssrc:6x cname:y\r\n", 5, 0, ""},
      {"ssrc-group is not an ssrc line", "a=mid:audio\r\na=ssrc-group:SIM 11 12\r\n", 0, 0, ""},
      {"no mid: no ssrc taken", "m=audio 9 X 0\r\na=ssrc:5 cname:x\r\n", 0, 0, ""},
      {"other mid ends the section", "a=mid:video\r\na=ssrc:7\r\na=mid:datachannel\r\na=ssrc:8\r\n", 7, 0, ""},
      {"new m= line ends the section", "a=mid:video\r\na=ssrc:7\r\nm=audio 9 X 0\r\na=ssrc:8\r\na=mid:audio\r\n", 7, 0,
       ""},
      {"line feeds only", "a=mid:audio\na=ssrc:42 cname:x\na=fingerprint:sha-256 AA:BB\n", 0, 42, "AA:BB"},
      {"upper-case hash name, trailing blanks", "a=fingerprint:SHA-256 AA:BB  \r\n", 0, 0, "AA:BB"},
      {"other hash not taken", "a=fingerprint:sha-1 AA:BB\r\n", 0, 0, ""},
      {"last fingerprint wins", "a=fingerprint:sha-256 AA\r\na=fingerprint:sha-256 BB\r\n", 0, 0, "BB"},
      {"ssrc beyond 32 bits ignored", "a=mid:video\r\na=ssrc:4294967296 cname:x\r\n", 0, 0, ""},
      {"largest ssrc", "a=mid:video\r\na=ssrc:4294967295 cname:x\r\n", 4294967295u, 0, ""},
      {"ssrc without digits ignored", "a=mid:video\r\na=ssrc:abc\r\n", 0, 0, ""},
      {"no final line end", "a=mid:video\r\na=ssrc:9", 9, 0, ""},
      {"empty", "", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SDP_ANSWER_INFO info;
    // The fill makes a field the reader leaves alone show up as 0x5A5A5A5A instead of 0. Even the
    // empty text must therefore set all three fields checked below.
    memset(&info, 0x5A, sizeof(info));
    sdp_read_answer(c.text.data(), int(c.text.size()), &info);
    EXPECT_EQ(c.video, info.remote_video_ssrc);
    EXPECT_EQ(c.audio, info.remote_audio_ssrc);
    // Building the string relies on a terminating NUL, which has to come from the reader because
    // the fill holds none.
    EXPECT_EQ(c.fp, std::string(info.remote_fingerprint));
  }
}

TEST(SdpAnswer, LongLinesAndLogging) {
  // Only 255 characters of a line are examined: a fingerprint value that
  // long is cut to the field.
  std::string fp(400, 'C');
  // The attribute name and hash name take 22 characters, which leaves 233 of the 400 within the
  // examined part, and the field size cuts them further. The line holding 77 starts with 300
  // blanks, putting its ssrc text out of reach. 78 follows on a line of its own and shows that an
  // overlong line does not disturb the next one.
  std::string text = "a=fingerprint:sha-256 " + fp + "\r\na=mid:video\r\n" + std::string(300, ' ') +
                     "a=ssrc:77\r\na=ssrc:78 cname:x\r\n";
  // Must exist before the read, because the SSRC messages checked below are logged during it.
  LogCapture log(HT_LOG_DBG);
  SDP_ANSWER_INFO info;
  sdp_read_answer(text.data(), int(text.size()), &info);
  EXPECT_EQ(std::string(SDP_REMOTE_FINGERPRINT_SIZE - 1, 'C'), info.remote_fingerprint);
  EXPECT_EQ(78u, info.remote_video_ssrc);  // the ssrc beyond 255 characters was not seen
  // The line end is part of the match, so a longer number beginning with 78 would not pass.
  EXPECT_TRUE(log.contains("SSRC: 78\r\n"));
  EXPECT_FALSE(log.contains("SSRC: 77\r\n"));

  // The text need not be NUL-terminated; nothing past len is read.
  std::string cut = "a=mid:audio\r\na=ssrc:123456";
  // Leaves off 456, which still lies in memory right behind the given length. A reader running on
  // would return 123456 instead of 123.
  sdp_read_answer(cut.data(), int(cut.size()) - 3, &info);
  EXPECT_EQ(123u, info.remote_audio_ssrc);
  // `info` still holds 123 from the read before, so the 0 below shows that null text clears the
  // field rather than leaving it.
  sdp_read_answer(nullptr, 10, &info);
  EXPECT_EQ(0u, info.remote_audio_ssrc);
}

// What the video section keeps of the offered feedback.
TEST(SdpAnswer, FeedbackKept) {
  // The audio section has a nack line of its own, for type 111. Payload type 97 is tied to 96 only
  // by its `apt=96`.
  const std::string chromium =
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video\r\na=recvonly\r\na=rtpmap:96 H264/90000\r\n"
      "a=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 ccm fir\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVP 111\r\na=mid:audio\r\na=rtcp-fb:111 nack\r\na=rtpmap:111 opus/48000/2\r\n";
  // Four of these bits come from rtcp-fb lines. SDP_FB_RTX comes from an rtx rtpmap together with
  // an fmtp whose apt names the H.264 type.
  const uint32_t all = SDP_FB_NACK | SDP_FB_PLI | SDP_FB_FIR | SDP_FB_REMB | SDP_FB_RTX;
  // The feedback must be for the H.264 payload type or the wildcard, in the first video section,
  // and that section must have a port other than 0. The rtpmap may come after the rtcp-fb or fmtp
  // lines that refer to it. Kinds are matched strictly: `nack  pli` with two blanks sets neither
  // NACK nor PLI.
  struct Case {
    const char* name;
    std::string text;
    uint32_t bits;
    // `pt` is 0 when the video section is absent, rejected or without H.264. `rtx` is 0 when no
    // rtx type points at `pt`, as with `apt=100` beside type 96.
    int pt, rtx;
  } cases[] = {
      {"Chromium keeps everything", chromium, all, 96, 97},
      {"no feedback at all", "m=video 9 X 96\r\na=rtpmap:96 H264/90000\r\n", 0, 96, 0},
      {"rtx dropped: plain resends", "m=video 9 X 96\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\n",
       SDP_FB_NACK, 96, 0},
      {"fmtp before its rtpmap", "m=video 9 X 96 98\r\na=fmtp:98 apt=96\r\na=rtpmap:98 rtx/90000\r\n"
                                 "a=rtpmap:96 H264/90000\r\n", SDP_FB_RTX, 96, 98},
      {"rtx of another type", "m=video 9 X 96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\n"
                              "a=fmtp:97 apt=100\r\n", 0, 96, 0},
      {"rtx without apt", "m=video 9 X 96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\n", 0, 96, 0},
      {"wildcard", "m=video 9 X 96\r\na=rtcp-fb:* nack\r\na=rtcp-fb:* goog-remb\r\na=rtpmap:96 H264/90000\r\n",
       SDP_FB_NACK | SDP_FB_REMB, 96, 0},
      {"feedback of another type", "m=video 9 X 96\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:100 nack\r\n", 0, 96, 0},
      {"unknown and mangled kinds", "m=video 9 X 96\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 transport-cc\r\n"
                                    "a=rtcp-fb:96 nack  pli\r\na=rtcp-fb:96\r\na=rtcp-fb:x nack\r\n"
                                    "a=rtcp-fb:300 nack\r\n", 0, 96, 0},
      {"rejected video section", "m=video 0 X 96\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\n", 0, 0, 0},
      {"no video section", "m=audio 9 X 0\r\na=rtcp-fb:0 nack\r\n", 0, 0, 0},
      {"only the first video section", "m=video 9 X 96\r\na=rtpmap:96 H264/90000\r\nm=video 9 X 96\r\n"
                                       "a=rtcp-fb:96 nack\r\n", 0, 96, 0},
      {"no H.264 in it", "m=video 9 X 100\r\na=rtpmap:100 VP8/90000\r\na=rtcp-fb:100 nack\r\n", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SDP_ANSWER_INFO info;
    // With this fill, a text without a video section still has to write 0 to the bits and to both
    // payload types.
    memset(&info, 0x5A, sizeof(info));
    sdp_read_answer(c.text.data(), int(c.text.size()), &info);
    // Compares the whole mask, so a bit set in excess fails just as a missing one does.
    EXPECT_EQ(c.bits, info.video_feedback);
    EXPECT_EQ(c.pt, info.video_payload_type);
    EXPECT_EQ(c.rtx, info.video_rtx_payload_type);
  }
}

}  // namespace
