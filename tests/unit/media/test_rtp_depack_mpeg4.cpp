// MPEG-4 Visual depacketizer: rtpmp4vpay's packets come back as the
// encoder's frames, each with the configuration in front; a loss drops the
// frame it damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/rtp_depack.h"
#include "tests/unit/media/test_rtp_depack_util.h"

using namespace depack_test;

namespace {

// Offset of the first group-of-VOP or VOP start code.
size_t first_picture(const Bytes& es) {
  for (size_t i = 0; i + 4 <= es.size(); i++)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] == 0xB3 || es[i + 3] == 0xB6)) return i;
  return es.size();
}

class GstMpeg4 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string p = "videotestsrc num-buffers=" + std::to_string(kFrames) +
                    " ! video/x-raw,width=320,height=240,framerate=25/1 ! avenc_mpeg4 gop-size=5 ! tee name=t t. ! queue ! "
                    "filesink location=" + dir_.path() + "/ref.m4v t. ! queue ! rtpmp4vpay mtu=400 ! "
                    "rtpstreampay ! filesink location=" + dir_.path() + "/rtp.bin";
    ASSERT_TRUE(run_gst(p)) << p;
    es_ = file_bytes(dir_.path() + "/ref.m4v");
    size_t pic = first_picture(es_);
    ASSERT_LT(pic, es_.size());
    config_ = Bytes(es_.begin(), es_.begin() + long(pic));
    // The payloader keeps the configuration (repeated at key frames) out of
    // the stream: it travels in the SDP.
    for (size_t i = pic; i < es_.size();) {
      if (es_.size() - i >= config_.size() && std::equal(config_.begin(), config_.end(), es_.begin() + long(i))) {
        i += config_.size();
        continue;
      }
      pictures_.push_back(es_[i++]);
    }
    packets_ = read_rtp_stream(dir_.path() + "/rtp.bin");
  }
  static constexpr int kFrames = 10;
  ScopedTempDir dir_;
  Bytes es_, config_, pictures_;
  std::vector<Bytes> packets_;
};

TEST_F(GstMpeg4, FramesComeBackWithTheConfigurationInFront) {
  Depack d(RTP_DEPACK_MPEG4);
  ASSERT_EQ(1, mpeg4_depack_set_config(&d.ctx, config_.data(), int(config_.size())));
  for (Bytes& p : packets_) EXPECT_EQ(1, d.feed(p));
  ASSERT_EQ(size_t(kFrames), d.out.size());
  Bytes joined;
  for (const Delivery& del : d.out) {
    ASSERT_GT(del.data.size(), config_.size());
    EXPECT_EQ(config_, Bytes(del.data.begin(), del.data.begin() + long(config_.size())));
    joined.insert(joined.end(), del.data.begin() + long(config_.size()), del.data.end());
  }
  EXPECT_EQ(pictures_.size(), joined.size());
  EXPECT_TRUE(pictures_ == joined);
}

TEST_F(GstMpeg4, LostPacketDropsItsFrame) {
  // The first frame (an I-frame) spans several packets; lose its second.
  ASSERT_EQ(0, packets_[0][1] & 0x80);
  Depack d(RTP_DEPACK_MPEG4);
  for (size_t i = 0; i < packets_.size(); i++)
    if (i != 1) d.feed(packets_[i]);
  ASSERT_EQ(size_t(kFrames - 1), d.out.size());
  size_t end = 0;
  while (!(packets_[end][1] & 0x80)) end++;
  uint16_t damaged_end = uint16_t(packets_[end][2] << 8 | packets_[end][3]);
  for (const Delivery& del : d.out) EXPECT_NE(damaged_end, del.seq);
}

TEST(RtpDepackMpeg4, ContinuationWithoutStartIsDropped) {
  Depack d(RTP_DEPACK_MPEG4);
  Bytes vop = {0, 0, 1, 0xB6, 1, 2, 3};
  EXPECT_EQ(0, d.feed(rtp(1, 100, true, {9, 9, 9, 9})));
  EXPECT_EQ(1, d.feed(rtp(2, 200, false, vop)));
  EXPECT_EQ(1, d.feed(rtp(3, 200, true, {4, 5})));
  ASSERT_EQ(1u, d.out.size());
  EXPECT_EQ(cat({vop, {4, 5}}), d.out[0].data);
  EXPECT_EQ(0, mpeg4_depack_set_config(&d.ctx, vop.data(), int(d.buf.size())));
}

}  // namespace
