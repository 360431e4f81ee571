// Camera enumeration, naming and listing, the media type search, the frame
// rate clamp and the shared instance table, against scripted cameras and
// against this machine (which has none).
#include <gtest/gtest.h>
#include <glob.h>
#include <linux/videodev2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "media/media_types.h"
#include "media/v4l2_formats.h"
#include "media/wvideo_capture.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/cam_fixture.h"

namespace {

// Asks the capture class what it makes of a set of cameras, without ever starting a stream:
// initCapture alone settles type, size and rate, and the getters read the result back. Scripts are
// put in place by a CamScript or through the environment variable, and the table tests set up a
// new script and instance for each row so that no earlier choice carries over. The helper here
// turns what listDevice writes to a FILE into a string that can be compared whole.
std::string listing() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  CWVideoCapture::listDevice(f);
  // The buffer and its size are sure to be up to date only after a flush or close, so the string
  // is built afterwards. The buffer is malloc memory and is freed by hand.
  fclose(f);
  std::string out(text, size);
  free(text);
  return out;
}

class CameraDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = cam_make_dir(); }
  void TearDown() override { cam_remove_dir(dir_); }
  std::string dir_;
};

TEST_F(CameraDeviceTest, ThisMachineHasNoCamera) {
  glob_t g;
  // glob returns 0 only when something matched, so a machine with real nodes skips the test
  // instead of failing it.
  bool nodes = glob("/dev/video*", 0, nullptr, &g) == 0;
  globfree(&g);
  if (nodes) GTEST_SKIP() << "this machine has video nodes";
  unsetenv(V4L2_TEST_ENV);
  // Both ways of putting a scripted camera in place are cleared, so the calls below reach the real
  // system.
  v4l2_set_system(nullptr);
  EXPECT_EQ(0, CWVideoCapture::getDeviceNums());
  EXPECT_EQ("\r\nAvailable video capture device : \r\n\r\n", listing());
  EXPECT_EQ(0, CWVideoCapture::getDeviceIndex("Integrated Camera"));
  CWVideoCapture* cap = CWVideoCapture::getInstance(0);
  ASSERT_NE(nullptr, cap);
  // An instance can be had without a camera; it is initCapture that fails, and the size then reads
  // 640x480.
  EXPECT_EQ(0, cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25, 0));
  EXPECT_EQ(640, cap->getWidth());
  EXPECT_EQ(480, cap->getHeight());
  cap->freeInstance(0);
}

TEST_F(CameraDeviceTest, NodesThatDoNotCaptureVideoAreSkipped) {
  // Indexes count capturing cameras, not nodes: the second node becomes index 0 and the fourth
  // index 1.
  CamScript cam(dir_,
                "device Webcam Metadata\ncaps metadata\n"
                "device Front Camera\nformat YUYV 640x480 30\n"
                "device Loopback Out\ncaps output\n"
                "device Rear Camera\nformat YUYV 320x240 15\n");
  EXPECT_EQ(2, CWVideoCapture::getDeviceNums());
  EXPECT_EQ(
      "\r\nAvailable video capture device : \r\n\r\n"
      "index : 0, name : Front Camera\r\n"
      "index : 1, name : Rear Camera\r\n",
      listing());
  EXPECT_EQ(1, CWVideoCapture::getDeviceIndex("rear CAMERA"));
  EXPECT_EQ(0, CWVideoCapture::getDeviceIndex("Front Camera"));
  // An unknown name gives 0, the same as the first camera. "Rear" would give 1 if a prefix were
  // enough, so the whole name must match, apart from case.
  EXPECT_EQ(0, CWVideoCapture::getDeviceIndex("Webcam Metadata"));
  EXPECT_EQ(0, CWVideoCapture::getDeviceIndex("Rear"));

  CWVideoCapture* cap = CWVideoCapture::getInstance(1);
  ASSERT_EQ(1, cap->initCapture(VIDEO_CODEC_H264, 0, 0, 15, 0));
  EXPECT_EQ(320, cap->getWidth());
  cap->freeInstance(1);
  // One past the last camera is still a valid slot in the table, so the object exists and only its
  // initCapture fails.
  cap = CWVideoCapture::getInstance(2);
  EXPECT_EQ(0, cap->initCapture(VIDEO_CODEC_H264, 0, 0, 15, 0));
  cap->freeInstance(2);
}

