// A WHEP viewer that offers only Opus gets it unless its streamid asks for
// an audio codec.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "velocast/rtc_whep_audio.h"
#include "webrtc/sdp_offer_read.h"

namespace {

// Session lines and the H264 video section stay the same; only the audio section varies, so a
// different result comes from the audio alone. An empty string gives an offer with video only.
std::string offer_with(const std::string& audio) {
  return "v=0\r\na=fingerprint:sha-256 AA\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\na=recvonly\r\na=rtpmap:96 H264/90000\r\n" +
         audio;
}

TEST(WhepAudio, OpusOnlyOffersGetOpus) {
  // Upper case and no channel count here, lower case with "/2" in the others: the codec has to be
  // recognised in either form.
  const std::string opus = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=recvonly\r\na=rtpmap:111 OPUS/48000\r\n";
  const std::string both = "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=mid:a\r\na=recvonly\r\n"
                           "a=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n";
  // Port 0 in an m= line marks the section as rejected, so the Opus listed in it does not count as
  // offered.
  const std::string rejected = "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n";
  struct {
    const char* name;
    std::string audio;
    const char* streamid;
    const char* after;
  } cases[] = {
      {"Opus only", opus, "myapp/a.mp4", "myapp/a.mp4?ae=OPUS"},
      {"Opus only, other parameters", opus, "myapp/a.mp4?w=640", "myapp/a.mp4?w=640&ae=OPUS"},
      {"Opus only, empty query", opus, "myapp/a.mp4?", "myapp/a.mp4?ae=OPUS"},
      {"Opus only, the streamid asks for a codec", opus, "myapp/a.mp4?w=1&AE=PCMA", "myapp/a.mp4?w=1&AE=PCMA"},
      {"Opus and G.711", both, "myapp/a.mp4", "myapp/a.mp4"},
      {"no audio section", "", "myapp/a.mp4", "myapp/a.mp4"},
      {"audio section rejected", rejected, "myapp/a.mp4", "myapp/a.mp4"},
  };
  for (const auto& c : cases) {
    std::string text = offer_with(c.audio);
    SDP_OFFER offer;
    ASSERT_EQ(1, sdp_read_offer(text.c_str(), int(text.size()), &offer)) << c.name << ": " << offer.error;
    char id[64];
    // The parameter is added in place, so each case works on its own copy with room to grow.
    snprintf(id, sizeof(id), "%s", c.streamid);
    int added = rtc_whep_audio_param(&offer, id, sizeof(id));
    EXPECT_STREQ(c.after, id) << c.name;
    // The return value has to agree with the text: 1 exactly when the streamid was changed.
    EXPECT_EQ(strcmp(c.streamid, c.after) != 0, added == 1) << c.name;
  }
}

TEST(WhepAudio, TooLongStaysAsItWas) {
  std::string text = offer_with("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n");
  SDP_OFFER offer;
  ASSERT_EQ(1, sdp_read_offer(text.c_str(), int(text.size()), &offer));
  // The streamid has 14 characters; "?ae=OPUS" would make 22, or 23 bytes with the terminator, and
  // the buffer holds 16. The call has to return 0 and leave the text whole, not cut it short.
  char id[16] = "myapp/abcd.mp4";
  EXPECT_EQ(0, rtc_whep_audio_param(&offer, id, sizeof(id)));
  EXPECT_STREQ("myapp/abcd.mp4", id);
  EXPECT_EQ(0, rtc_whep_audio_param(nullptr, id, sizeof(id)));
}

}  // namespace
