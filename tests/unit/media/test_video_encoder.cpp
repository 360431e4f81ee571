// Video encoder settings, key pictures with parameter sets, conversion,
// flipping, callbacks and the SDP format line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "media/bitstream.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "runtime/text_util.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/media_test_util.h"

// Runs synthetic pictures through CVideoEncoder and inspects the opened codec context, the packets
// given to callbacks and the SDP line. Callbacks are registered before init, then each encode call
// may deliver packets, which collect copies. The output tests parse those packets with the NAL
// helpers or decode them again with CVideoDecoder to look at the pixels. Destroying the encoder
// delivers what it still holds, so where packets are read matters.
MEDIA_TEST_LSAN_SUPPRESS_X265

namespace {

typedef std::vector<uint8_t> Bytes;

// The caller owns the frame and releases it with av_frame_free. fill goes to the first plane,
// which is luma for YUV and every byte of the pixel for BGRA; further planes get neutral 128.
AVFrame* make_picture(int fmt, int w, int h, uint8_t fill) {
  AVFrame* f = av_frame_alloc();
  f->format = fmt;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f, 0) < 0) abort();
  for (int p = 0; p < 4 && f->data[p]; p++) {
    // BGRA has one full-height plane. Chroma planes of 4:2:0 have half the rows, rounded up: 240
    // gives 120, 481 would give 241.
    int rows = (p == 0 || fmt == AV_PIX_FMT_BGRA) ? h : (h + 1) / 2;
    memset(f->data[p], p == 0 ? fill : 128, size_t(f->linesize[p]) * rows);
  }
  return f;
}

struct Collected {
  std::vector<Bytes> packets;
};

void collect(uint8_t* data, int len, int extra, void* user) {
  // Each packet passed to this callback is expected to carry 1 here, whatever the codec.
  EXPECT_EQ(extra, 1);
  static_cast<Collected*>(user)->packets.emplace_back(data, data + len);
}

// Source and target sizes are the same and there is no flip. kbps 0 asks for an automatic rate.
VideoEncodeParams params(int codec, int w, int h, double fps, int kbps) {
  VideoEncodeParams p = {w, h, AV_PIX_FMT_YUV420P, 0, codec, w, h, 0, fps, kbps, 0};
  return p;
}

struct SettingsCase {
  const char* name;
  int codec, width, height;
  double fps;
  int kbps;
  // tb_num/tb_den is the time base; the frame rate is checked as its inverse.
  int coded_w, coded_h, tb_num, tb_den, gop;
  int64_t bit_rate;
  int pix_fmt;
};

