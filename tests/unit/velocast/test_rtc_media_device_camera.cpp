// The camera opener on scripted V4L2 cameras: indices and names, the log
// line of a camera beyond the list, one shared capture object per camera
// whose first session fixes the coded size, holds given back at release,
// an unplugged camera, the -l videodevice listing; and no camera at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "media/waudio_capture.h"
#include "media/wvideo_capture.h"
#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/cam_fixture.h"
#include "velocast/rtc_cmdline.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"

namespace {

// The parentheses in new RTC_SUA() zero the plain members, so a session starts without media
// flags, sizes or a camera. Only the two names are filled in.
std::unique_ptr<RTC_SUA> session(const char* stream) {
  std::unique_ptr<RTC_SUA> sua(new RTC_SUA());
  snprintf(sua->app, sizeof(sua->app), "myapp");
  snprintf(sua->stream, sizeof(sua->stream), "%s", stream);
  return sua;
}

// Expects a text the parser accepts. Whether the camera exists is decided later by the opener:
// videodevice2 parses well and is refused only there.
RTC_DEVICE_PART part(const char* text) {
  RTC_DEVICE_PART p;
  EXPECT_EQ(1, rtc_media_parse_device_part(text, (int)strlen(text), &p)) << text;
  return p;
}

// Closing the stream comes before reading buf, since only then are buffer and length up to date.
std::string listing(const char* word) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  rtc_print_list(f, word);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

// Making the pictures is slow enough to share, so they are made once for the whole suite. The
// scripted cameras are set up anew for each test, because one of them vanishes while in use.
class CameraOpen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    av_log_set_level(AV_LOG_QUIET);
    dir_ = cam_make_dir();
    // The result is kept and asserted in SetUp, so each test fails at once when the pictures could
    // not be made.
    made_ = cam_make_jpegs(dir_ + "/jpeg", 640, 480, 10) && cam_make_raw(dir_ + "/vga.yuyv", "yuyv422", 640, 480, 10);
  }
  static void TearDownTestSuite() { cam_remove_dir(dir_); }
  void SetUp() override {
    ASSERT_TRUE(made_);
    // This hook is static and outlives the test, so TearDown sets it back to null.
    CWAudioCapture::setVideoDeviceCounter(CWVideoCapture::getDeviceNums);
    // The front camera offers MJPG in two sizes at 30 frames, the rear one only YUYV at 15 and is
    // unplugged along the way. The frames lines name the files made in SetUpTestSuite.
    script_.reset(new CamScript(dir_,
                                "device Front Camera\n"
                                "format MJPG 640x480 30\n"
                                "format MJPG 320x240 30\n"
                                "frames MJPG 640x480 jpeg\n"
                                "frames MJPG 320x240 jpeg\n"
                                "realtime 0\n"
                                "device Rear Camera\n"
                                "format YUYV 640x480 15\n"
                                "frames YUYV 640x480 vga.yuyv\n"
                                "unplug_after 5\n"
                                "realtime 0\n"));
  }
  void TearDown() override {
    script_.reset();
    CWAudioCapture::setVideoDeviceCounter(nullptr);
  }

  static std::string dir_;
  static bool made_;
  std::unique_ptr<CamScript> script_;
};

std::string CameraOpen::dir_;
bool CameraOpen::made_ = false;

struct CameraPartCase {
  const char* part;
  int index;  // -1: refused
};

// A camera is chosen by number, directly or after the equals sign, or by name in any case, with
// %20 or quotes for the blank. An unknown name falls back to the first camera, while a number
// beyond the list is refused.
TEST_F(CameraOpen, ByIndexAndName) {
  EXPECT_EQ("\r\nAvailable video capture device : \r\n\r\nindex : 0, name : Front Camera\r\n"
            "index : 1, name : Rear Camera\r\n",
            listing("videodevice"));
  const CameraPartCase cases[] = {
      {"videodevice", 0},
      {"videodevice1", 1},
      {"videodevice=1", 1},
      {"videodevice=rear%20camera", 1},
      {"videodevice=\"Rear Camera\"", 1},
      {"videodevice=Side%20Camera", 0},  // no such name: the first camera
      {"videodevice2", -1},
      {"videodevice=7", -1},
  };
  for (const CameraPartCase& c : cases) {
    LogCapture log;
    auto sua = session(c.part);
    RTC_DEVICE_PART p = part(c.part);
    int ok = rtc_media_device_video_init(sua.get(), &p, "");
    if (c.index < 0) {
      EXPECT_EQ(0, ok) << c.part;
      // Both refused parts log the number asked for: 7 for videodevice=7, where it arrives as a
      // name, and 2 for videodevice2.
      EXPECT_TRUE(log.contains("rtc_media_device_video_init, index=" + std::to_string(p.has_name ? 7 : 2) +
                               ", device nums=2\r\n"))
          << c.part << log.text();
      EXPECT_EQ(nullptr, sua->source.camera.get()) << c.part;
      continue;
    }
    ASSERT_EQ(1, ok) << c.part << log.text();
    EXPECT_EQ(c.index, sua->video_index) << c.part;
    EXPECT_EQ(RTC_MEDIA_VIDEO | RTC_MEDIA_DEVICE, sua->media_flags) << c.part;
    EXPECT_EQ(1, sua->video.codec) << c.part;
    EXPECT_EQ(640, sua->video.width) << c.part;
    EXPECT_EQ(480, sua->video.height) << c.part;
    // The rates come from the script and tell the two cameras apart, as both open at 640x480 here.
    EXPECT_DOUBLE_EQ(c.index == 0 ? 30.0 : 15.0, sua->video.framerate) << c.part;
  }
}