TEST_F(CameraDeviceTest, AtMostEightCamerasAreCounted) {
  std::string text;
  for (int i = 0; i < 10; i++) text += "device Cam " + std::to_string(i) + "\nformat YUYV 320x240 15\n";
  CamScript cam(dir_, text);
  EXPECT_EQ(8, CWVideoCapture::getDeviceNums());
  EXPECT_EQ(7, CWVideoCapture::getDeviceIndex("cam 7"));
  // The script does have this camera, but it lies beyond the eight counted and is treated like an
  // unknown name. Slots run from 0 to 7; outside them getInstance gives null.
  EXPECT_EQ(0, CWVideoCapture::getDeviceIndex("cam 8"));
  EXPECT_EQ(nullptr, CWVideoCapture::getInstance(8));
  EXPECT_EQ(nullptr, CWVideoCapture::getInstance(-1));
}

TEST_F(CameraDeviceTest, EnvironmentNamesTheScriptedCamera) {
  std::string path = dir_ + "/env.txt";
  write_file(path, "device Env Camera\nformat YUYV 320x240 15\n");
  v4l2_set_system(nullptr);
  setenv(V4L2_TEST_ENV, path.c_str(), 1);
  EXPECT_EQ(1, CWVideoCapture::getDeviceNums());
  EXPECT_EQ("\r\nAvailable video capture device : \r\n\r\nindex : 0, name : Env Camera\r\n", listing());
  // Unsetting the variable is enough to get the real system back; no v4l2_set_system call is
  // needed.
  unsetenv(V4L2_TEST_ENV);
  EXPECT_EQ(v4l2_real_system(), v4l2_system());
}

// The media type search: which type a request ends with.
struct TypeCase {
  const char* name;
  int codec, width, height;
  // What the camera was set to, which may differ from the request: 800x600 in MJPEG ends with
  // 1280x720.
  int format_code, cam_w, cam_h;
  bool decode, encode;
};

TEST_F(CameraDeviceTest, MediaTypeSearch) {
  const char* webcam =
      "device Webcam\n"
      "format MJPG 1280x720 30\n"
      "format MJPG 640x360 30\n"
      "format YUYV 640x480 30\n"
      "format YUYV 320x240 15\n";
  // An exact size wins if the wanted kind has it, otherwise the largest of that kind. For H.264
  // raw comes before MJPEG even when only MJPEG has the size: 1280x720 ends with YUYV 640x480 and
  // needs no decoding.
  const TypeCase cases[] = {
      {"mjpeg wanted, exact", VIDEO_CODEC_JPEG, 1280, 720, 15, 1280, 720, false, false},
      {"mjpeg wanted, smaller mjpeg exact", VIDEO_CODEC_JPEG, 640, 360, 15, 640, 360, false, false},
      {"mjpeg wanted, size lacking: largest mjpeg", VIDEO_CODEC_JPEG, 800, 600, 15, 1280, 720, false, false},
      {"h264 at a raw size", VIDEO_CODEC_H264, 320, 240, 1, 320, 240, false, true},
      {"h264 0x0: largest raw, not mjpeg", VIDEO_CODEC_H264, 0, 0, 1, 640, 480, false, true},
      {"h264 at a size only mjpeg has: largest raw", VIDEO_CODEC_H264, 1280, 720, 1, 640, 480, false, true},
      {"h264 size lacking: largest raw", VIDEO_CODEC_H264, 1024, 576, 1, 640, 480, false, true},
      {"mjpeg wanted at a raw size: largest mjpeg", VIDEO_CODEC_JPEG, 320, 240, 15, 1280, 720, false, false},
  };
  for (const TypeCase& c : cases) {
    CamScript cam(dir_, webcam);
    CWVideoCapture* cap = CWVideoCapture::getInstance(0);
    ASSERT_EQ(1, cap->initCapture(c.codec, c.width, c.height, 30, 0)) << c.name;
    EXPECT_EQ(c.format_code, cap->getFormatCode()) << c.name;
    EXPECT_EQ(c.cam_w, cap->getWidth()) << c.name;
    EXPECT_EQ(c.cam_h, cap->getHeight()) << c.name;
    EXPECT_EQ(c.decode, cap->isDecoding()) << c.name;
    EXPECT_EQ(c.encode, cap->isEncoding()) << c.name;
    cap->freeInstance(0);
  }
}

TEST_F(CameraDeviceTest, OnlyMjpegForH264IsDecoded) {
  // The smaller type is listed first, so a width of 1280 shows that size decides and not the
  // order.
  CamScript cam(dir_, "device M\nformat MJPG 640x360 30\nformat MJPG 1280x720 30\n");
  CWVideoCapture* cap = CWVideoCapture::getInstance(0);
  ASSERT_EQ(1, cap->initCapture(VIDEO_CODEC_H264, 0, 0, 30, 0));
  EXPECT_EQ(1280, cap->getWidth());
  EXPECT_TRUE(cap->isDecoding());
  EXPECT_TRUE(cap->isEncoding());
  cap->freeInstance(0);
}