// The expected time base is 1001 over the rate times 1001, rounded: 25 gives 25025 and 29.97 gives
// 30000. The GOP is one second of whole pictures, so 29.97 gives 29. An odd width is lowered to
// even (641 to 640) and a negative height loses its sign.
TEST(VideoEncoderSettings, Table) {
  const SettingsCase cases[] = {
      {"h264 720p25 auto", 1, 1280, 720, 25, 0, 1280, 720, 1001, 25025, 25, 1005381, AV_PIX_FMT_YUV420P},
      {"h264 360p25 auto", 1, 640, 360, 25, 0, 640, 360, 1001, 25025, 25, 276480, AV_PIX_FMT_YUV420P},
      {"h264 odd width, negative height", 1, 641, -480, 25, 0, 640, 480, 1001, 25025, 25, 335127,
       AV_PIX_FMT_YUV420P},
      {"h264 29.97", 1, 640, 360, 29.97, 0, 640, 360, 1001, 30000, 29, 331444, AV_PIX_FMT_YUV420P},
      {"h264 given rate", 1, 640, 360, 30, 800, 640, 360, 1001, 30030, 30, 800000, AV_PIX_FMT_YUV420P},
      {"h265 720p30 auto", 4, 1280, 720, 30, 0, 1280, 720, 1001, 30030, 30, 1206457, AV_PIX_FMT_YUV420P},
      {"mpeg4 vga auto", 2, 640, 480, 25, 0, 640, 480, 1001, 25025, 25, 409600, AV_PIX_FMT_YUV420P},
      {"mjpeg qvga auto", 3, 320, 240, 10, 0, 320, 240, 1001, 10010, 10, 46080, AV_PIX_FMT_YUVJ420P},
  };
  for (const SettingsCase& c : cases) {
    CVideoEncoder enc;
    VideoEncodeParams p = params(c.codec, c.width, c.height, c.fps, c.kbps);
    ASSERT_TRUE(enc.init(&p)) << c.name;
    AVCodecContext* ctx = enc.getCodecContext();
    EXPECT_EQ(ctx->width, c.coded_w) << c.name;
    EXPECT_EQ(ctx->height, c.coded_h) << c.name;
    // Some codecs reduce the fraction (1001/25025 = 1/25) when they open.
    EXPECT_EQ(av_cmp_q(ctx->time_base, AVRational{c.tb_num, c.tb_den}), 0) << c.name;
    EXPECT_EQ(av_cmp_q(ctx->framerate, AVRational{c.tb_den, c.tb_num}), 0) << c.name;
    EXPECT_EQ(ctx->gop_size, c.gop) << c.name;
    // The automatic rate is computed from the corrected size, 640x480 and not 641x-480. A given
    // rate is simply scaled, 800 to 800000.
    if (c.kbps == 0) {
      EXPECT_EQ(CVideoEncoder::autoBitrate(c.codec, c.coded_w, c.coded_h, c.fps), c.bit_rate) << c.name;
    }
    // libx264 keeps whole kbit/s.
    EXPECT_NEAR(double(ctx->bit_rate), double(c.bit_rate), c.codec == VIDEO_CODEC_H264 ? 999 : 0) << c.name;
    EXPECT_EQ(ctx->pix_fmt, c.pix_fmt) << c.name;
    EXPECT_EQ(ctx->qmin, 3) << c.name;
    EXPECT_EQ(ctx->qmax, 31) << c.name;
    EXPECT_FLOAT_EQ(ctx->i_quant_factor, -0.8f) << c.name;
    // The corrected width must also reach the stored parameters, not just the codec context.
    EXPECT_EQ(enc.getParams().DstWidth, c.coded_w) << c.name;
  }
}

