// Snapshots: an H.264 key frame with its parameter sets decoded and coded
// again as a JPEG no wider than asked, its height in proportion.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/bitstream.h"
#include "media/media_types.h"
#include "media/video_encoder.h"
#include "velocast/rtc_snapshot.h"

namespace {

// Filled by keep_first from inside the encoder callback and read by key_frame afterwards.
std::vector<uint8_t> g_first;

// Copies the first output and ignores later ones, so g_first holds one access unit however many
// frames are encoded.
void keep_first(uint8_t* data, int len, int extra, void* user) {
  if (g_first.empty()) g_first.assign(data, data + len);
}

// The first access unit an H.264 encoder makes of a grey picture: a key
// frame with its parameter sets.
std::vector<uint8_t> key_frame(int w, int h) {
  // Without this the unit of the previous size would still be there, and keep_first would ignore
  // the new encoder's output.
  g_first.clear();
  CVideoEncoder enc;
  VideoEncodeParams p = {w, h, AV_PIX_FMT_YUV420P, 0, VIDEO_CODEC_H264, w, h, 0, 25, 0, 0};
  enc.addCallback(keep_first, nullptr);
  EXPECT_TRUE(enc.init(&p));
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  EXPECT_GE(av_frame_get_buffer(f, 0), 0);
  // In 4:2:0 the two chroma planes have half the height. The line size is used rather than the
  // width, so padding is filled too.
  for (int plane = 0; plane < 3; plane++) memset(f->data[plane], 100, size_t(f->linesize[plane]) * (plane ? h / 2 : h));
  // An encoder may hold back its first pictures, so up to three go in, stopping as soon as there
  // is output.
  for (int i = 0; i < 3 && g_first.empty(); i++) enc.encode(f);
  enc.encode(nullptr);
  av_frame_free(&f);
  return g_first;
}

struct Size {
  int width = 0, height = 0;
};

// Width and height from the JPEG's start-of-frame segment.
Size jpeg_size(const uint8_t* p, int len) {
  // Stays 0 x 0 if the data is no JPEG or no frame header is found.
  Size s;
  if (len < 4 || p[0] != 0xFF || p[1] != 0xD8) return s;
  for (int i = 2; i + 9 < len;) {
    if (p[i] != 0xFF) return s;
    int marker = p[i + 1];
    int seg = (p[i + 2] << 8) | p[i + 3];
    if (marker >= 0xC0 && marker <= 0xC3) {
      s.height = (p[i + 5] << 8) | p[i + 6];
      s.width = (p[i + 7] << 8) | p[i + 8];
      return s;
    }
    // The length counts its own two bytes but not the two of the marker, hence the extra 2.
    i += 2 + seg;
  }
  return s;
}

TEST(Snapshot, KeyFrameBecomesAScaledJpeg) {
  struct Case {
    int w, h, max_width, want_w, want_h;
  } cases[] = {
      {1280, 720, 640, 640, 360},
      {320, 240, 640, 320, 240},   // never scaled up
      {1920, 1080, 640, 640, 360},
      {642, 482, 641, 640, 480},   // both even
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> au = key_frame(c.w, c.h);
    ASSERT_FALSE(au.empty());
    int has_params = 0;
    // Type 5 is an IDR slice in H.264.
    EXPECT_EQ(h264_first_vcl_type(au.data(), (int)au.size(), &has_params), 5);
    EXPECT_EQ(has_params, 1);
    uint8_t* jpeg = nullptr;
    int len = 0, w = 0, h = 0;
    ASSERT_EQ(rtc_snapshot_encode(au.data(), (int)au.size(), c.max_width, &jpeg, &len, &w, &h), 1) << c.w;
    Size s = jpeg_size(jpeg, len);
    EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
    // FF D9 is the JPEG end marker, so the picture was not cut short.
    EXPECT_EQ(jpeg[len - 2], 0xFF);
    EXPECT_EQ(jpeg[len - 1], 0xD9);
    // The caller owns the returned buffer.
    free(jpeg);
  }
}

TEST(Snapshot, WhatIsNoKeyFrameGivesNone) {
  uint8_t* jpeg = nullptr;
  int len = 0;
  const uint8_t garbage[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
  EXPECT_EQ(rtc_snapshot_encode(garbage, sizeof(garbage), 640, &jpeg, &len, nullptr, nullptr), 0);
  EXPECT_EQ(rtc_snapshot_encode(nullptr, 0, 640, &jpeg, &len, nullptr, nullptr), 0);
  // The failed calls left the pointer alone, so there is nothing to free.
  EXPECT_EQ(jpeg, nullptr);
  EXPECT_EQ(rtc_snapshot_key_frame("myapp/nothing", &jpeg, &len), 0);
}

}  // namespace
