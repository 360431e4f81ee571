// What viewers ask of an encoder: forced key pictures at most one per
// 500 ms whoever asks, and a bit rate that follows the lowest estimate
// (a drop at once, a rise step by step, between the floor and the configured
// rate); and libx264 coding at the rate it is given.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "media/bitstream.h"
#include "media/encoder_feedback.h"
#include "media/video_encoder.h"
#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/media_test_util.h"

namespace {

TEST(EncoderFeedback, KeyFramesAtMostOnePerGap) {
  CEncoderFeedback fb;
  const uint64_t t = 10000000;
  const uint64_t gap = uint64_t(ENCODER_KEY_GAP_MS) * 1000;
  EXPECT_FALSE(fb.takeKeyFrame());
  struct Step {
    uint64_t at;
    bool forced;
  } steps[] = {{t, true}, {t + 1, false}, {t + gap - 1, false}, {t + gap, true}, {t + gap + 100, false},
               {t + 3 * gap, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at - t);
    EXPECT_EQ(s.forced, fb.requestKeyFrame(s.at));
    EXPECT_EQ(s.forced, fb.takeKeyFrame());
    EXPECT_FALSE(fb.takeKeyFrame());
  }
}

TEST(EncoderFeedback, ViewersAskingAtOnceForceOne) {
  CEncoderFeedback fb;
  std::atomic<int> forced{0};
  std::vector<std::thread> viewers;
  for (int i = 0; i < 8; i++)
    viewers.emplace_back([&] { forced += fb.requestKeyFrame(50000000) ? 1 : 0; });
  for (auto& v : viewers) v.join();
  EXPECT_EQ(1, forced.load());
}

TEST(EncoderFeedback, RateFollowsTheLowestEstimate) {
  const int64_t cfg = 2000000;
  EXPECT_EQ(200000, CEncoderFeedback::floorBitrate(cfg));
  EXPECT_EQ(ENCODER_FLOOR_MIN_BPS, CEncoderFeedback::floorBitrate(1000000));
  EXPECT_EQ(100000, CEncoderFeedback::floorBitrate(100000));
  CEncoderFeedback fb;
  int a = 0, b = 0;
  const uint64_t s = 1000000;  // one second
  uint64_t t = 100 * s;
  EXPECT_EQ(cfg, fb.nextBitrate(cfg, t));  // no estimate: the configured rate
  struct Step {
    const char* what;
    const void* viewer;
    int64_t estimate;  // -1: none given
    uint64_t after;    // since the step before
    int64_t expect;
  } steps[] = {
      {"a drop is taken at once", &a, 800000, 0, 800000},
      {"the lowest viewer counts", &b, 500000, s / 10, 500000},
      {"b recovers: a rules", &b, 3000000, 0, 500000},
      {"rises by 15 % of the rate per second", &a, 1600000, 0, 500000},
      {"...after one second", nullptr, -1, s, 575000},
      {"...after another", nullptr, -1, s, 661250},
      {"a long pause counts as one second", nullptr, -1, 3 * s, 760437},
      {"never above the configured rate", &a, 9000000, 0, 760437},
      {"below the floor: the floor", &a, 1000, 0, 200000},
      {"small rates rise by at least 50 kbit/s a second", &a, 2000000, s, 250000},
      {"a's estimate stales: b's counts, capped", nullptr, -1, 6 * s, 300000},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    t += st.after;
    if (st.viewer) fb.setEstimate(st.viewer, st.estimate, t);
    EXPECT_EQ(st.expect, fb.nextBitrate(cfg, t));
  }
  EXPECT_EQ(2, fb.viewerCount());
  fb.dropViewer(&a);
  fb.dropViewer(&a);
  EXPECT_EQ(1, fb.viewerCount());
  // Full (b's stale estimate and fresh ones): the stale place is given to a
  // newcomer; once all are fresh, one more is ignored.
  int others[ENCODER_MAX_VIEWERS - 1];
  for (int& o : others) fb.setEstimate(&o, 1000000, t + 10 * s);
  EXPECT_EQ(ENCODER_MAX_VIEWERS, fb.viewerCount());
  int late = 0, later = 0;
  fb.setEstimate(&late, 1, t + 11 * s);
  fb.setEstimate(&later, 1, t + 11 * s);
  EXPECT_EQ(ENCODER_MAX_VIEWERS, fb.viewerCount());
  EXPECT_EQ(200000, fb.nextBitrate(cfg, t + 11 * s));  // late's estimate, at the floor
  fb.dropViewer(&late);
  EXPECT_EQ(250000, fb.nextBitrate(cfg, t + 12 * s));  // later was never taken
}

// 640x360 pictures of a test pattern that moves, made by ffmpeg.
class EncoderRate : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/encoder_rate.yuv";
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=25:duration=8 -pix_fmt yuv420p -f rawvideo " +
                           path_));
    in_ = fopen(path_.c_str(), "rb");
    ASSERT_TRUE(in_);
    pic_ = av_frame_alloc();
    pic_->format = AV_PIX_FMT_YUV420P;
    pic_->width = 640;
    pic_->height = 360;
    ASSERT_EQ(0, av_frame_get_buffer(pic_, 0));
  }
  void TearDown() override {
    if (in_) fclose(in_);
    av_frame_free(&pic_);
    CVideoEncoder::setFollowEstimates(false);
  }
  bool next() {
    if (av_frame_make_writable(pic_) < 0) return false;
    for (int p = 0; p < 3; p++) {
      int rows = p ? 180 : 360, w = p ? 320 : 640;
      for (int y = 0; y < rows; y++)
        if (fread(pic_->data[p] + y * pic_->linesize[p], 1, size_t(w), in_) != size_t(w)) return false;
    }
    return true;
  }
  static void collect(uint8_t* data, int len, int, void* user) {
    static_cast<std::vector<std::vector<uint8_t>>*>(user)->emplace_back(data, data + len);
  }
  // Coded bytes of one second (25 pictures).
  long second(CVideoEncoder* enc, std::vector<std::vector<uint8_t>>* out) {
    long bytes = 0;
    for (int i = 0; i < 25 && next(); i++) {
      out->clear();
      EXPECT_TRUE(enc->encode(pic_));
      for (auto& p : *out) bytes += long(p.size());
    }
    return bytes;
  }

  ScopedTempDir dir_;
  std::string path_;
  FILE* in_ = nullptr;
  AVFrame* pic_ = nullptr;
};