TEST(VideoEncoderSettings, CodecSpecificFields) {
  CVideoEncoder h264, mpeg4, mjpeg;
  VideoEncodeParams p = params(VIDEO_CODEC_H264, 320, 240, 25, 0);
  ASSERT_TRUE(h264.init(&p));
  EXPECT_EQ(h264.getCodecContext()->profile, FF_PROFILE_H264_MAIN);
  // This flag puts the parameter sets into extradata, which getFmtp can then describe. libx264
  // does not repeat them in the stream in that mode, yet delivered key pictures must have them, as
  // H264KeyPicturesCarryParameterSets checks.
  EXPECT_TRUE(h264.getCodecContext()->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
  EXPECT_GT(h264.getCodecContext()->extradata_size, 8);

  p = params(VIDEO_CODEC_MP4, 320, 240, 25, 0);
  ASSERT_TRUE(mpeg4.init(&p));
  EXPECT_EQ(mpeg4.getCodecContext()->codec_tag, unsigned(MKTAG('D', 'X', '5', '0')));
  EXPECT_FALSE(mpeg4.getCodecContext()->flags & AV_CODEC_FLAG_GLOBAL_HEADER);

  p = params(VIDEO_CODEC_JPEG, 320, 240, 25, 0);
  ASSERT_TRUE(mjpeg.init(&p));
  EXPECT_EQ(mjpeg.getCodecContext()->color_range, AVCOL_RANGE_JPEG);
}

TEST(VideoEncoderSettings, Failures) {
  LogCapture log(0);
  CVideoEncoder none;
  VideoEncodeParams p = params(0, 320, 240, 25, 0);
  EXPECT_FALSE(none.init(&p));
  EXPECT_TRUE(log.contains("avcodec_find_encoder failed, 0\r\n"));
  AVFrame* pic = make_picture(AV_PIX_FMT_YUV420P, 320, 240, 16);
  // After a failed init, encode has to refuse the picture instead of using a codec that was never
  // opened.
  EXPECT_FALSE(none.encode(pic));
  av_frame_free(&pic);

  CVideoEncoder slow;
  // Codec and size are valid here; only the rate of half a picture per second differs from the
  // accepted setup above.
  p = params(VIDEO_CODEC_H264, 320, 240, 0.5, 0);
  EXPECT_FALSE(slow.init(&p));
}

// Encodes n pictures of a moving pattern and returns the access units.
std::vector<Bytes> encode_pictures(int codec, int n, double fps) {
  Collected out;
  CVideoEncoder enc;
  enc.addCallback(collect, &out);
  VideoEncodeParams p = params(codec, 320, 240, fps, 0);
  EXPECT_TRUE(enc.init(&p));
  AVFrame* pic = make_picture(AV_PIX_FMT_YUV420P, 320, 240, 0);
  for (int i = 0; i < n; i++) {
    memset(pic->data[0], (i * 7) & 0xFF, size_t(pic->linesize[0]) * 240);
    // Draws a white diagonal, one pixel per row, that moves 3 pixels to the right with each
    // picture, so that successive pictures differ in more than brightness.
    for (int y = 0; y < 240; y++) pic->data[0][y * pic->linesize[0] + (i * 3 + y) % 320] = 255;
    EXPECT_TRUE(enc.encode(pic));
  }
  av_frame_free(&pic);
  // The copy is made before enc is destroyed, so packets delivered by its destructor are not in
  // the result.
  return out.packets;
}

TEST(VideoEncoderOutput, H264KeyPicturesCarryParameterSets) {
  std::vector<Bytes> aus = encode_pictures(VIDEO_CODEC_H264, 60, 25);
  ASSERT_EQ(aus.size(), 60u);
  for (size_t i = 0; i < aus.size(); i++) {
    const Bytes& au = aus[i];
    int has_params = 0;
    int type = h264_first_vcl_type(au.data(), int(au.size()), &has_params);
    // 25 pictures per second give a GOP of 25, so pictures 0, 25 and 50 are keys: type 5 (IDR),
    // where the others are type 1.
    bool key = i % 25 == 0;
    EXPECT_EQ(type, key ? 5 : 1) << i;
    EXPECT_EQ(has_params, key ? 1 : 0) << i;
    if (key) {
      EXPECT_EQ(h264_nal_type(au.data(), int(au.size())), 7) << i;  // SPS first
    }
    // The start code must be at offset 0, with no bytes in front of it.
    EXPECT_EQ(nal_find_start_code(au.data(), au.data() + au.size()), au.data()) << "Annex B " << i;
  }
  // Main profile without reordering.
  H264_SPS_INFO sps;
  const uint8_t* nal = nullptr;
  int pos = 0, len = 0;
  // Takes the first unit of the first picture, which the loop above has shown to be the SPS. nal
  // points into aus[0] and is not a copy.
  ASSERT_TRUE(nal_next_unit(aus[0].data(), int(aus[0].size()), &pos, &nal, &len));
  ASSERT_EQ(h264_parse_sps(&sps, nal, len), 0);
  // Asked for Main, x264's ultrafast tools fit Constrained Baseline, which
  // it then signals: both are what browsers decode.
  EXPECT_TRUE(sps.profile_idc == 66 || sps.profile_idc == 77) << sps.profile_idc;
  EXPECT_EQ(sps.width, 320);
  EXPECT_EQ(sps.height, 240);
  // Zero or a negative value passes; a positive one would mean pictures leave the decoder in
  // another order than they were sent.
  EXPECT_TRUE(sps.max_num_reorder_frames <= 0);
}

TEST(VideoEncoderOutput, H265IrapCarriesParameterSets) {
  std::vector<Bytes> aus = encode_pictures(VIDEO_CODEC_H265, 12, 10);
  ASSERT_EQ(aus.size(), 12u);
  for (size_t i = 0; i < aus.size(); i++) {
    int has_params = 0;
    int type = h265_first_vcl_type(aus[i].data(), int(aus[i].size()), &has_params);
    // At 10 pictures per second the keys are 0 and 10. H.265 types 16 to 23 are the random access
    // pictures.
    bool key = i % 10 == 0;
    EXPECT_EQ(type >= 16 && type <= 23, key) << i;
    EXPECT_EQ(has_params, key ? 1 : 0) << i;
    if (key) {
      EXPECT_EQ(h265_nal_type(aus[i].data(), int(aus[i].size())), 32) << i;  // VPS first
    }
  }
}

TEST(VideoEncoderOutput, OtherCodecsUnchanged) {
  std::vector<Bytes> jpegs = encode_pictures(VIDEO_CODEC_JPEG, 3, 25);
  ASSERT_EQ(jpegs.size(), 3u);
  // FF D8 is the JPEG start marker, so nothing was put in front of the image.
  EXPECT_EQ(jpegs[1][0], 0xFF);
  EXPECT_EQ(jpegs[1][1], 0xD8);
  std::vector<Bytes> mp4v = encode_pictures(VIDEO_CODEC_MP4, 30, 25);
  // One picture may still be inside the encoder when encode_pictures takes its copy.
  EXPECT_GE(mp4v.size(), 29u);
}

struct DecodedPicture {
  int width = 0, height = 0, count = 0;
  int top_luma = -1, bottom_luma = -1;
};

void on_picture(AVFrame* f, void* user) {
  DecodedPicture* d = static_cast<DecodedPicture*>(user);
  d->width = f->width;
  d->height = f->height;
  d->count++;
  // Samples the middle column two rows in from the top, and below two rows in from the bottom. For
  // 640x360 that is column 320 in rows 2 and 357, far from the edge between white and black.
  d->top_luma = f->data[0][f->linesize[0] * 2 + f->width / 2];
  d->bottom_luma = f->data[0][f->linesize[0] * (f->height - 3) + f->width / 2];
}

// Returns void because ASSERT_TRUE needs that. If init fails, out keeps its -1 and 0 defaults and
// the caller's checks report it.
void decode_all(const std::vector<Bytes>& aus, DecodedPicture* out) {
  CVideoDecoder dec;
  ASSERT_TRUE(dec.init(AV_CODEC_ID_H264, nullptr, 0));
  dec.setCallback(on_picture, out);
  for (const Bytes& au : aus) {
    // decode is given a writable pointer, which the const input cannot provide.
    Bytes copy = au;
    dec.decode(copy.data(), int(copy.size()), 0);
  }
  // Without the flush, pictures still held by the decoder would be missing from the count.
  dec.flush();
}

// A BGRA screen picture, white on top and black below, at another size;
// with flip set it arrives bottom-up and must come out the other way round.
TEST(VideoEncoderOutput, ConvertsScalesAndFlips) {
  for (int flip = 0; flip <= 1; flip++) {
    Collected out;
    CVideoEncoder enc;
    enc.addCallback(collect, &out);
    VideoEncodeParams p = {1280, 720, AV_PIX_FMT_BGRA, flip, VIDEO_CODEC_H264, 640, 360, 0, 25, 0, 0};
    ASSERT_TRUE(enc.init(&p));
    AVFrame* bgra = make_picture(AV_PIX_FMT_BGRA, 1280, 720, 0);
    // Sets the upper 360 of 720 rows to white, 5120 bytes each. The lower half keeps the 0 from
    // make_picture.
    for (int y = 0; y < 360; y++) memset(bgra->data[0] + size_t(y) * bgra->linesize[0], 255, 1280 * 4);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(enc.encode(bgra));
    // The same frame is encoded three times, so a flip that changed its stride or pixels would
    // carry over into the next call.
    EXPECT_EQ(bgra->linesize[0], 1280 * 4) << "the caller's picture is left as it was";
    av_frame_free(&bgra);
    DecodedPicture d;
    decode_all(out.packets, &d);
    EXPECT_EQ(d.count, 3);
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 360);
    // With flip the white half must end up at the bottom. Video-range luma is about 235 for white
    // and 16 for black, so 200 and 40 leave room for coding loss.
    int white = flip ? d.bottom_luma : d.top_luma;
    int black = flip ? d.top_luma : d.bottom_luma;
    EXPECT_GT(white, 200) << "flip " << flip;
    EXPECT_LT(black, 40) << "flip " << flip;
  }
}

