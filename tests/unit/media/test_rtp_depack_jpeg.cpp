// RTP/JPEG depacketizer: pictures rebuilt from GStreamer's rtpjpegpay
// packets (tables in the packet) and from hand-made Q=50 packets (tables
// made from Q) must decode to exactly the pixels of the encoder's own JPEG.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <string>
#include <vector>

#include "media/rtp_depack.h"
#include "media/rtp_depack_jpeg_hdr.h"
#include "tests/unit/media/test_rtp_depack_util.h"

using namespace depack_test;

namespace {

// One decoded picture. Each plane holds only visible bytes, row after row, so two pictures decoded
// with different strides can be compared with ==.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<Bytes> planes;
};

// Decodes one JPEG with FFmpeg, failing on any bitstream error.
bool decode_jpeg(const Bytes& jpg, Picture* pic) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // Has to be set before avcodec_open2. With AV_EF_EXPLODE the decoder reports a damaged scan as
  // an error instead of returning a picture with the damage concealed.
  ctx->err_recognition = AV_EF_EXPLODE;
  bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  Bytes copy = jpg;
  // FFmpeg may read past the end of its input, so the copy gets zeroed padding. pkt->size below
  // still gives the JPEG's own length, and the packet only borrows this memory.
  copy.resize(jpg.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  pkt->data = copy.data();
  pkt->size = int(jpg.size());
  ok = ok && avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0;
  if (ok) {
    pic->width = frame->width;
    pic->height = frame->height;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
    for (int p = 0; p < 3; p++) {
      // Plane 0 is luma at full size. Chroma sizes round up: 320x240 gives 160x120 for 4:2:0 and
      // 160x240 for 4:2:2.
      int w = p ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width;
      int h = p ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
      Bytes plane;
      // Rows are copied one by one because linesize can exceed the visible width, and the bytes
      // between are not picture data.
      for (int y = 0; y < h; y++)
        plane.insert(plane.end(), frame->data[p] + y * frame->linesize[p], frame->data[p] + y * frame->linesize[p] + w);
      pic->planes.push_back(plane);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return ok;
}

// Compares pixels rather than bytes, since two JPEG files may carry different headers and still
// hold the same picture. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_same_pixels(const Bytes& a, const Bytes& b) {
  Picture pa, pb;
  ASSERT_TRUE(decode_jpeg(a, &pa));
  ASSERT_TRUE(decode_jpeg(b, &pb));
  EXPECT_EQ(pa.width, pb.width);
  EXPECT_EQ(pa.height, pb.height);
  // Plain EXPECT_TRUE keeps a mismatch from printing whole planes.
  EXPECT_TRUE(pa.planes == pb.planes);
}

// Matches the %02d in the multifilesink location: 3 becomes "03".
std::string two(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

// The raw format fixes the chroma subsampling that jpegenc writes, and with it the RTP/JPEG type
// the packets carry.
struct GstJpegCase {
  const char* name;
  const char* format;
};

class GstJpeg : public ::testing::TestWithParam<GstJpegCase> {};

TEST_P(GstJpeg, PayloaderPicturesDecodeToTheEncodersPixels) {
  ScopedTempDir dir;
  const int kFrames = 6;
  // The tee sends the same coded pictures to numbered files and to the payloader, so file i is the
  // reference for delivery i. Each branch needs its queue, or one sink could block the other. The
  // small mtu splits pictures into many fragments.
  std::string p = "videotestsrc num-buffers=" + std::to_string(kFrames) + " pattern=smpte ! video/x-raw,format=" +
                  GetParam().format + ",width=320,height=240 ! jpegenc quality=85 ! tee name=t t. ! queue ! " +
                  "multifilesink location=" + dir.path() + "/f%02d.jpg t. ! queue ! rtpjpegpay mtu=600 ! " +
                  "rtpstreampay ! filesink location=" + dir.path() + "/rtp.bin";
  ASSERT_TRUE(run_gst(p)) << p;
  Depack d(RTP_DEPACK_JPEG);
  for (Bytes& pkt : read_rtp_stream(dir.path() + "/rtp.bin")) EXPECT_EQ(1, d.feed(pkt));
  ASSERT_EQ(size_t(kFrames), d.out.size());
  for (int i = 0; i < kFrames; i++) {
    const Bytes& got = d.out[size_t(i)].data;
    // The rebuilt file must start with SOI (FF D8) and end with EOI, whose last byte is D9.
    EXPECT_EQ(0xFF, got[0]);
    EXPECT_EQ(0xD8, got[1]);
    EXPECT_EQ(0xD9, got.back());
    expect_same_pixels(file_bytes(dir.path() + "/f" + two(i) + ".jpg"), got);
  }
}

// I420 has chroma halved in both directions, Y42B only horizontally, so the rebuilt headers must
// name different sampling factors.
INSTANTIATE_TEST_SUITE_P(Sampling, GstJpeg,
                         ::testing::Values(GstJpegCase{"yuv420", "I420"}, GstJpegCase{"yuv422", "Y42B"}),
                         [](const ::testing::TestParamInfo<GstJpegCase>& i) { return std::string(i.param.name); });

// Offset of the scan data (behind SOS) and of its end (FF D9).
void scan_bounds(const Bytes& jpg, size_t* from, size_t* to) {
  // Skips SOI, which has no length field.
  size_t pos = 2;
  *from = *to = 0;
  while (pos + 4 <= jpg.size() && jpg[pos] == 0xFF) {
    int marker = jpg[pos + 1];
    // The length counts its own two bytes but not the marker. A segment with one 8-bit table has
    // length 67 and takes 69 bytes, hence the step of 2 + len.
    size_t len = size_t(jpg[pos + 2] << 8 | jpg[pos + 3]);
    if (marker == 0xDA) {
      *from = pos + 2 + len;
      *to = jpg.size() - 2;
      return;
    }
    pos += 2 + len;
  }
}

// Returns the 64 values of table id in file order, or an empty vector when no segment starts with
// that id. Comparing the whole byte also demands 8-bit precision, whose upper four bits are 0.
Bytes table_of(const Bytes& jpg, int id) {
  for (size_t pos = 2; pos + 4 <= jpg.size() && jpg[pos] == 0xFF;) {
    size_t len = size_t(jpg[pos + 2] << 8 | jpg[pos + 3]);
    // Marker, length and id byte take 5 bytes, so the values lie at pos + 5 up to pos + 69.
    if (jpg[pos + 1] == 0xDB && jpg[pos + 4] == id) return Bytes(jpg.begin() + long(pos + 5), jpg.begin() + long(pos + 69));
    pos += 2 + len;
  }
  return {};
}

// RTP/JPEG packets of type 1 for the scan data, without tables.
std::vector<Bytes> packetize(const Bytes& scan, int q, int w, int h, uint16_t seq, uint32_t ts, size_t chunk) {
  std::vector<Bytes> out;
  for (size_t off = 0; off < scan.size(); off += chunk) {
    size_t n = std::min(chunk, scan.size() - off);
    // The main header holds a 24-bit fragment offset, and sizes in units of 8 pixels. With
    // 700-byte chunks the second packet has offset 0, 2, 0xBC, and 320x240 becomes 40 and 30.
    Bytes hdr = {0, uint8_t(off >> 16), uint8_t(off >> 8), uint8_t(off), 1, uint8_t(q), uint8_t(w / 8), uint8_t(h / 8)};
    hdr.insert(hdr.end(), scan.begin() + long(off), scan.begin() + long(off + n));
    // Sequence numbers count up from seq, and only the packet that reaches the end of the scan
    // gets the marker.
    out.push_back(rtp(uint16_t(seq + out.size()), ts, off + n == scan.size(), hdr, 26));
  }
  return out;
}

class JpegQ50 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The encoder's quality has to equal the Q the tests send, because the receiver derives its
    // tables from Q alone.
    std::string p = "videotestsrc num-buffers=1 pattern=ball ! video/x-raw,format=I420,width=320,height=240 ! "
                    "jpegenc quality=50 ! filesink location=" + dir_.path() + "/q50.jpg";
    ASSERT_TRUE(run_gst(p));
    jpg_ = file_bytes(dir_.path() + "/q50.jpg");
    size_t from, to;
    scan_bounds(jpg_, &from, &to);
    // scan_bounds leaves both offsets at 0 when it finds no SOS, which stops the test here.
    ASSERT_GT(to, from);
    scan_ = Bytes(jpg_.begin() + long(from), jpg_.begin() + long(to));
  }
  ScopedTempDir dir_;
  Bytes jpg_;
  Bytes scan_;
};

