// Device openers on a real X server (Xvfb, one 1280x720 monitor) and a
// real sound server (PulseAudio: the monitor of a null sink and a null
// source): indices and names, the log lines of refused devices, shared
// capture objects whose first session fixes the settings, one video and one
// audio part per session, holds given back at release; and the -l listings.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

// Before Xlib, whose macros (None) clash with enumerators.
#include "velocast/rtc_cmdline.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"
// clang-format off
#include "media/waudio_capture.h"
#include "media/wscreen_capture.h"
#include "media/wwindow_capture.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/desk_pulse.h"
#include "tests/unit/media/desk_xclient.h"
#include "tests/unit/media/desk_xvfb.h"
// clang-format on

namespace {

// Runs the device openers against one X server, one sound server and one X client that the whole
// suite shares. A test builds a bare RTC_SUA, parses the text of a device part and passes both to
// an opener, then checks the return value, the fields filled in, the log and the reference count
// of the capture object. Capture objects are shared between sessions, so a hold that is not given
// back would show in later counts and settings.
class DeviceOpen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    av_log_set_level(AV_LOG_QUIET);
    xvfb_ = new DeskXvfb();
    pulse_ = new DeskPulse();
    client_ = new DeskXClient();
    // The chain stops at the first failure, so the client connects only once both servers run.
    up_ = xvfb_->start() && pulse_->start() && client_->open();
  }
  // The client leaves before its server.
  static void TearDownTestSuite() {
    delete client_;
    delete pulse_;
    delete xvfb_;
  }
  // A fatal failure here keeps the test body from running without its servers.
  void SetUp() override { ASSERT_TRUE(up_); }

  static std::unique_ptr<RTC_SUA> session(const char* stream) {
    std::unique_ptr<RTC_SUA> sua(new RTC_SUA());
    snprintf(sua->app, sizeof(sua->app), "myapp");
    snprintf(sua->stream, sizeof(sua->stream), "%s", stream);
    return sua;
  }
  // Uses EXPECT because gtest's fatal assertions cannot be used in a function that returns a
  // value.
  static RTC_DEVICE_PART part(const char* text) {
    RTC_DEVICE_PART p;
    EXPECT_EQ(1, rtc_media_parse_device_part(text, (int)strlen(text), &p)) << text;
    return p;
  }
  static std::string listing(const char* word) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    rtc_print_list(f, word);
    // The buffer and length of open_memstream are valid only after a flush or close, so this
    // precedes the copy. The buffer is then ours to free.
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
  }

  // Static because the suite's setup and teardown are static and run once for all tests.
  static DeskXvfb* xvfb_;
  static DeskPulse* pulse_;
  static DeskXClient* client_;
  static bool up_;
};

DeskXvfb* DeviceOpen::xvfb_ = nullptr;
DeskPulse* DeviceOpen::pulse_ = nullptr;
DeskXClient* DeviceOpen::client_ = nullptr;
bool DeviceOpen::up_ = false;

TEST_F(DeviceOpen, MonitorIndexBeyondTheList) {
  LogCapture log;
  auto sua = session("screenlive1");
  // Indices count from 0, so with a single monitor index 1 is already one too many.
  RTC_DEVICE_PART p = part("screenlive1");
  EXPECT_EQ(0, rtc_media_device_screen_init(sua.get(), &p, ""));
  EXPECT_TRUE(log.contains("rtc_media_device_screen_init, index=1, device nums=1\r\n")) << log.text();
  EXPECT_EQ(nullptr, sua->source.screen_capture.get());
  // A refused part leaves no trace in the session: neither a capture object nor a media flag.
  EXPECT_EQ(0u, sua->media_flags);
}

// The first session fixes the settings; the second shares the object and
// sends what it codes; each release gives back one hold.
TEST_F(DeviceOpen, MonitorSharedBetweenSessions) {
  auto a = session("screenlive");
  auto b = session("screenlive");
  RTC_DEVICE_PART p = part("screenlive");
  ASSERT_EQ(1, rtc_media_device_screen_init(a.get(), &p, ""));
  EXPECT_EQ(RTC_MEDIA_VIDEO | RTC_MEDIA_DEVICE | RTC_MEDIA_SCREEN, a->media_flags);
  EXPECT_EQ(1, a->video.codec);
  EXPECT_EQ(1280, a->video.width);
  EXPECT_EQ(720, a->video.height);
  EXPECT_DOUBLE_EQ(25.0, a->video.framerate);
  // Asks for 640x360 at 10 frames per second, but a already holds the object, so b must report
  // 1280x720 at 25.
  ASSERT_EQ(1, rtc_media_device_screen_init(b.get(), &p, "w=640&h=360&fps=10"));
  // A plain pointer that adds no hold: the count of 2 below is a and b alone. It may be used after
  // a's release because b still holds the object, but not after b's.
  CWScreenCapture* cap = a->source.screen_capture.as<CWScreenCapture>();
  EXPECT_EQ(cap, b->source.screen_capture.get());
  EXPECT_EQ(2, cap->getRefCount());
  EXPECT_EQ(1280, b->video.width);
  EXPECT_EQ(720, b->video.height);
  EXPECT_DOUBLE_EQ(25.0, b->video.framerate);
  a->source.release();
  EXPECT_EQ(1, cap->getRefCount());
  b->source.release();
  // All given back: the next session sets the object up anew.
  auto c = session("screenlive");
  // The same request that had no effect for b now decides the settings, since no earlier hold is
  // left.
  ASSERT_EQ(1, rtc_media_device_screen_init(c.get(), &p, "w=640&h=360&fps=10"));
  EXPECT_EQ(640, c->video.width);
  EXPECT_EQ(360, c->video.height);
  EXPECT_DOUBLE_EQ(10.0, c->video.framerate);
  EXPECT_EQ(1, c->source.screen_capture.as<CWScreenCapture>()->getRefCount());
}