TEST(VideoEncoderCallbacks, SamePairOnceAndRemoval) {
  Collected a, b;
  CVideoEncoder enc;
  enc.addCallback(collect, &a);
  // A callback is identified by function and user pointer together: this repeat adds nothing,
  // while the same function with &b is a second receiver.
  enc.addCallback(collect, &a);
  enc.addCallback(collect, &b);
  VideoEncodeParams p = params(VIDEO_CODEC_H264, 160, 120, 25, 0);
  ASSERT_TRUE(enc.init(&p));
  AVFrame* pic = make_picture(AV_PIX_FMT_YUV420P, 160, 120, 60);
  ASSERT_TRUE(enc.encode(pic));
  EXPECT_EQ(a.packets.size(), 1u);
  EXPECT_EQ(b.packets.size(), 1u);
  // One removal is enough although the pair was added twice. The second call must leave b
  // registered.
  enc.delCallback(collect, &a);
  enc.delCallback(collect, &a);  // nothing left to remove
  ASSERT_TRUE(enc.encode(pic));
  EXPECT_EQ(a.packets.size(), 1u);
  EXPECT_EQ(b.packets.size(), 2u);
  av_frame_free(&pic);
}

TEST(VideoEncoderCallbacks, DestructionDeliversEverything) {
  // Declared outside the inner block so that it outlives enc, whose destructor still writes to it.
  // The count is therefore checked only after the block.
  Collected out;
  {
    CVideoEncoder enc;
    enc.addCallback(collect, &out);
    VideoEncodeParams p = params(VIDEO_CODEC_H265, 160, 120, 25, 0);
    ASSERT_TRUE(enc.init(&p));
    AVFrame* pic = make_picture(AV_PIX_FMT_YUV420P, 160, 120, 60);
    for (int i = 0; i < 5; i++) ASSERT_TRUE(enc.encode(pic));
    av_frame_free(&pic);
  }
  EXPECT_EQ(out.packets.size(), 5u);
}