TEST_F(CameraOpen, SharedWithTheFirstSessionsSize) {
  auto a = session("videodevice");
  auto b = session("videodevice");
  RTC_DEVICE_PART p = part("videodevice");
  ASSERT_EQ(1, rtc_media_device_video_init(a.get(), &p, "w=320&h=240"));
  EXPECT_EQ(320, a->video.width);
  EXPECT_EQ(240, a->video.height);
  ASSERT_EQ(1, rtc_media_device_video_init(b.get(), &p, ""));
  CWVideoCapture* cap = a->source.camera.as<CWVideoCapture>();
  // The second session asked for no size and gets the same object, so it has to live with 320x240.
  EXPECT_EQ(cap, b->source.camera.get());
  EXPECT_EQ(2, cap->getRefCount());
  // The MJPG camera runs through a decoder, whereas the YUYV one in the Unplugged test has an
  // encoder.
  EXPECT_TRUE(cap->isDecoding());
  // The camera was set to the first session's size.
  EXPECT_EQ(320, b->video.width);
  EXPECT_EQ(240, b->video.height);
  // cap stays valid after this release because session b still holds it. After the second release
  // it must not be used.
  a->source.release();
  EXPECT_EQ(1, cap->getRefCount());
  b->source.release();
}

// Coded pictures reach a consumer until the camera vanishes; afterwards a
// session on it is refused, and it is gone from the list.
TEST_F(CameraOpen, Unplugged) {
  LogCapture log;  // opened before the capture thread can log
  auto sua = session("videodevice1");
  RTC_DEVICE_PART p = part("videodevice1");
  ASSERT_EQ(1, rtc_media_device_video_init(sua.get(), &p, ""));
  CWVideoCapture* cap = sua->source.camera.as<CWVideoCapture>();
  EXPECT_TRUE(cap->isEncoding());
  CamCollector got;
  // Registered before the capture starts, so the few pictures before the unplugging are not
  // missed.
  cap->addCallback(CamCollector::callback, &got);
  ASSERT_EQ(1, cap->startCapture());
  // Waits for at most 300 times 10 ms, about 3 seconds, and goes on as soon as the loss is seen.
  for (int i = 0; i < 300 && !cap->isDeviceLost(); i++) sys_os_sleep_ms(10);
  EXPECT_TRUE(cap->isDeviceLost());
  // got is destroyed before sua at the end of the test, so the callback must be gone by then.
  cap->delCallback(CamCollector::callback, &got);
  EXPECT_GE(got.size(), 1u);
  auto again = session("videodevice1");
  EXPECT_EQ(0, rtc_media_device_video_init(again.get(), &p, ""));
  // One camera is left, so index 1 is now beyond the list.
  EXPECT_TRUE(log.contains("rtc_media_device_video_init, index=1, device nums=1\r\n")) << log.text();
  sua->source.release();
}

TEST(CameraNone, NothingOnThisMachine) {
  // The test runs without a script, so the cameras of the machine itself count. It is skipped
  // where one is present or the variable is set.
  if (CWVideoCapture::getDeviceNums() > 0 || getenv("VELOCAST_TEST_V4L2")) GTEST_SKIP() << "a camera is present";
  EXPECT_EQ("\r\nAvailable video capture device : \r\n\r\n", listing("videodevice"));
  LogCapture log;
  auto sua = session("videodevice");
  RTC_DEVICE_PART p = part("videodevice");
  EXPECT_EQ(0, rtc_media_device_video_init(sua.get(), &p, ""));
  // Even the default index 0 is refused when the list is empty.
  EXPECT_TRUE(log.contains("rtc_media_device_video_init, index=0, device nums=0\r\n")) << log.text();
  EXPECT_EQ(nullptr, sua->source.camera.get());
}

}  // namespace