TEST_F(EncoderRate, CodesAtTheEstimateAndForcesKeyPictures) {
  CVideoEncoder::setFollowEstimates(true);
  VideoEncodeParams p = {640, 360, AV_PIX_FMT_YUV420P, 0, VIDEO_CODEC_H264, 640, 360, 0, 25, 2000, 0};
  CVideoEncoder enc;
  ASSERT_TRUE(enc.init(&p));
  std::vector<std::vector<uint8_t>> out;
  enc.addCallback(collect, &out);
  second(&enc, &out);
  long before = second(&enc, &out);
  int viewer = 0;
  enc.feedback()->setEstimate(&viewer, 1000000, sys_os_get_us());
  long dropping = second(&enc, &out);
  EXPECT_EQ(1000000, enc.currentBitrate());
  long after = second(&enc, &out);
  EXPECT_LT(after * 10, before * 7) << before << " " << dropping << " " << after;

  // A request forces the next picture to be a key picture (with its
  // parameter sets); the one right after it is not.
  for (int i = 0; i < 5 && next(); i++) enc.encode(pic_);  // past the count's key picture
  ASSERT_TRUE(enc.feedback()->requestKeyFrame(sys_os_get_us()));
  ASSERT_TRUE(next());
  out.clear();
  ASSERT_TRUE(enc.encode(pic_));
  ASSERT_EQ(1u, out.size());
  int has_params = 0;
  EXPECT_EQ(5, h264_first_vcl_type(out[0].data(), int(out[0].size()), &has_params));
  EXPECT_EQ(1, has_params);
  EXPECT_FALSE(enc.feedback()->requestKeyFrame(sys_os_get_us()));
}

TEST_F(EncoderRate, EstimatesIgnoredWhenNotFollowed) {
  VideoEncodeParams p = {640, 360, AV_PIX_FMT_YUV420P, 0, VIDEO_CODEC_H264, 640, 360, 0, 25, 2000, 0};
  CVideoEncoder enc;
  ASSERT_TRUE(enc.init(&p));
  std::vector<std::vector<uint8_t>> out;
  enc.addCallback(collect, &out);
  int viewer = 0;
  enc.feedback()->setEstimate(&viewer, 300000, sys_os_get_us());
  second(&enc, &out);
  EXPECT_EQ(2000000, enc.currentBitrate());
  EXPECT_EQ(0, enc.getCodecContext()->rc_max_rate);  // plain average bit rate, no VBV buffer
}

}  // namespace