TEST_F(CameraDeviceTest, CameraWithoutUsableFormatFails) {
  CamScript cam(dir_, "device Odd\nformat GREY 640x480 30\n");
  CWVideoCapture* cap = CWVideoCapture::getInstance(0);
  EXPECT_EQ(0, cap->initCapture(VIDEO_CODEC_H264, 0, 0, 30, 0));
  cap->freeInstance(0);
}

// Frame rate clamp: the rates a type offers, the one it starts with, the
// request, and what is set.
struct RateCase {
  const char* name;
  const char* rates;  // first = current
  double request;
  // How often the camera was asked to change its rate; 0 means it was left as it was.
  int s_parm_calls;
  uint32_t num, den;  // time per frame asked for
  // The rate after the camera's answer, which need not be the one asked for.
  double actual;
};

TEST_F(CameraDeviceTest, FrameRateClamp) {
  // The request is clamped to the lowest and highest rate offered, then sent as 1001 / (rate *
  // 1001) seconds, rounded: 60 becomes 30 and 30030, while 29.97 gives 29999.97 and so 30000. A
  // request of 20 lies inside 5 to 30 and goes out as 20020; the camera settles on 15, the nearest
  // it has.
  const RateCase cases[] = {
      {"above the range: the maximum", "15 5 30", 60, 1, 1001, 30030, 30},
      {"already at the clamped rate: untouched", "30 5 15", 60, 0, 0, 0, 30},
      {"below the range: the minimum", "15 5 30", 2, 1, 1001, 5005, 5},
      {"inside the range, not offered: nearest", "30 15 5", 20, 1, 1001, 20020, 15},
      {"fractional request", "30 15", 29.97, 1, 1001, 30000, 30},
      {"equal to the current rate", "15 30", 15, 0, 0, 0, 15},
      {"zero: left alone", "15 30", 0, 0, 0, 0, 15},
  };
  for (const RateCase& c : cases) {
    CamScript cam(dir_, std::string("device R\nformat YUYV 320x240 ") + c.rates + "\n");
    CWVideoCapture* cap = CWVideoCapture::getInstance(0);
    ASSERT_EQ(1, cap->initCapture(VIDEO_CODEC_H264, 320, 240, c.request, 0)) << c.name;
    V4L2_SCRIPT_STATS st = cam.stats();
    EXPECT_EQ(c.s_parm_calls, st.s_parm_calls) << c.name;
    // Without a call there is no last request to compare.
    if (c.s_parm_calls) {
      EXPECT_EQ(c.num, st.last_s_parm_num) << c.name;
      EXPECT_EQ(c.den, st.last_s_parm_den) << c.name;
    }
    EXPECT_DOUBLE_EQ(c.actual, cap->getFramerate()) << c.name;
    cap->freeInstance(0);
  }
}

TEST(CameraFormats, TableAndPixelFormats) {
  // Neither valid answer, so the 0 expected below proves that the function wrote it.
  int swap = -1;
  EXPECT_EQ(15, v4l2_format_code(v4l2_fourcc('M', 'J', 'P', 'G'), &swap));
  EXPECT_EQ(1, v4l2_format_code(v4l2_fourcc('Y', 'U', 'Y', 'V'), &swap));
  EXPECT_EQ(0, swap);
  // YV12 stores the V plane before the U plane, which the swap flag reports.
  EXPECT_EQ(2, v4l2_format_code(v4l2_fourcc('Y', 'V', '1', '2'), &swap));
  EXPECT_EQ(1, swap);
  // The swap argument may be null. An unknown format gives code 0.
  EXPECT_EQ(5, v4l2_format_code(v4l2_fourcc('N', 'V', '1', '2'), nullptr));
  EXPECT_EQ(0, v4l2_format_code(v4l2_fourcc('Y', '1', '6', ' '), nullptr));
  // Mapping a code to a codec needs no camera and no initCapture, so any valid slot will do.
  CWVideoCapture* cap = CWVideoCapture::getInstance(7);
  EXPECT_EQ(VIDEO_CODEC_JPEG, cap->getSourceCodec(15));
  EXPECT_EQ(VIDEO_CODEC_NONE, cap->getSourceCodec(1));
  cap->freeInstance(7);
  // MJPEG is compressed and has no raw pixel format; a code outside the table gets the same -1.
  EXPECT_EQ(-1, camera_format_pix_fmt(15));
  EXPECT_EQ(-1, camera_format_pix_fmt(99));
}

}  // namespace