Bytes base64_bytes(const std::string& text) {
  uint8_t buf[512];
  int n = base64_decode(text.c_str(), int(text.size()), buf, sizeof(buf));
  // A failed or empty decode gives an empty result. The decoded data is limited to the 512 bytes
  // of buf.
  return Bytes(buf, buf + (n > 0 ? n : 0));
}

TEST(VideoEncoderFmtp, H264H265AndOthers) {
  CVideoEncoder h264;
  VideoEncodeParams p = params(VIDEO_CODEC_H264, 320, 240, 25, 0);
  ASSERT_TRUE(h264.init(&p));
  char* line = h264.getFmtp(96);
  ASSERT_NE(line, nullptr);
  std::string text(line);
  // The line belongs to the caller and is released with free, so it is copied into a string first.
  free(line);
  size_t sets = text.find("sprop-parameter-sets=");
  ASSERT_NE(sets, std::string::npos);
  // 21 is the length of "sprop-parameter-sets=". The SPS stands before the comma and the PPS after
  // it, both in base64.
  std::string list = text.substr(sets + 21);
  size_t comma = list.find(',');
  ASSERT_NE(comma, std::string::npos);
  Bytes sps = base64_bytes(list.substr(0, comma));
  Bytes pps = base64_bytes(list.substr(comma + 1));
  ASSERT_FALSE(sps.empty());
  // The low five bits of an H.264 NAL header are its type: 7 for SPS, 8 for PPS.
  EXPECT_EQ(sps[0] & 0x1F, 7);
  EXPECT_EQ(pps[0] & 0x1F, 8);
  char head[80];
  // profile-level-id is the three SPS bytes after the NAL header, in hex. They are read from the
  // decoded SPS because x264 may signal another profile than the one requested.
  snprintf(head, sizeof(head), "a=fmtp:96 packetization-mode=1;profile-level-id=%02X%02X%02X;", sps[1], sps[2],
           sps[3]);
  // Position 0 means the line starts with this text, including the payload number passed to
  // getFmtp.
  EXPECT_EQ(text.find(head), 0u) << text;

  CVideoEncoder h265;
  p = params(VIDEO_CODEC_H265, 320, 240, 25, 0);
  ASSERT_TRUE(h265.init(&p));
  line = h265.getFmtp(97);
  ASSERT_NE(line, nullptr);
  text = line;
  free(line);
  EXPECT_EQ(text.find("a=fmtp:97 profile-space=0;profile-id=1;tier-flag=0;level-id="), 0u) << text;
  EXPECT_NE(text.find(";sprop-vps="), std::string::npos);
  EXPECT_NE(text.find(";sprop-pps="), std::string::npos);

  CVideoEncoder mjpeg;
  p = params(VIDEO_CODEC_JPEG, 320, 240, 25, 0);
  ASSERT_TRUE(mjpeg.init(&p));
  // A codec without a format line and an encoder that was never opened both return null, so there
  // is nothing to free.
  EXPECT_EQ(mjpeg.getFmtp(26), nullptr);
  CVideoEncoder unopened;
  EXPECT_EQ(unopened.getFmtp(96), nullptr);
}

}  // namespace