TEST_F(DeviceOpen, WindowByTitle) {
  DeskWindowSpec s;
  s.title = "Device Test Window";
  s.x = 50;
  s.y = 60;
  s.w = 300;
  s.h = 200;
  Window w = client_->openWindow(s);
  // The stream carries the title with %20 for each space; window_title must hold it decoded, as
  // the window itself has it.
  auto sua = session("window=Device%20Test%20Window");
  RTC_DEVICE_PART p = part("window=Device%20Test%20Window");
  ASSERT_EQ(1, rtc_media_device_window_init(sua.get(), &p, ""));
  EXPECT_EQ(RTC_MEDIA_VIDEO | RTC_MEDIA_DEVICE | RTC_MEDIA_WINDOW, sua->media_flags);
  EXPECT_STREQ("Device Test Window", sua->window_title);
  EXPECT_EQ(300, sua->video.width);
  EXPECT_EQ(200, sua->video.height);
  CWWindowCapture* cap = sua->source.window_capture.as<CWWindowCapture>();
  // Looking the object up by title takes a hold of its own, hence the count of 2: the session's
  // and this one. The freeInstance call below gives it back before the session releases.
  EXPECT_EQ(cap, CWWindowCapture::getInstance("Device Test Window"));
  EXPECT_EQ(2, cap->getRefCount());
  cap->freeInstance("Device Test Window");
  sua->source.release();
  client_->destroy(w);
}

TEST_F(DeviceOpen, WindowThatIsNotThere) {
  LogCapture log;
  auto sua = session("window=Nowhere");
  RTC_DEVICE_PART p = part("window=Nowhere");
  EXPECT_EQ(0, rtc_media_device_window_init(sua.get(), &p, ""));
  EXPECT_TRUE(log.contains("rtc_media_device_window_init, init window capture failed\r\n")) << log.text();
  EXPECT_EQ(nullptr, sua->source.window_capture.get());
  // The object made for the title was given back.
  CWWindowCapture* fresh = CWWindowCapture::getInstance("Nowhere");
  // The 1 is the hold just taken by the lookup; one left over from the failed open would make it
  // 2.
  EXPECT_EQ(1, fresh->getRefCount());
  fresh->freeInstance("Nowhere");
}

TEST_F(DeviceOpen, OneVideoPartPerSession) {
  DeskWindowSpec s;
  s.title = "Second Part";
  Window w = client_->openWindow(s);
  LogCapture log;
  auto sua = session("screenlive+window=Second Part");
  RTC_DEVICE_PART screen = part("screenlive");
  RTC_DEVICE_PART window = part("window=Second Part");
  ASSERT_EQ(1, rtc_media_device_screen_init(sua.get(), &screen, ""));
  // The window exists and could be captured, so the refusal comes from the screen part opened
  // before it. That part must survive: the flags still name the screen and not the window.
  EXPECT_EQ(0, rtc_media_device_window_init(sua.get(), &window, ""));
  EXPECT_TRUE(log.contains("rtc_media_device_window_init, the session has video already")) << log.text();
  EXPECT_EQ(nullptr, sua->source.window_capture.get());
  EXPECT_EQ(RTC_MEDIA_VIDEO | RTC_MEDIA_DEVICE | RTC_MEDIA_SCREEN, sua->media_flags);
  sua->source.release();
  client_->destroy(w);
}

// For a refused part source is null and never compared.
struct AudioPartCase {
  const char* part;
  int index;  // -1: refused
  const char* source;
};

