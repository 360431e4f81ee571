// What device sessions need of the video encoder: a key picture at once when
// a viewer joins a running capture, key pictures by time on a still desktop
// (pictures come seldom), and camera pictures in full-range ("yuvj")
// formats converted with their range and without a scaler rebuilt for
// every picture.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "media/bitstream.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "runtime/sys_os.h"

namespace {

// Feeds flat gray pictures to CVideoEncoder and judges it by the H.264 packets its callback
// delivers. Encoder bundles an encoder with its packet store, so a test learns from the newest
// packet whether the picture just encoded was a key picture. The key picture tests vary the count,
// the clock and the calling thread. The range test decodes its packets again and compares two luma
// samples, while a log callback counts libswscale's pixel format warnings.
typedef std::vector<uint8_t> Bytes;

struct Collected {
  std::vector<Bytes> packets;
};

void collect(uint8_t* data, int len, int, void* user) {
  static_cast<Collected*>(user)->packets.emplace_back(data, data + len);
}

// In H.264 an IDR slice has NAL type 5. The has_params flag must be set as well, so an IDR slice
// alone does not pass.
bool is_key(const Bytes& au) {
  int has_params = 0;
  return h264_first_vcl_type(au.data(), int(au.size()), &has_params) == 5 && has_params;
}

// The caller owns the frame and frees it with av_frame_free. The halves differ in luma only;
// chroma 128 is neutral.
AVFrame* gray_picture(int fmt, int w, int h, uint8_t top, uint8_t bottom) {
  AVFrame* f = av_frame_alloc();
  f->format = fmt;
  f->width = w;
  f->height = h;
  // Format and size must be set before this call, which derives the plane layout from them.
  if (av_frame_get_buffer(f, 0) < 0) abort();
  for (int y = 0; y < h; y++) memset(f->data[0] + size_t(y) * f->linesize[0], y < h / 2 ? top : bottom, w);
  // 4:2:0 halves the chroma rows, rounding up (240 gives 120); 4:2:2 and 4:4:4 keep all of them.
  int chroma_rows = (fmt == AV_PIX_FMT_YUVJ420P || fmt == AV_PIX_FMT_YUV420P) ? (h + 1) / 2 : h;
  for (int p = 1; p <= 2; p++) memset(f->data[p], 128, size_t(f->linesize[p]) * chroma_rows);
  return f;
}

struct Encoder {
  // Declared before enc and so destroyed after it, because enc holds a pointer to it for the
  // callback.
  Collected out;
  CVideoEncoder enc;
  AVFrame* pic = nullptr;
  explicit Encoder(double fps = 25) {
    enc.addCallback(collect, &out);
    VideoEncodeParams p = {64, 64, AV_PIX_FMT_YUV420P, 0, VIDEO_CODEC_H264, 64, 64, 0, fps, 0, 0};
    if (!enc.init(&p)) abort();
    pic = gray_picture(AV_PIX_FMT_YUV420P, 64, 64, 100, 100);
  }
  ~Encoder() { av_frame_free(&pic); }
  // Needs exactly one packet per picture, otherwise the last packet might belong to another one.
  // False therefore also covers a failed encode.
  bool encodeKey() {
    size_t before = out.packets.size();
    if (!enc.encode(pic) || out.packets.size() != before + 1) return false;
    return is_key(out.packets.back());
  }
};

TEST(DeviceKeyPictures, ForcedKeyRestartsTheCount) {
  Encoder e(10);  // a key picture every 10 pictures
  std::vector<int> keys;
  for (int i = 0; i < 25; i++) {
    if (i == 4) e.enc.forceKeyFrame();
    if (e.encodeKey()) keys.push_back(i);
  }
  // The forced key at 4 moves the next ones to 4 + 10 = 14 and 24; a count that ran on would give
  // 10 and 20.
  EXPECT_EQ((std::vector<int>{0, 4, 14, 24}), keys);
}

TEST(DeviceKeyPictures, ByTimeOnlyWhenAskedFor) {
  // The test encodes five pictures, far fewer than 25, so after the first one the count cannot
  // cause a key picture.
  Encoder e(25);
  ASSERT_TRUE(e.encodeKey());
  sys_os_sleep_ms(350);
  EXPECT_FALSE(e.encodeKey()) << "without an interval the count alone decides";
  e.enc.setKeyInterval(300);
  sys_os_sleep_ms(350);
  EXPECT_TRUE(e.encodeKey()) << "300 ms passed since the last key picture";
  EXPECT_FALSE(e.encodeKey()) << "right after a key picture";
  e.enc.setKeyInterval(0);
  sys_os_sleep_ms(350);
  EXPECT_FALSE(e.encodeKey());
}

// Viewers join from other threads while the capture thread encodes.
TEST(DeviceKeyPictures, ForcedFromAnotherThread) {
  // Twenty pictures stay below the count of 25, so without a request only the first would be a key
  // picture.
  Encoder e(25);
  std::atomic<bool> done{false};
  std::atomic<int> asked{0};
  std::thread joiner([&] {
    while (!done.load()) {
      e.enc.forceKeyFrame();
      e.enc.setKeyInterval(2000);
      asked++;
      sys_os_sleep_ms(1);
    }
  });
  while (asked.load() == 0) sys_os_sleep_ms(1);
  int keys = 0;
  for (int i = 0; i < 20; i++) {
    keys += e.encodeKey() ? 1 : 0;
    sys_os_sleep_ms(3);  // room for the other thread to ask again
  }
  // Must come before join, since the other thread loops until it sees the flag.
  done = true;
  joiner.join();
  EXPECT_GT(asked.load(), 0);
  EXPECT_GE(keys, 2);
}

std::atomic<int> g_deprecated{0};

// Receives the unformatted text, which is enough to find the fixed words. The level is tested here
// because libavutil filters by level only in its default callback.
void count_deprecated(void*, int level, const char* fmt, va_list) {
  if (level <= AV_LOG_WARNING && fmt && strstr(fmt, "deprecated pixel format")) g_deprecated++;
}

struct Luma {
  int count = 0, top = -1, bottom = -1;
};

// Samples the middle column at rows 4 and 235 of 240, well away from the edge between the halves
// at row 120, where coding blurs the values.
void on_picture(AVFrame* f, void* user) {
  Luma* l = static_cast<Luma*>(user);
  l->count++;
  l->top = f->data[0][f->linesize[0] * 4 + f->width / 2];
  l->bottom = f->data[0][f->linesize[0] * (f->height - 5) + f->width / 2];
}

struct RangeCase {
  int fmt;
  const char* name;
};

// Full-range black and white come out as video-range black (16) and white
// (235) in the coded stream, with no warning from libswscale.
TEST(DeviceFullRangeInput, ConvertedWithItsRange) {
  const RangeCase cases[] = {{AV_PIX_FMT_YUVJ420P, "yuvj420p"},
                             {AV_PIX_FMT_YUVJ422P, "yuvj422p"},
                             {AV_PIX_FMT_YUVJ444P, "yuvj444p"}};
  int old_level = av_log_get_level();
  av_log_set_level(AV_LOG_WARNING);
  av_log_set_callback(count_deprecated);
  for (const RangeCase& c : cases) {
    g_deprecated = 0;
    Collected out;
    {
      CVideoEncoder enc;
      enc.addCallback(collect, &out);
      VideoEncodeParams p = {320, 240, c.fmt, 0, VIDEO_CODEC_H264, 320, 240, 0, 25, 0, 0};
      ASSERT_TRUE(enc.init(&p)) << c.name;
      // Luma 255 should become 235 and 0 become 16. Samples passed on unconverted would miss by 20
      // and 16, well outside the tolerance of 4.
      AVFrame* pic = gray_picture(c.fmt, 320, 240, 255, 0);
      for (int i = 0; i < 10; i++) ASSERT_TRUE(enc.encode(pic)) << c.name;
      av_frame_free(&pic);
    }
    EXPECT_EQ(0, g_deprecated.load()) << c.name;
    Luma l;
    CVideoDecoder dec;
    ASSERT_TRUE(dec.init(AV_CODEC_ID_H264, nullptr, 0));
    dec.setCallback(on_picture, &l);
    for (Bytes& au : out.packets) dec.decode(au.data(), int(au.size()), 0);
    // Brings out pictures the decoder may still hold back, so that all ten are counted.
    dec.flush();
    EXPECT_EQ(10, l.count) << c.name;
    EXPECT_NEAR(235, l.top, 4) << c.name;
    EXPECT_NEAR(16, l.bottom, 4) << c.name;
  }
  av_log_set_callback(av_log_default_callback);
  av_log_set_level(old_level);
}

}  // namespace
