// Video decoder: software fallback without a hardware device, picture size
// preset from parameter sets, flushing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/media_test_util.h"

// Encodes short synthetic streams with CVideoEncoder, decodes them with CVideoDecoder and checks
// the number, size and format of the pictures that come back. encode collects the access units and
// the codec's extradata; the tests pass units to decode one at a time while on_picture tallies
// results through the user pointer. Inter-coded streams are flushed before counting, because a
// decoder may hold pictures back.
MEDIA_TEST_LSAN_SUPPRESS_X265

namespace {

typedef std::vector<uint8_t> Bytes;

void collect(uint8_t* data, int len, int extra, void* user) {
  static_cast<std::vector<Bytes>*>(user)->emplace_back(data, data + len);
}

struct Stream {
  std::vector<Bytes> aus;
  Bytes extradata;
};

Stream encode(int codec, int w, int h, int n) {
  Stream s;
  CVideoEncoder enc;
  enc.addCallback(collect, &s.aus);
  // Source and target size are equal and the rate is 0, which lets the encoder choose one.
  VideoEncodeParams p = {w, h, AV_PIX_FMT_YUV420P, 0, codec, w, h, 0, 25, 0, 0};
  EXPECT_TRUE(enc.init(&p));
  AVCodecContext* ctx = enc.getCodecContext();
  // Copied because the codec context goes away with enc at the end of this function.
  s.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
  for (int i = 0; i < n; i++) {
    // Fills whole strides, padding included. Luma grows by one per picture over neutral chroma;
    // the chroma planes of 4:2:0 have half the rows, 120 for a height of 240.
    memset(f->data[0], 20 + i, size_t(f->linesize[0]) * h);
    memset(f->data[1], 128, size_t(f->linesize[1]) * h / 2);
    memset(f->data[2], 128, size_t(f->linesize[2]) * h / 2);
    EXPECT_TRUE(enc.encode(f));
  }
  av_frame_free(&f);
  return s;
}

// Size and format are those of the latest picture; -1 is no pixel format.
struct Pictures {
  int count = 0, width = 0, height = 0, format = -1;
};

void on_picture(AVFrame* f, void* user) {
  Pictures* p = static_cast<Pictures*>(user);
  p->count++;
  p->width = f->width;
  p->height = f->height;
  p->format = f->format;
}

TEST(VideoDecoder, SoftwareWhenNoHardwareDevice) {
  LogCapture log(0);
  Stream s = encode(VIDEO_CODEC_H264, 320, 240, 10);
  Pictures p;
  CVideoDecoder dec;
  dec.setCallback(on_picture, &p);
  // Must succeed although the hardware attempt fails and is logged.
  ASSERT_TRUE(dec.init(AV_CODEC_ID_H264, nullptr, 0));
  EXPECT_FALSE(dec.isHardware());
  EXPECT_EQ(CVideoDecoder::getHWDecoderCount(), 0);
  EXPECT_TRUE(log.contains("CVideoDecoder::hwDecoderInit, Failed to create specified HW device, type=vaapi\r\n"));
  EXPECT_TRUE(log.contains("CVideoDecoder::init, hwDecoderInit failed\r\n"));
  for (Bytes& au : s.aus) EXPECT_TRUE(dec.decode(au.data(), int(au.size()), 0));
  dec.flush();
  EXPECT_EQ(p.count, 10);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.format, AV_PIX_FMT_YUV420P);
}

// No picture is decoded, so the size can come only from the extradata. H.264 codes 1080 lines as
// 1088 and crops 8, so the crop has to be applied as well.
TEST(VideoDecoder, ParameterSetsPresetTheSize) {
  struct Case {
    int codec, id, w, h;
  } cases[] = {
      {VIDEO_CODEC_H264, AV_CODEC_ID_H264, 1920, 1080},
      {VIDEO_CODEC_H265, AV_CODEC_ID_HEVC, 640, 360},
  };
  for (const Case& c : cases) {
    Stream s = encode(c.codec, c.w, c.h, 1);
    ASSERT_GT(s.extradata.size(), 8u);
    CVideoDecoder dec;
    ASSERT_TRUE(dec.init(c.id, s.extradata.data(), int(s.extradata.size())));
    EXPECT_EQ(dec.getCodecContext()->width, c.w);
    EXPECT_EQ(dec.getCodecContext()->height, c.h);
    EXPECT_EQ(dec.getCodecContext()->extradata_size, int(s.extradata.size()));
  }
}

TEST(VideoDecoder, GoesOnAfterFlushAndDecodesMjpeg) {
  Stream s = encode(VIDEO_CODEC_H264, 160, 120, 4);
  Pictures p;
  CVideoDecoder dec;
  dec.setCallback(on_picture, &p);
  ASSERT_TRUE(dec.init(AV_CODEC_ID_H264, nullptr, 0));
  for (Bytes& au : s.aus) dec.decode(au.data(), int(au.size()), 0);
  dec.flush();
  EXPECT_EQ(p.count, 4);
  // The stream starts with a key picture, so it can be replayed from its first unit after the
  // flush.
  for (Bytes& au : s.aus) dec.decode(au.data(), int(au.size()), 0);
  dec.flush();
  EXPECT_EQ(p.count, 8);

  Stream jpeg = encode(VIDEO_CODEC_JPEG, 320, 240, 2);
  Pictures pj;
  CVideoDecoder mjpeg;
  mjpeg.setCallback(on_picture, &pj);
  ASSERT_TRUE(mjpeg.init(AV_CODEC_ID_MJPEG, nullptr, 0));
  for (Bytes& au : jpeg.aus) EXPECT_TRUE(mjpeg.decode(au.data(), int(au.size()), 0));
  // No flush is needed: each JPEG picture stands alone.
  EXPECT_EQ(pj.count, 2);
  EXPECT_EQ(pj.width, 320);
}

TEST(VideoDecoder, RefusesBeforeInitAndUnknownCodecs) {
  LogCapture log(0);
  CVideoDecoder dec;
  // A start code and the header of an IDR slice (type 5), with no parameter sets before it.
  uint8_t b[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  EXPECT_FALSE(dec.decode(b, 8, 0));
  EXPECT_FALSE(dec.init(0, nullptr, 0));
  EXPECT_TRUE(log.contains("CVideoDecoder::init, m_pCodec is NULL\r\n"));
  // Garbage is refused or yields nothing, never a crash.
  CVideoDecoder h264;
  ASSERT_TRUE(h264.init(AV_CODEC_ID_H264, nullptr, 0));
  Pictures p;
  h264.setCallback(on_picture, &p);
  h264.decode(b, 8, 0);
  EXPECT_EQ(p.count, 0);
}

}  // namespace