// Indices, listed numbers after "=", names (description or source name,
// any case); an index beyond the list is refused with its log line.
TEST_F(DeviceOpen, AudioDevicesByIndexAndName) {
  std::string list = listing("audiodevice");
  // The cases below rely on this order, monitor first and microphone second, so a different list
  // ends the test here.
  ASSERT_NE(std::string::npos, list.find("index : 0, name : Monitor of Speakers\r\n")) << list;
  ASSERT_NE(std::string::npos, list.find("index : 1, name : Microphone\r\n")) << list;
  const AudioPartCase cases[] = {
      {"audiodevice", 0, "test.monitor"},
      {"audiodevice1", 1, "mic"},
      {"audiodevice=1", 1, "mic"},
      {"audiodevice=microphone", 1, "mic"},
      {"audiodevice=Monitor%20of%20Speakers", 0, "test.monitor"},
      {"audiodevice='Microphone'", 1, "mic"},
      {"audiodevice9", -1, nullptr},
      {"audiodevice=9", -1, nullptr},
  };
  // Each pass has its own log and session, so neither an old log line nor a session that already
  // has audio can affect the next case.
  for (const AudioPartCase& c : cases) {
    LogCapture log;
    auto sua = session(c.part);
    RTC_DEVICE_PART p = part(c.part);
    int ok = rtc_media_device_audio_init(sua.get(), &p, "");
    if (c.index < 0) {
      EXPECT_EQ(0, ok) << c.part;
      // The fixed text fits both refused cases, as each asks for index 9 while two devices are
      // listed.
      EXPECT_TRUE(log.contains("rtc_media_device_audio_init, index=9, device nums=2\r\n")) << c.part << log.text();
      EXPECT_EQ(nullptr, sua->source.audio_capture.get()) << c.part;
      continue;
    }
    ASSERT_EQ(1, ok) << c.part;
    EXPECT_EQ(c.index, sua->audio_index) << c.part;
    EXPECT_EQ(RTC_MEDIA_AUDIO | RTC_MEDIA_DEVICE, sua->media_flags) << c.part;
    EXPECT_STREQ(c.source, sua->source.audio_capture.as<CWAudioCapture>()->getSourceName()) << c.part;
    // With empty parameters the defaults apply: codec 2 at 8000 Hz with one channel.
    EXPECT_EQ(2, sua->audio.codec) << c.part;
    EXPECT_EQ(8000, sua->audio.samplerate) << c.part;
    EXPECT_EQ(1, sua->audio.channels) << c.part;
  }
}

TEST_F(DeviceOpen, AudioSharedKeepsTheFirstSettings) {
  auto a = session("audiodevice");
  // The stream names two parts, but parts are opened one by one and this test opens only the audio
  // one.
  auto b = session("screenlive+audiodevice");
  RTC_DEVICE_PART p = part("audiodevice");
  ASSERT_EQ(1, rtc_media_device_audio_init(a.get(), &p, "ae=OPUS"));
  // PCMA is asked for, yet b gets codec 6 at 48000 Hz with two channels, the Opus settings a fixed
  // first.
  ASSERT_EQ(1, rtc_media_device_audio_init(b.get(), &p, "ae=PCMA"));
  EXPECT_EQ(a->source.audio_capture.get(), b->source.audio_capture.get());
  for (RTC_SUA* s : {a.get(), b.get()}) {
    EXPECT_EQ(6, s->audio.codec);
    EXPECT_EQ(48000, s->audio.samplerate);
    EXPECT_EQ(2, s->audio.channels);
  }
  LogCapture log;
  EXPECT_EQ(0, rtc_media_device_audio_init(b.get(), &p, ""));
  EXPECT_TRUE(log.contains("rtc_media_device_audio_init, the session has audio already")) << log.text();
  // Still 2: the refused third open must not leave an additional hold behind.
  EXPECT_EQ(2, a->source.audio_capture.as<CWAudioCapture>()->getRefCount());
  b->source.release();
  EXPECT_EQ(1, a->source.audio_capture.as<CWAudioCapture>()->getRefCount());
}

TEST_F(DeviceOpen, Listings) {
  DeskWindowSpec s;
  s.title = "Listed Window";
  // The window has to be open before the listing is taken, and stays so until the end.
  Window w = client_->openWindow(s);
  std::string win = listing("window");
  // Position 0 means that the heading opens the output, with nothing printed before it.
  EXPECT_EQ(0u, win.find("\r\nAvailable window name : \r\n\r\n"));
  EXPECT_NE(std::string::npos, win.find("\r\nListed Window\r\n")) << win;
  std::string all = listing("device");
  EXPECT_EQ(0u, all.find("\r\nAvailable video capture device : \r\n\r\n")) << all;
  size_t audio = all.find("\r\nAvailable audio capture device : \r\n\r\n");
  // Fatal because the position found is where the next search starts.
  ASSERT_NE(std::string::npos, audio) << all;
  // Searching from the audio heading onward proves that the sound device is listed under it and
  // not among the video devices.
  EXPECT_NE(std::string::npos, all.find("name : Monitor of Speakers", audio)) << all;
  client_->destroy(w);
}

}  // namespace