TEST_F(JpegQ50, TablesMadeFromQualityAreTheStandardScaledTables) {
  uint8_t tables[128];
  jpeg_make_qtables(50, tables);
  // Luma fills the first 64 bytes and chroma the rest, in the same order as in the file's table
  // segments.
  EXPECT_EQ(table_of(jpg_, 0), Bytes(tables, tables + 64));
  EXPECT_EQ(table_of(jpg_, 1), Bytes(tables + 64, tables + 128));
}

TEST_F(JpegQ50, FrameWithoutTablesDecodesToTheEncodersPixels) {
  Depack d(RTP_DEPACK_JPEG);
  for (Bytes& pkt : packetize(scan_, 50, 320, 240, 1, 3000, 700)) EXPECT_EQ(1, d.feed(pkt));
  ASSERT_EQ(1u, d.out.size());
  const Bytes& got = d.out[0].data;
  EXPECT_EQ(0xD9, got.back());
  // SOF0 samples the first component 2x2 for type 1.
  for (size_t i = 0; i + 12 < got.size(); i++) {
    if (got[i] == 0xFF && got[i + 1] == 0xC0) {
      // From the FF of SOF0: marker 2, length 2, precision 1, height 2, width 2, component count 1
      // and component id 1 put the sampling byte at offset 11.
      EXPECT_EQ(0x22, got[i + 11]);
      break;
    }
  }
  expect_same_pixels(jpg_, got);
}

