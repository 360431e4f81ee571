// The MJPEG client's readers on their own: the multipart reader (fed in
// every piece size), the boundary parameter, the chunked decoder and the URL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sources/mjpeg_chunked.h"
#include "sources/mjpeg_multipart.h"
#include "sources/mjpeg_url.h"
#include "tests/unit/common/test_util.h"

namespace {

typedef std::vector<std::string> Parts;

struct Reader {
  CMjpegMultipart mp;
  Parts parts;
  static void on_part(uint8_t* data, int len, void* user) {
    static_cast<Reader*>(user)->parts.emplace_back((const char*)data, (size_t)len);
  }
  // Feeds text in pieces of step bytes; the first error, or OK.
  int run(const std::string& boundary, const std::string& text, size_t step, uint32_t max_part = MJPEG_MAX_PART) {
    mp.init(boundary.c_str(), max_part, on_part, this);
    for (size_t off = 0; off < text.size(); off += step) {
      int ret = mp.feed((const uint8_t*)text.data() + off, (int)std::min(step, text.size() - off));
      if (ret != MJPEG_MP_OK) return ret;
    }
    return MJPEG_MP_OK;
  }
};

std::string part(const std::string& line, const std::string& body, bool length = true, const std::string& eol = "\r\n") {
  std::string s = line + eol + "Content-Type: image/jpeg" + eol;
  if (length) s += "Content-Length: " + std::to_string(body.size()) + eol;
  return s + eol + body + eol;
}

struct StreamCase {
  const char* name;
  std::string boundary;
  std::string text;
  Parts want;
  uint32_t skipped;
  uint32_t max_part;
};

TEST(MjpegMultipart, StreamsInEveryPieceSize) {
  const char kBinary[] = "\xFF\xD8\x00\r\n--not\n\r\n-myboundar\xFF\xD9";
  std::string binary(kBinary, sizeof(kBinary) - 1);
  const StreamCase cases[] = {
      {"lengths", "myboundary", part("--myboundary", "AAAA") + part("--myboundary", "BB"), {"AAAA", "BB"}, 0, 0},
      {"no lengths: up to the next boundary", "myboundary",
       part("--myboundary", "AAAA", false) + part("--myboundary", "BB", false) + "--myboundary\r\n", {"AAAA", "BB"}, 0, 0},
      {"binary body without length", "myboundary", part("--myboundary", binary, false) + "--myboundary\r\n", {binary}, 0,
       0},
      {"binary body with length", "myboundary", part("--myboundary", binary), {binary}, 0, 0},
      {"LF line ends", "b", part("--b", "x1", true, "\n") + part("--b", "x2", false, "\n") + "--b\n", {"x1", "x2"}, 0, 0},
      {"more dashes on the line", "myboundary", part("----myboundary", "P") + part("myboundary", "Q"), {"P", "Q"}, 0, 0},
      {"preamble before the first boundary", "b", "This is a camera.\r\nStill text\r\n" + part("--b", "P"), {"P"}, 0, 0},
      {"length 0 reads to the boundary", "b", "--b\r\nContent-Length: 0\r\n\r\nZZZ\r\n--b\r\n", {"ZZZ"}, 0, 0},
      {"no headers at all", "b", "--b\r\n\r\nRAW\r\n--b\r\n", {"RAW"}, 0, 0},
      {"other headers", "b", "--b\r\nX-Timestamp: 12\r\nContent-type:  IMAGE/JPEG ; q=1\r\ncontent-length:3\r\n\r\nabc\r\n",
       {"abc"}, 0, 0},
      {"closing delimiter, then more", "b", part("--b", "1") + "--b--\r\n" + part("--b", "2"), {"1", "2"}, 0, 0},
      {"empty boundary: any dash line", "", part("--anything", "1") + part("--else", "2"), {"1", "2"}, 0, 0},
      {"boundary-like text inside a body", "b", part("--b", "x\r\n--bX\r\n--b-\r\ny", false) + "--b\r\n",
       {"x\r\n--bX\r\n--b-\r\ny"}, 0, 0},
      {"oversize with length skipped", "b", part("--b", std::string(100, 'L')) + part("--b", "ok"), {"ok"}, 1, 64},
      {"oversize without length skipped", "b", part("--b", std::string(300, 'L'), false) + part("--b", "ok"), {"ok"}, 1,
       64},
      {"empty part without length", "b", "--b\r\nContent-Type: image/jpeg\r\n\r\n" + part("--b", "1"), {"1"}, 0, 0},
  };
  for (const StreamCase& c : cases) {
    for (size_t step : {(size_t)1, (size_t)2, (size_t)7, (size_t)64, c.text.size()}) {
      Reader r;
      uint32_t max_part = c.max_part ? c.max_part : MJPEG_MAX_PART;
      ASSERT_EQ(MJPEG_MP_OK, r.run(c.boundary, c.text, step, max_part)) << c.name << " step " << step;
      EXPECT_EQ(c.want, r.parts) << c.name << " step " << step;
      EXPECT_EQ(c.skipped, r.mp.skipped()) << c.name << " step " << step;
      EXPECT_EQ(c.want.size(), r.mp.parts()) << c.name << " step " << step;
    }
  }
}

struct ErrorCase {
  const char* name;
  std::string text;
};

TEST(MjpegMultipart, StreamsThatCannotBeRead) {
  const ErrorCase cases[] = {
      {"png part", "--b\r\nContent-Type: image/png\r\nContent-Length: 1\r\n\r\nx"},
      {"garbage without boundary lines", std::string(MJPEG_MAX_GARBAGE + 10, 'g')},
      {"garbage lines", [] {
         std::string s;
         while (s.size() <= (size_t)MJPEG_MAX_GARBAGE) s += "<html>not a camera</html>\r\n";
         return s;
       }()},
      {"header line without colon", "--b\r\nContent-Type image/jpeg\r\n\r\n"},
      {"bad length", "--b\r\nContent-Length: 12a\r\n\r\n"},
      {"endless part header", "--b\r\n" + std::string(MJPEG_MAX_PART_HEADER + 10, 'h')},
  };
  for (const ErrorCase& c : cases) {
    for (size_t step : {(size_t)3, c.text.size()}) {
      Reader r;
      EXPECT_EQ(MJPEG_MP_BAD_STREAM, r.run("b", c.text, step)) << c.name;
      EXPECT_TRUE(r.parts.empty()) << c.name;
    }
  }
}

TEST(MjpegMultipart, LargePictureAmongSmallOnes) {
  std::string big(3 << 20, 'B');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = '\n';
  std::string text = part("--b", "s1") + part("--b", big) + part("--b", "s2", false) + part("--b", big, false) + "--b\r\n";
  Reader r;
  ASSERT_EQ(MJPEG_MP_OK, r.run("b", text, 16384));
  ASSERT_EQ(4u, r.parts.size());
  EXPECT_EQ("s1", r.parts[0]);
  EXPECT_TRUE(r.parts[1] == big);
  EXPECT_EQ("s2", r.parts[2]);
  EXPECT_TRUE(r.parts[3] == big);
}

TEST(MjpegMultipart, BoundaryParameter) {
  struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"multipart/x-mixed-replace;boundary=ffmpeg", "ffmpeg"},
      {"multipart/x-mixed-replace; boundary=--myboundary", "myboundary"},
      {"multipart/x-mixed-replace; boundary=\"--frame boundary\"", "frame boundary"},
      {"multipart/x-mixed-replace;BOUNDARY = \"x\";charset=utf-8", "x"},
      {"multipart/x-mixed-replace; charset=a; boundary=b;", "b"},
      {"multipart/x-mixed-replace; xboundary=z", ""},
      {"multipart/x-mixed-replace", ""},
      {"multipart/x-mixed-replace; boundary=\"unterminated", "unterminated"},
  };
  for (const auto& c : cases) {
    char out[MJPEG_MAX_BOUNDARY];
    EXPECT_EQ((int)strlen(c.want), mjpeg_boundary(c.value, out, sizeof(out))) << c.value;
    EXPECT_STREQ(c.want, out) << c.value;
  }
  char small[4];
  EXPECT_EQ(0, mjpeg_boundary("multipart/x-mixed-replace;boundary=toolong", small, sizeof(small)));
}

