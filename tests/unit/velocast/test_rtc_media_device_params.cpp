// Parameter completion of device sessions: output rule, streamid
// parameters and defaults, for video (monitor, window, camera) and for an
// audio device.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "velocast/rtc_config.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"

namespace {

class DeviceParams : public ::testing::Test {
 protected:
  void SetUp() override { rtc_config_clear(); }
  void TearDown() override { rtc_config_clear(); }
  void read(const std::string& apps) {
    std::string xml = "<config>" + apps + "</config>";
    ASSERT_EQ(1, rtc_read_config(xml.data(), (int)xml.size()));
  }
  std::unique_ptr<RTC_SUA> session(const char* app, const char* stream) {
    std::unique_ptr<RTC_SUA> sua(new RTC_SUA());
    snprintf(sua->app, sizeof(sua->app), "%s", app);
    snprintf(sua->stream, sizeof(sua->stream), "%s", stream);
    return sua;
  }
};

struct VideoCase {
  const char* stream;
  const char* params;
  int codec, width, height;
  double fps;
  int kbps;
};

TEST_F(DeviceParams, Video) {
  read("<application><name>myapp</name>"
       "<output><url>window=</url><video><width>800</width><height>600</height><framerate>10</framerate>"
       "<bitrate>900</bitrate></video></output>"
       "<output><url>videodevice</url><video><width>640</width></video></output>"
       "</application>");
  const VideoCase cases[] = {
      // No rule: H.264 at 25 frames per second at the capture's own size.
      {"screenlive", "", 1, 0, 0, 25.0, 0},
      {"screenlive", "w=1280&h=720&fps=15&vb=2000&ve=h264", 1, 1280, 720, 15.0, 2000},
      {"screenlive", "w=1280", 1, 0, 0, 25.0, 0},  // one side alone: both from the capture
      {"screenlive", "fps=0&w=99999", 1, 0, 0, 25.0, 0},  // out of bounds and zero: defaults
      {"screenlive", "ve=VP8", 1, 0, 0, 25.0, 0},
      // The rule, then the parameters over it.
      {"window=Editor", "", 1, 800, 600, 10.0, 900},
      {"window=Editor", "fps=30&vb=500", 1, 800, 600, 30.0, 500},
      {"window=Editor", "h=0", 1, 0, 0, 10.0, 900},
      // A rule with a width alone leaves the size to the capture.
      {"videodevice+audiodevice", "", 1, 0, 0, 25.0, 0},
      {"videodevice+audiodevice", "h=480", 1, 640, 480, 25.0, 0},
  };
  for (const VideoCase& c : cases) {
    auto sua = session("MyApp", c.stream);
    RTC_VIDEO_PARAMS v;
    rtc_media_device_video_params(sua.get(), c.params, &v);
    std::string what = std::string(c.stream) + "?" + c.params;
    EXPECT_EQ(c.codec, v.codec) << what;
    EXPECT_EQ(c.width, v.width) << what;
    EXPECT_EQ(c.height, v.height) << what;
    EXPECT_DOUBLE_EQ(c.fps, v.framerate) << what;
    EXPECT_EQ(c.kbps, v.bitrate) << what;
  }
}

struct AudioCase {
  const char* stream;
  const char* params;
  int codec, rate, channels, kbps;
};

TEST_F(DeviceParams, Audio) {
  read("<application><name>myapp</name>"
       "<output><url>audiodevice2</url><audio><codec>opus</codec><bitrate>48</bitrate></audio></output>"
       "<output><url>audiodevice3</url><audio><samplerate>17000</samplerate>"
       "<channels>6</channels></audio></output>"
       "</application>");
  const AudioCase cases[] = {
      // PCMU at 8000 Hz with 1 channel when nothing is asked.
      {"audiodevice", "", 2, 8000, 1, 0},
      {"screenlive+audiodevice", "ae=PCMA&sr=48000&ch=2", 1, 8000, 1, 0},
      {"audiodevice", "ae=opus&sr=8000&ch=1&ab=32", 6, 48000, 2, 32},
      {"audiodevice2", "", 6, 48000, 2, 48},
      {"audiodevice2", "ae=PCMU", 2, 8000, 1, 48},
      // Another codec: the next standard rate, at most 2 channels.
      {"audiodevice3", "ae=G722", 5, 22050, 2, 0},
      {"audiodevice3", "", 2, 8000, 1, 0},
      {"audiodevice", "ae=AAC", 4, 8000, 1, 0},
      {"audiodevice", "ae=AAC&sr=100000&ch=2", 4, 48000, 2, 0},
  };
  for (const AudioCase& c : cases) {
    auto sua = session("myapp", c.stream);
    RTC_AUDIO_PARAMS a;
    rtc_media_device_audio_params(sua.get(), c.params, &a);
    std::string what = std::string(c.stream) + "?" + c.params;
    EXPECT_EQ(c.codec, a.codec) << what;
    EXPECT_EQ(c.rate, a.samplerate) << what;
    EXPECT_EQ(c.channels, a.channels) << what;
    EXPECT_EQ(c.kbps, a.bitrate) << what;
  }
}

}  // namespace
