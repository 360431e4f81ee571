#include <gtest/gtest.h>

#include <string>

#include "sources/url_mask.h"

namespace {

std::string mask(const char* text, int size = URL_MASK_SIZE) {
  char out[URL_MASK_SIZE];
  return url_mask(text, out, size);
}

TEST(UrlMask, HidesUserInformationOfEveryUrl) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"rtsp://admin:secret@10.0.0.5:554/stream1", "rtsp://***@10.0.0.5:554/stream1"},
      {"rtmp://user@host/app/key", "rtmp://***@host/app/key"},
      {"http://a:b@c@host?x=1", "http://***@host?x=1"},  // the last '@' ends it
      {"srt://u:p%40w@[::1]:9000?streamid=live/cam", "srt://***@[::1]:9000?streamid=live/cam"},
      {"rtsp://host/path@not-credentials", "rtsp://host/path@not-credentials"},
      {"rtsp://host:554/a?user=x@y", "rtsp://host:554/a?user=x@y"},
      {"no url here", "no url here"},
      {"", ""},
      {"url=rtsp://a:b@h1/x, backup=rtmp://c:d@h2/y", "url=rtsp://***@h1/x, backup=rtmp://***@h2/y"},
      {"librtmp: Parsed host : rtmp://x:y@h", "librtmp: Parsed host : rtmp://***@h"},
      {"srt://h:9000?streamid=a&passphrase=s3cr3t&latency=20", "srt://h:9000?streamid=a&passphrase=***&latency=20"},
      {"rtsp://h/cam?user=admin&Password=x y", "rtsp://h/cam?user=admin&Password=*** y"},
      {"http://h/a?pwd=1#top;pass=2", "http://h/a?pwd=***#top;pass=***"},
      {"http://h/a?passes=4&compass=5", "http://h/a?passes=4&compass=5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, mask(c.in)) << c.in;
}

TEST(UrlMask, CutOutputNeverShowsCredentials) {
  const char* url = "rtsp://admin:verysecretpassword@camera.example:554/live";
  for (int size = 1; size < 60; size++) {
    std::string out = mask(url, size);
    EXPECT_LT(out.size(), size_t(size));
    EXPECT_EQ(std::string::npos, out.find("verysecret")) << size;
    EXPECT_EQ(std::string::npos, out.find("admin")) << size;
  }
  EXPECT_EQ("", mask(nullptr));
}

TEST(UrlMask, StripsUserInformation) {
  char out[128];
  EXPECT_EQ(1, url_strip_userinfo("rtmp://u:p@127.0.0.1:1935/live/a b=c", out, sizeof(out)));
  EXPECT_STREQ("rtmp://127.0.0.1:1935/live/a b=c", out);
  EXPECT_EQ(0, url_strip_userinfo("rtmp://127.0.0.1/live/a@b", out, sizeof(out)));
  EXPECT_STREQ("rtmp://127.0.0.1/live/a@b", out);
  EXPECT_EQ(1, url_strip_userinfo("rtmp://u:p@h/x", out, 9));
  EXPECT_STREQ("rtmp://h", out);
}

TEST(UrlMask, MaskedUrlForOneLogCall) { EXPECT_STREQ("srt://***@h:1", MaskedUrl("srt://k@h:1").c_str()); }

}  // namespace
