// Camera capture paths against a scripted camera that serves ffmpeg-made
// pictures: MJPEG passed through, MJPEG decoded and encoded to H.264, YUYV
// and NV12 encoded to H.264, checked by decoding the output with FFmpeg; a
// camera unplugged while streaming.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/media_types.h"
#include "media/wvideo_capture.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/cam_fixture.h"

namespace {

// Drives the capture object from opening to release while picture files on disk stand in for the
// camera's output. The files are made once for the suite, and a CamScript ties them to the formats
// a camera offers. Tests then go through getInstance, initCapture, addCallback and startCapture,
// let a CamCollector gather packets, and end with delCallback and freeInstance. What was gathered
// is compared with the same files, byte for byte when passed through, by luma when encoded.
constexpr int kPictures = 8;

class VideoCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = cam_make_dir();
    ASSERT_TRUE(cam_make_jpegs(dir_ + "/jpeg720", 1280, 720, kPictures));
    // The three raw files hold the same pictures in different layouts, so the yuv420p one can
    // serve as the luma reference for all of them.
    ASSERT_TRUE(cam_make_raw(dir_ + "/vga.yuyv", "yuyv422", 640, 480, kPictures));
    ASSERT_TRUE(cam_make_raw(dir_ + "/vga.nv12", "nv12", 640, 480, kPictures));
    ASSERT_TRUE(cam_make_raw(dir_ + "/vga.yuv420p", "yuv420p", 640, 480, kPictures));
  }
  static void TearDownTestSuite() { cam_remove_dir(dir_); }

  // The webcam of the tests: MJPEG 1280x720 and YUYV 640x480, 320x240.
  static std::string webcam(const std::string& extra = "") {
    // The first rate on a format line is the current one. YUYV 320x240 has no frames line, so
    // tests at that size check sizes and delivery, not picture content. The extra lines come last.
    return "device Test Webcam\n"
           "format MJPG 1280x720 30 15\n"
           "format YUYV 640x480 30\n"
           "format YUYV 320x240 15\n"
           "frames MJPG 1280x720 jpeg720\n"
           "frames YUYV 640x480 vga.yuyv\n" +
           extra;
  }

  // The pictures the camera serves, decoded.
  static std::vector<CamPicture> source_jpegs() {
    CamDecoder dec(AV_CODEC_ID_MJPEG);
    // The files are numbered from 001, so index i of the result is file i + 1.
    for (int i = 1; i <= kPictures; i++) {
      char name[64];
      snprintf(name, sizeof(name), "/jpeg720/%03d.jpg", i);
      dec.decode(file_bytes(dir_ + name));
    }
    return dec.pictures;
  }

  static std::vector<CamPicture> decode_h264(const std::vector<CamBytes>& packets) {
    CamDecoder dec(AV_CODEC_ID_H264);
    EXPECT_TRUE(dec.ok());
    for (const CamBytes& p : packets) dec.decode(p);
    // An H.264 decoder may hold pictures back until it is told that the input has ended; without
    // the flush the last ones could be lacking.
    dec.flush();
    return dec.pictures;
  }

  // Opens camera 0 for codec/size, streams until n pictures came, frees it.
  static std::vector<CamBytes> stream(int codec, int w, int h, size_t n, CWVideoCapture** seen = nullptr) {
    CWVideoCapture* cap = CWVideoCapture::getInstance(0);
    // The ASSERT macros need a function that returns void, so a null object is recorded here and
    // left by the plain return below.
    EXPECT_NE(nullptr, cap);
    if (!cap) return {};
    CamCollector col;
    std::vector<CamBytes> out;
    if (cap->initCapture(codec, w, h, 30, 0)) {
      if (seen) *seen = cap;
      // Registered before the start so that the first packet collected belongs to the first
      // picture; the tests compare by index.
      cap->addCallback(CamCollector::callback, &col);
      EXPECT_EQ(1, cap->startCapture());
      EXPECT_TRUE(col.wait_for(n));
      // The capture object holds the address of a local, so it must be taken off before this
      // function returns.
      cap->delCallback(CamCollector::callback, &col);
      out = col.take();
      EXPECT_EQ(0, col.bad_extra);
    } else {
      // Records the failure but does not return, so the reference is still given back below. The
      // caller gets an empty vector, which its size check catches.
      ADD_FAILURE() << "initCapture failed";
    }
    cap->freeInstance(0);
    return out;
  }

  static std::string dir_;
};

std::string VideoCaptureTest::dir_;