// ---- Chunked bodies ----

int collect(const uint8_t* data, int len, void* user) {
  static_cast<std::string*>(user)->append((const char*)data, (size_t)len);
  return 0;
}

TEST(MjpegChunked, BodiesInEveryPieceSize) {
  struct {
    const char* name;
    std::string text;
    std::string body;
    int result;
  } cases[] = {
      {"two chunks", "4\r\nWiki\r\n5\r\npedia\r\n", "Wikipedia", MJPEG_CHUNKED_OK},
      {"extension and upper hex", "A;name=v\r\n0123456789\r\n", "0123456789", MJPEG_CHUNKED_OK},
      {"bare LF", "3\nabc\n2\nde\n", "abcde", MJPEG_CHUNKED_OK},
      {"last chunk", "3\r\nabc\r\n0\r\n\r\nignored", "abc", MJPEG_CHUNKED_END},
      {"last chunk with trailer", "1\r\nz\r\n0\r\nX-T: 1\r\n\r\n", "z", MJPEG_CHUNKED_END},
      {"bad size", "zz\r\nabc\r\n", "", MJPEG_CHUNKED_BAD},
      {"no CR LF after data", "3\r\nabcX\r\n", "abc", MJPEG_CHUNKED_BAD},
      {"too many digits", "123456789\r\n", "", MJPEG_CHUNKED_BAD},
      {"empty size line", "\r\n", "", MJPEG_CHUNKED_BAD},
  };
  for (const auto& c : cases) {
    for (size_t step : {(size_t)1, (size_t)3, c.text.size()}) {
      CMjpegChunked dec;
      std::string body;
      int ret = MJPEG_CHUNKED_OK;
      for (size_t off = 0; off < c.text.size() && ret == MJPEG_CHUNKED_OK; off += step)
        ret = dec.feed((const uint8_t*)c.text.data() + off, (int)std::min(step, c.text.size() - off), collect, &body);
      EXPECT_EQ(c.result, ret) << c.name << " step " << step;
      EXPECT_EQ(c.body, body) << c.name << " step " << step;
    }
  }
}

