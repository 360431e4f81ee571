// ICE passwords masked in SDP text meant for the log.
#include <gtest/gtest.h>

#include <string>

#include "webrtc/sdp_mask.h"

namespace {

// The buffer starts full of X, so the terminator has to come from the function. The returned
// length must agree with where that terminator is, also when the text was cut.
std::string masked(const std::string& text, int size = 4096) {
  std::string out(size_t(size), 'X');
  int n = sdp_mask_secrets(text.c_str(), &out[0], size);
  EXPECT_EQ(size_t(n), strlen(out.c_str()));
  return out.c_str();
}

TEST(SdpMask, Cases) {
  // In the JSON case the line break is a backslash followed by a letter, not a real CR, so a value
  // must also end at a backslash or a quote.
  const struct {
    const char* name;
    std::string text;
    std::string expect;
  } cases[] = {
      {"offer lines", "a=ice-ufrag:Ab3+\r\na=ice-pwd:Sec/ret0123456789abcdefgh\r\na=candidate:1 1 UDP 1 127.0.0.1 9 typ host\n",
       "a=ice-ufrag:Ab3+\r\na=ice-pwd:***\r\na=candidate:1 1 UDP 1 127.0.0.1 9 typ host\n"},
      {"every section", "a=ice-pwd:one\na=mid:audio\na=ice-pwd:two\n", "a=ice-pwd:***\na=mid:audio\na=ice-pwd:***\n"},
      {"value at the very end", "a=ice-pwd:tail", "a=ice-pwd:***"},
      {"empty value", "a=ice-pwd:\r\n", "a=ice-pwd:***\r\n"},
      {"inside JSON text", "{\"sdp\":\"v=0\\r\\na=ice-pwd:Secret\\r\\nt=0 0\",\"pwd\":\"a=ice-pwd:x\"}",
       "{\"sdp\":\"v=0\\r\\na=ice-pwd:***\\r\\nt=0 0\",\"pwd\":\"a=ice-pwd:***\"}"},
      {"nothing to mask", "v=0\r\na=ice-ufrag:abcd\r\n", "v=0\r\na=ice-ufrag:abcd\r\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expect, masked(c.text));
  }
}

TEST(SdpMask, SmallBuffersCutButNeverShowTheValue) {
  const std::string text = "a=ice-pwd:Secret0123456789\r\nv=0\r\n";
  // The masked text is 20 characters long, so sizes up to 20 cut it and 21 and above hold it
  // whole.
  for (int size = 1; size < 40; size++) {
    std::string out = masked(text, size);
    EXPECT_LE(out.size(), size_t(size - 1));
    EXPECT_EQ(std::string::npos, out.find("Sec")) << size;
    // Position 0 means a prefix. The empty result at size 1 passes too.
    EXPECT_EQ(0u, std::string("a=ice-pwd:***\r\nv=0\r\n").find(out)) << "a prefix of the masked text";
  }
  // Prefilled, so the empty string expected after the null text proves that a terminator was
  // written.
  char out[8] = "XXXXXXX";
  EXPECT_EQ(0, sdp_mask_secrets(nullptr, out, sizeof(out)));
  EXPECT_STREQ("", out);
  // With no room to write to, whether a null buffer or size 0, the result is 0 and nothing may be
  // stored.
  EXPECT_EQ(0, sdp_mask_secrets("a", nullptr, 10));
  EXPECT_EQ(0, sdp_mask_secrets("a", out, 0));
}

}  // namespace