TEST_F(VideoCaptureTest, MjpegWantedPassesPicturesThroughUnchanged) {
  CamScript cam(dir_, webcam());
  CWVideoCapture* cap = CWVideoCapture::getInstance(0);
  ASSERT_NE(nullptr, cap);
  ASSERT_EQ(1, cap->initCapture(VIDEO_CODEC_JPEG, 1280, 720, 30, 0));
  // 15 is the code v4l2_format_code gives for MJPG; YUYV has 1.
  EXPECT_EQ(15, cap->getFormatCode());
  EXPECT_FALSE(cap->isDecoding());
  EXPECT_FALSE(cap->isEncoding());
  EXPECT_EQ(1280, cap->getWidth());
  EXPECT_EQ(720, cap->getHeight());
  CamCollector col;
  cap->addCallback(CamCollector::callback, &col);
  ASSERT_EQ(1, cap->startCapture());
  // Two pictures more than there are files, to see the camera start over: i = 8 must be 001.jpg
  // again and i = 9 must be 002.jpg. The ASSERT also guards the indexing below.
  ASSERT_TRUE(col.wait_for(kPictures + 2));
  cap->delCallback(CamCollector::callback, &col);
  cap->freeInstance(0);

  std::vector<CamBytes> got = col.take();
  for (size_t i = 0; i < kPictures + 2; i++) {
    char name[64];
    snprintf(name, sizeof(name), "/jpeg720/%03d.jpg", (int)(i % kPictures) + 1);
    EXPECT_TRUE(got[i] == file_bytes(dir_ + name)) << "picture " << i;
  }
}

TEST_F(VideoCaptureTest, MjpegOnlyCameraIsDecodedAndEncodedToH264) {
  CamScript cam(dir_, "device Mjpeg Only\nformat MJPG 1280x720 30\nframes MJPG 1280x720 jpeg720\n");
  CWVideoCapture* cap = nullptr;
  std::vector<CamBytes> out = stream(VIDEO_CODEC_H264, 1280, 720, kPictures, &cap);
  ASSERT_GE(out.size(), (size_t)kPictures);
  std::vector<CamPicture> pics = decode_h264(out);
  ASSERT_GE(pics.size(), (size_t)kPictures);
  std::vector<CamPicture> src = source_jpegs();
  ASSERT_EQ((size_t)kPictures, src.size());
  for (int i = 0; i < kPictures; i++) {
    EXPECT_EQ(1280, pics[i].width);
    EXPECT_EQ(720, pics[i].height);
    // JPEG luma normally spans 0 to 255, video luma 16 to 235, so the source is brought to the
    // limited range first. The limit of 3.0 leaves room for the encoder's loss.
    EXPECT_LT(cam_luma_diff(pics[i], cam_limited_range(src[i])), 3.0) << "picture " << i;
  }
  // A neighbouring source picture differs more: the order is kept.
  EXPECT_GT(cam_luma_diff(pics[1], cam_limited_range(src[3])), cam_luma_diff(pics[1], cam_limited_range(src[1])));
}

TEST_F(VideoCaptureTest, MjpegDecodedAndScaledToAskedSize) {
  CamScript cam(dir_, "device Mjpeg Only\nformat MJPG 1280x720 30\nframes MJPG 1280x720 jpeg720\n");
  // The camera offers 1280x720 alone, so half that size in the output can come only from scaling.
  std::vector<CamPicture> pics = decode_h264(stream(VIDEO_CODEC_H264, 640, 360, 4));
  ASSERT_GE(pics.size(), 4u);
  EXPECT_EQ(640, pics[0].width);
  EXPECT_EQ(360, pics[0].height);
}

// Raw pictures of the camera and their FFmpeg twin; the H.264 output must
// reproduce the source's luma.
struct RawCase {
  const char* fourcc;
  // Relative to the suite's directory, without a leading slash.
  const char* file;
  const char* ffmpeg_fmt;
};

TEST_F(VideoCaptureTest, RawPicturesAreEncodedToH264) {
  const RawCase cases[] = {
      {"YUYV", "vga.yuyv", "yuyv422"},
      {"NV12", "vga.nv12", "nv12"},
      {"YU12", "vga.yuv420p", "yuv420p"},
  };
  // The luma planes of the same pictures as FFmpeg makes them.
  const size_t kLuma = 640 * 480, kFrame = kLuma * 3 / 2;
  CamBytes planar = file_bytes(dir_ + "/vga.yuv420p");
  ASSERT_EQ(kFrame * kPictures, planar.size());
  for (const RawCase& c : cases) {
    // The larger MJPG type is offered as a lure without frames: the raw type at the asked size has
    // to win.
    CamScript cam(dir_, std::string("device Raw\nformat ") + c.fourcc + " 640x480 30\nformat MJPG 1280x720 30\n" +
                            "frames " + c.fourcc + " 640x480 " + c.file + "\n");
    CWVideoCapture* cap = nullptr;
    std::vector<CamPicture> pics = decode_h264(stream(VIDEO_CODEC_H264, 640, 480, 4, &cap));
    ASSERT_GE(pics.size(), 4u) << c.fourcc;
    for (int i = 0; i < 4; i++) {
      CamPicture src;
      src.width = 640;
      src.height = 480;
      // Luma comes first in each picture, so picture 2 takes bytes 921600 up to, not including,
      // 1228800.
      src.luma.assign(planar.begin() + (long)(i * kFrame), planar.begin() + (long)(i * kFrame + kLuma));
      EXPECT_LT(cam_luma_diff(pics[i], src), 3.0) << c.fourcc << " picture " << i;
    }
  }
}