TEST_F(JpegQ50, MissingFragmentDropsThePictureOnly) {
  Depack d(RTP_DEPACK_JPEG);
  auto first = packetize(scan_, 50, 320, 240, 1, 3000, 700);
  // Needs a fragment before the lost one and at least one after it.
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(1, d.feed(first[0]));
  // Everything behind the gap is refused, including the packet with the marker.
  for (size_t i = 2; i < first.size(); i++) EXPECT_EQ(0, d.feed(first[i])) << i;
  // Numbering goes on directly after the first picture, so the skipped fragment is the only gap.
  auto second = packetize(scan_, 50, 320, 240, uint16_t(1 + first.size()), 6000, 700);
  for (Bytes& pkt : second) EXPECT_EQ(1, d.feed(pkt));
  ASSERT_EQ(1u, d.out.size());
  EXPECT_EQ(6000u, d.out[0].ts);
  expect_same_pixels(jpg_, d.out[0].data);
}

TEST_F(JpegQ50, PictureWithoutItsMarkerPacketIsNotDelivered) {
  Depack d(RTP_DEPACK_JPEG);
  auto first = packetize(scan_, 50, 320, 240, 1, 3000, 700);
  // Leaves out the last fragment, the one with the marker. The second picture must not complete
  // the first or inherit its data.
  for (size_t i = 0; i + 1 < first.size(); i++) d.feed(first[i]);
  auto second = packetize(scan_, 50, 320, 240, uint16_t(1 + first.size()), 6000, 700);
  for (Bytes& pkt : second) d.feed(pkt);
  ASSERT_EQ(1u, d.out.size());
  EXPECT_EQ(6000u, d.out[0].ts);
}

// Each bad packet has its own timestamp and the marker set, so it stands for a complete picture.
// The good packet at the end shows that the refusals leave the context usable.
TEST(RtpDepackJpeg, MalformedHeadersAreRefused) {
  Depack d(RTP_DEPACK_JPEG);
  EXPECT_EQ(0, d.feed(rtp(1, 10, true, {0, 0, 0, 0, 1, 50, 40}, 26)));                 // short main header
  EXPECT_EQ(0, d.feed(rtp(2, 20, true, {0, 0, 0, 0, 65, 50, 40, 30, 0, 1}, 26)));      // short restart header
  EXPECT_EQ(0, d.feed(rtp(3, 30, true, {0, 0, 0, 0, 1, 255, 40, 30, 0, 0, 0, 64}, 26)));  // tables past the end
  EXPECT_EQ(0, d.feed(rtp(4, 40, true, {0, 0, 0, 0, 1, 200, 40, 30, 0, 0, 0, 0, 1}, 26)));  // no cached tables
  EXPECT_EQ(0, d.feed(rtp(5, 50, true, {0, 0, 0, 0, 7, 50, 40, 30, 1}, 26)));           // unknown type
  EXPECT_EQ(0, d.feed(rtp(6, 60, true, {0, 0, 0, 8, 1, 50, 40, 30, 1}, 26)));           // continuation alone
  // Type 65 is type 1 with a restart header: interval 0, 4, then two count bytes, then the scan
  // data 1, 2.
  EXPECT_EQ(1, d.feed(rtp(7, 70, true, {0, 0, 0, 0, 65, 50, 40, 30, 0, 4, 0xFF, 0xFF, 1, 2}, 26)));
  ASSERT_EQ(1u, d.out.size());
  const Bytes& got = d.out[0].data;
  bool dri = false;
  for (size_t i = 0; i + 5 < got.size(); i++)
    if (got[i] == 0xFF && got[i + 1] == 0xDD && got[i + 4] == 0 && got[i + 5] == 4) dri = true;
  // The interval must reappear in a DRI segment, FF DD 00 04 00 04.
  EXPECT_TRUE(dri);
}

// The size bytes count 8-pixel units, so they reach at most 255 * 8 = 2040. A width of 2560 does
// not fit; the packet sends 0 and the context supplies the size.
TEST(RtpDepackJpeg, ZeroSizeTakesTheSdpDimensions) {
  Depack d(RTP_DEPACK_JPEG);
  d.ctx.jpeg.width = 2560;
  d.ctx.jpeg.height = 1440;
  EXPECT_EQ(1, d.feed(rtp(1, 10, true, {0, 0, 0, 0, 1, 50, 0, 0, 1, 2, 3}, 26)));
  ASSERT_EQ(1u, d.out.size());
  const Bytes& got = d.out[0].data;
  for (size_t i = 0; i + 8 < got.size(); i++) {
    if (got[i] == 0xFF && got[i + 1] == 0xC0) {
      // SOF0 stores height before width, both big-endian: 1440 is 05 A0 and 2560 is 0A 00.
      EXPECT_EQ(1440, got[i + 5] << 8 | got[i + 6]);
      EXPECT_EQ(2560, got[i + 7] << 8 | got[i + 8]);
      return;
    }
  }
  FAIL() << "no SOF0";
}

}  // namespace