TEST(MjpegChunked, SinkErrorStopsDecoding) {
  CMjpegChunked dec;
  auto fail = [](const uint8_t*, int, void*) -> int { return -4; };
  std::string text = "3\r\nabc\r\n";
  EXPECT_EQ(-4, dec.feed((const uint8_t*)text.data(), (int)text.size(), fail, nullptr));
}

// ---- URLs ----

TEST(MjpegUrl, Forms) {
  struct {
    const char* url;
    int ok, tls;
    const char* host;
    int port;
    const char* user;
    const char* pass;
    const char* path;
  } cases[] = {
      {"http://cam.local/video.mjpg", 1, 0, "cam.local", 80, "", "", "/video.mjpg"},
      {"HTTPS://10.0.0.5:8443/a?b=c&d", 1, 1, "10.0.0.5", 8443, "", "", "/a?b=c&d"},
      {"http://u:p%40w@[fe80::1]:81/x", 1, 0, "fe80::1", 81, "u", "p@w", "/x"},
      {"http://a@b:c@host", 1, 0, "host", 80, "a@b", "c", "/"},
      {"http://host?action=stream", 1, 0, "host", 80, "", "", "/?action=stream"},
      {"http://host#frag", 1, 0, "host", 80, "", "", "/"},
      {"http://only-user@host:8080/", 1, 0, "host", 8080, "only-user", "", "/"},
      {"rtsp://host/x", 0, 0, "", 0, "", "", ""},
      {"http:///x", 0, 0, "", 0, "", "", ""},
      {"http://host:0/", 0, 0, "", 0, "", "", ""},
      {"http://host:99999/", 0, 0, "", 0, "", "", ""},
      {"http://host:8a/", 0, 0, "", 0, "", "", ""},
      {"http://[::1/", 0, 0, "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    MJPEG_URL u;
    ASSERT_EQ(c.ok, mjpeg_parse_url(c.url, &u)) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(c.tls, u.tls) << c.url;
    EXPECT_STREQ(c.host, u.host) << c.url;
    EXPECT_EQ(c.port, u.port) << c.url;
    EXPECT_STREQ(c.user, u.user) << c.url;
    EXPECT_STREQ(c.pass, u.pass) << c.url;
    EXPECT_STREQ(c.path, u.path) << c.url;
  }
  MJPEG_URL u;
  std::string long_path = "http://h/" + std::string(400, 'p');
  ASSERT_EQ(1, mjpeg_parse_url(long_path.c_str(), &u));
  EXPECT_EQ((size_t)MJPEG_PATH_LEN - 1, strlen(u.path));
}

}  // namespace