TEST_F(VideoCaptureTest, RawCameraChosenForH264WithoutDecoding) {
  CamScript cam(dir_, webcam());
  CWVideoCapture* cap = CWVideoCapture::getInstance(0);
  ASSERT_NE(nullptr, cap);
  ASSERT_EQ(1, cap->initCapture(VIDEO_CODEC_H264, 640, 480, 30, 0));
  EXPECT_EQ(1, cap->getFormatCode());
  EXPECT_FALSE(cap->isDecoding());
  EXPECT_TRUE(cap->isEncoding());
  // Asked before startCapture: the parameters must be there once initCapture has set up the
  // encoder. The string belongs to the caller, hence the free.
  char* fmtp = cap->getFmtp(96);
  ASSERT_NE(nullptr, fmtp);
  EXPECT_NE(nullptr, strstr(fmtp, "packetization-mode=1")) << fmtp;
  free(fmtp);
  cap->freeInstance(0);
}

TEST_F(VideoCaptureTest, UnpluggedCameraIsReportedAndStopsDelivering) {
  LogCapture log;
  CamScript cam(dir_, webcam("unplug_after 5\n"));
  CWVideoCapture* cap = CWVideoCapture::getInstance(0);
  ASSERT_NE(nullptr, cap);
  ASSERT_EQ(1, cap->initCapture(VIDEO_CODEC_JPEG, 1280, 720, 30, 0));
  CamCollector col;
  cap->addCallback(CamCollector::callback, &col);
  ASSERT_EQ(1, cap->startCapture());
  // Waits at most 200 times 10 ms, two seconds, and ends as soon as the loss is seen.
  for (int i = 0; i < 200 && !cap->isDeviceLost(); i++) usleep(10000);
  EXPECT_TRUE(cap->isDeviceLost());
  EXPECT_EQ(5u, col.size());
  // About three picture times at 30 per second, long enough for a late sixth picture to show up.
  usleep(100000);
  EXPECT_EQ(5u, col.size());
  EXPECT_TRUE(log.contains("CWVideoCapture::capture, camera 0 disappeared (ENODEV), capture stopped"));

  // The object is of no more use; a new one would not find the camera.
  EXPECT_EQ(0, cap->initCapture(VIDEO_CODEC_JPEG, 1280, 720, 30, 0));
  EXPECT_EQ(0, cap->startCapture());
  // The script is still in place here; its camera counts as gone because it was unplugged.
  EXPECT_EQ(0, CWVideoCapture::getDeviceNums());
  cap->delCallback(CamCollector::callback, &col);
  cap->freeInstance(0);
}

TEST_F(VideoCaptureTest, TwoSessionsShareOneCamera) {
  CamScript cam(dir_, webcam());
  CWVideoCapture* a = CWVideoCapture::getInstance(0);
  CWVideoCapture* b = CWVideoCapture::getInstance(0);
  ASSERT_EQ(a, b);
  EXPECT_EQ(2, a->getRefCount());
  ASSERT_EQ(1, a->initCapture(VIDEO_CODEC_H264, 320, 240, 15, 0));
  ASSERT_EQ(1, b->initCapture(VIDEO_CODEC_H264, 0, 0, 25, 0));  // already set up: the first choice stays
  EXPECT_EQ(320, b->getWidth());
  CamCollector ca, cb;
  a->addCallback(CamCollector::callback, &ca);
  ASSERT_EQ(1, a->startCapture());
  b->addCallback(CamCollector::callback, &cb);
  ASSERT_EQ(1, b->startCapture());
  ASSERT_TRUE(cb.wait_for(2));
  // Only the first session's callback and reference go; the three further pictures awaited below
  // show that the camera keeps running for the second.
  a->delCallback(CamCollector::callback, &ca);
  a->freeInstance(0);
  EXPECT_EQ(1, b->getRefCount());
  size_t before = cb.size();
  EXPECT_TRUE(cb.wait_for(before + 3));
  b->delCallback(CamCollector::callback, &cb);
  b->freeInstance(0);
  // A fresh object is made afterwards.
  CWVideoCapture* c = CWVideoCapture::getInstance(0);
  // The count is checked rather than the address, since a new object may land where the old one
  // was.
  EXPECT_EQ(1, c->getRefCount());
  c->freeInstance(0);
}

}  // namespace
