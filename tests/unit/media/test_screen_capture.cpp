// Screen capture on a real X server (Xvfb): the pacing loop on a fake clock,
// the monitor list, exact grabs through MIT-SHM and XGetImage, the cursor,
// coded pictures that decode to what is on the screen (paced thread and
// libframegrab.so), shared objects, and no X server at all.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/capture_pacer.h"
#include "media/framegrab_loader.h"
#include "media/waudio_capture.h"
#include "media/wscreen_capture.h"
#include "media/x11_cursor.h"
#include "media/x11_display.h"
#include "media/x11_grabber.h"
#include "media/x11_monitors.h"
#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/desk_framegrab.h"
#include "tests/unit/media/desk_picture.h"
#include "tests/unit/media/desk_xclient.h"
#include "tests/unit/media/desk_xvfb.h"

namespace {

// ---- pacing on a fake clock ------------------------------------------------

struct FakeClock {
  uint32_t now = 1000;
  std::vector<uint32_t> sleeps;
  std::vector<int> durations;  // per picture: ms it takes, -1 fails
  size_t next = 0;
  uint32_t running = 1;

  static uint32_t nowMs(void* ctx) { return static_cast<FakeClock*>(ctx)->now; }
  static void sleepMs(void* ctx, uint32_t ms) {
    FakeClock* c = static_cast<FakeClock*>(ctx);
    c->sleeps.push_back(ms);
    c->now += ms;
  }
  static int step(void* owner) {
    FakeClock* c = static_cast<FakeClock*>(owner);
    if (c->next >= c->durations.size()) {
      c->running = 0;
      return 0;
    }
    int d = c->durations[c->next++];
    if (d < 0) return 0;
    c->now += (uint32_t)d;
    return 1;
  }
};

TEST(CapturePacer, ChargesCaptureTimeAgainstTheSleep) {
  struct Case {
    const char* name;
    double fps;
    std::vector<int> durations;
    std::vector<uint32_t> sleeps;  // the last 10 is the pause after the end
  } cases[] = {
      {"5 ms pictures at 25/s", 25.0, {5, 5, 5, 5}, {40, 35, 35, 35, 10}},
      {"slow pictures do not sleep", 25.0, {5, 50, 50, 5}, {40, 35, 10}},
      {"a failure pauses 10 ms", 25.0, {5, -1, 5}, {40, 10, 25, 10}},
      {"fractional rate", 30.0, {0, 0, 0}, {33, 33, 33, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clk;
    clk.durations = c.durations;
    CAPTURE_CLOCK cc = {FakeClock::nowMs, FakeClock::sleepMs, &clk};
    capture_pace_loop(c.fps, &clk.running, nullptr, FakeClock::step, &clk, &cc);
    // Sleeps of 0 are not taken.
    std::vector<uint32_t> want;
    for (uint32_t s : c.sleeps)
      if (s) want.push_back(s);
    EXPECT_EQ(clk.sleeps, want);
  }
}

TEST(CapturePacer, EndedFlagStopsTheLoop) {
  FakeClock clk;
  clk.durations = std::vector<int>(100, 1);
  uint32_t ended = 1;
  CAPTURE_CLOCK cc = {FakeClock::nowMs, FakeClock::sleepMs, &clk};
  capture_pace_loop(25.0, &clk.running, &ended, FakeClock::step, &clk, &cc);
  EXPECT_EQ(clk.next, 0u);
}

// ---- cursor blending -------------------------------------------------------

TEST(CursorBlend, ClipsAndBlendsPremultiplied) {
  std::vector<uint8_t> pic(4 * 4 * 4, 0x80);  // 4x4 grey
  // 2x2 cursor: opaque red, transparent, half-transparent white (premultiplied), opaque blue.
  unsigned long cur[4] = {0xffff0000ul, 0x00000000ul, 0x80808080ul, 0xff0000fful};
  x11_blend_cursor(pic.data(), 16, 4, 4, 3, 3, cur, 2, 2);  // only its top-left pixel lands
  EXPECT_EQ(pic[(3 * 4 + 3) * 4 + 2], 0xff);
  EXPECT_EQ(pic[(3 * 4 + 3) * 4 + 0], 0x00);
  x11_blend_cursor(pic.data(), 16, 4, 4, -1, -1, cur, 2, 2);  // only its bottom-right pixel lands
  EXPECT_EQ(pic[0], 0xff);
  EXPECT_EQ(pic[2], 0x00);
  x11_blend_cursor(pic.data(), 16, 4, 4, 1, 0, cur, 2, 2);
  // 0x80 + 0x80 * (255 - 0x80) / 255
  EXPECT_EQ(pic[(1 * 4 + 1) * 4 + 1], 0x80 + (0x80 * 127 + 127) / 255);
  // Far outside, huge: nothing happens and nothing is read past the ends.
  x11_blend_cursor(pic.data(), 16, 4, 4, 2000000000, -2000000000, cur, 2, 2);
  x11_blend_cursor(pic.data(), 16, 4, 4, -2000000000, 2, cur, 2, 2);
}

// ---- on a real X server ----------------------------------------------------

class ScreenTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(xvfb_.start(extra));
    ASSERT_TRUE(client_.open());
    client_.setRootBackground(0x204060);
    client_.fill(client_.root(), 0, 0, 320, 180, 0xff0000);
    client_.fill(client_.root(), 960, 540, 320, 180, 0x00ff00);
    client_.warpPointer(1200, 100);
  }
  void TearDown() override { framegrab_set_dir(nullptr); }

  // Captures about a second and decodes the last picture.
  void captureAndCheck(CWScreenCapture* cap, int width, int height) {
    DeskVideoSink sink;
    cap->addCallback(DeskVideoSink::callback, &sink);
    // Taken off before the sink goes, however the checks end.
    struct Unhook {
      CWScreenCapture* cap;
      DeskVideoSink* sink;
      ~Unhook() { cap->delCallback(DeskVideoSink::callback, sink); }
    } unhook{cap, &sink};
    ASSERT_EQ(cap->startCapture(), 1);
    ASSERT_TRUE(sink.waitFor(10, 15000));
    cap->delCallback(DeskVideoSink::callback, &sink);
    DeskDecoder dec;
    ASSERT_TRUE(dec.decodeAll(sink.packets()));
    const DeskPicture& p = dec.last();
    ASSERT_EQ(p.width, width);
    ASSERT_EQ(p.height, height);
    // Areas well inside the drawn rectangles, scaled to the coded size.
    auto at = [&](int x, int y) { return p.at(x * width / 1280, y * height / 720); };
    EXPECT_TRUE(desk_color_near(at(160, 90), 0xff0000, 24)) << std::hex << at(160, 90);
    EXPECT_TRUE(desk_color_near(at(1120, 630), 0x00ff00, 24)) << std::hex << at(1120, 630);
    EXPECT_TRUE(desk_color_near(at(640, 360), 0x204060, 24)) << std::hex << at(640, 360);
  }

  DeskXvfb xvfb_;
  DeskXClient client_;
};

TEST_F(ScreenTest, MonitorListWithAndWithoutRandr) {
  start();
  EXPECT_EQ(CWAudioCapture::getDeviceNums(CAPTURE_KIND_MONITOR), 1);
  Display* dpy = x11_open_display(nullptr);
  ASSERT_NE(dpy, nullptr);
  X11_MONITOR m[4];
  ASSERT_EQ(x11_get_monitors(dpy, m, 4), 1);
  EXPECT_EQ(m[0].x, 0);
  EXPECT_EQ(m[0].y, 0);
  EXPECT_EQ(m[0].width, 1280);
  EXPECT_EQ(m[0].height, 720);
  x11_close_display(dpy);

  DeskXvfb plain;
  ASSERT_TRUE(plain.start({"-extension", "RANDR"}, "800x600x24"));
  dpy = x11_open_display(nullptr);
  ASSERT_NE(dpy, nullptr);
  ASSERT_EQ(x11_get_monitors(dpy, m, 4), 1);
  EXPECT_EQ(m[0].width, 800);
  EXPECT_EQ(m[0].height, 600);
  EXPECT_STREQ(m[0].name, "screen");
  x11_close_display(dpy);
}

// The grabber's pixels are exact, with MIT-SHM and without.
TEST_F(ScreenTest, GrabberExactWithAndWithoutShm) {
  start();
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
    Display* dpy = x11_open_display(nullptr);
    ASSERT_NE(dpy, nullptr);
    CX11Grabber g;
    ASSERT_TRUE(g.open(dpy, DefaultDepth(dpy, 0), 64, 64, shm));
    EXPECT_EQ(g.usesShm(), shm);
    // Larger than opened: the buffer grows.
    ASSERT_TRUE(g.grab(DefaultRootWindow(dpy), 300, 170, 40, 20));
    EXPECT_EQ(g.width(), 40);
    auto pixel = [&](int x, int y) {
      const uint8_t* p = g.pixels() + (size_t)y * g.stride() + (size_t)x * 4;
      return ((unsigned long)p[2] << 16) | ((unsigned long)p[1] << 8) | p[0];
    };
    EXPECT_EQ(pixel(0, 0), 0xff0000u);
    EXPECT_EQ(pixel(19, 9), 0xff0000u);
    EXPECT_EQ(pixel(20, 9), 0x204060u);
    EXPECT_EQ(pixel(0, 10), 0x204060u);
    ASSERT_TRUE(g.grab(DefaultRootWindow(dpy), 0, 0, 1280, 720));
    EXPECT_EQ(pixel(1279, 719), 0x00ff00u);
    g.close();
    x11_close_display(dpy);
  }
}

// A server without MIT-SHM: the grabber falls back on its own.
TEST_F(ScreenTest, PacedCaptureWithoutShm) {
  start({"-extension", "MIT-SHM"});
  framegrab_set_dir(desk_framegrab_dir().c_str());  // present, but the server lacks MIT-SHM
  CWScreenCapture* cap = CWScreenCapture::getInstance(0);
  ASSERT_NE(cap, nullptr);
  ASSERT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 1);
  EXPECT_FALSE(cap->usesLibrary());
  captureAndCheck(cap, 1280, 720);
  cap->freeInstance(0);
}

TEST_F(ScreenTest, PacedThreadPicturesDecode) {
  start();
  framegrab_set_dir("");
  CWScreenCapture* cap = CWScreenCapture::getInstance(0);
  ASSERT_NE(cap, nullptr);
  ASSERT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 1);
  EXPECT_FALSE(cap->usesLibrary());
  EXPECT_EQ(cap->getWidth(), 1280);
  EXPECT_EQ(cap->getHeight(), 720);
  captureAndCheck(cap, 1280, 720);
  cap->freeInstance(0);
}

TEST_F(ScreenTest, LibraryPicturesDecodeAtTheCodedSize) {
  start();
  framegrab_set_dir(desk_framegrab_dir().c_str());
  CWScreenCapture* cap = CWScreenCapture::getInstance(0);
  ASSERT_NE(cap, nullptr);
  ASSERT_EQ(cap->initCapture(VIDEO_CODEC_H264, 640, 360, 25.0, 0), 1);
  EXPECT_TRUE(cap->usesLibrary());
  EXPECT_EQ(cap->getWidth(), 1280);
  captureAndCheck(cap, 640, 360);
  cap->freeInstance(0);
}

// The cursor is drawn where the pointer is (paced thread).
TEST_F(ScreenTest, CursorIsDrawnIn) {
  start();
  framegrab_set_dir("");
  client_.warpPointer(640, 360);
  Display* dpy = x11_open_display(nullptr);
  ASSERT_NE(dpy, nullptr);
  CX11Grabber g;
  ASSERT_TRUE(g.open(dpy, DefaultDepth(dpy, 0), 64, 64));
  ASSERT_TRUE(g.grab(DefaultRootWindow(dpy), 608, 328, 64, 64));
  auto changed = [&] {
    int n = 0;
    for (int y = 0; y < 64; y++)
      for (int x = 0; x < 64; x++) {
        const uint8_t* p = g.pixels() + (size_t)y * g.stride() + (size_t)x * 4;
        if (((unsigned long)p[2] << 16 | (unsigned long)p[1] << 8 | p[0]) != 0x204060) n++;
      }
    return n;
  };
  EXPECT_EQ(changed(), 0);  // the server's grab has no cursor
  ASSERT_TRUE(x11_draw_cursor(dpy, g.pixels(), g.stride(), 64, 64, 608, 328));
  EXPECT_GT(changed(), 10);
  g.close();
  x11_close_display(dpy);
}

// Two sessions on monitor 0 share one object; the last release ends it.
TEST_F(ScreenTest, SharedAndCounted) {
  start();
  framegrab_set_dir("");
  CWScreenCapture* a = CWScreenCapture::getInstance(0);
  CWScreenCapture* b = CWScreenCapture::getInstance(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->getRefCount(), 2);
  ASSERT_EQ(a->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 1);
  EXPECT_EQ(b->initCapture(VIDEO_CODEC_H264, 320, 180, 10.0, 0), 1);  // already set up: kept
  DeskVideoSink s1, s2;
  a->addCallback(DeskVideoSink::callback, &s1);
  ASSERT_EQ(a->startCapture(), 1);
  b->addCallback(DeskVideoSink::callback, &s2);
  ASSERT_EQ(b->startCapture(), 1);
  ASSERT_TRUE(s2.waitFor(3, 3000));
  a->delCallback(DeskVideoSink::callback, &s1);
  a->freeInstance(0);
  size_t n = s2.count();
  EXPECT_TRUE(s2.waitFor(n + 3, 3000));  // still capturing for the other session
  b->delCallback(DeskVideoSink::callback, &s2);
  b->freeInstance(0);
  CWScreenCapture* c = CWScreenCapture::getInstance(0);
  EXPECT_EQ(c->getRefCount(), 1);
  c->freeInstance(5);  // no object of that index: nothing
  EXPECT_EQ(c->getRefCount(), 1);
  c->freeInstance(0);
  EXPECT_EQ(CWScreenCapture::getInstance(8), nullptr);
  EXPECT_EQ(CWScreenCapture::getInstance(-1), nullptr);
}

// Monitor 1 on a one-monitor screen cannot be set up.
TEST_F(ScreenTest, IndexBeyondTheMonitors) {
  start();
  CWScreenCapture* cap = CWScreenCapture::getInstance(1);
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 0);
  EXPECT_EQ(cap->startCapture(), 0);
  cap->freeInstance(1);
}

TEST(ScreenNoServer, NoDisplayNoDevicesNoCrash) {
  LogCapture log;
  const char* old = getenv("DISPLAY");
  std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  EXPECT_EQ(CWAudioCapture::getDeviceNums(CAPTURE_KIND_MONITOR), 0);
  CWScreenCapture* cap = CWScreenCapture::getInstance(0);
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 0);
  EXPECT_EQ(cap->startCapture(), 0);
  cap->freeInstance(0);
  setenv("DISPLAY", ":4242", 1);  // a server that is not there
  EXPECT_EQ(CWAudioCapture::getDeviceNums(CAPTURE_KIND_MONITOR), 0);
  EXPECT_TRUE(log.contains("XOpenDisplay failed"));
  if (old) setenv("DISPLAY", saved.c_str(), 1);
}

// The X server going away in the middle of a capture ends it quietly.
TEST_F(ScreenTest, ServerLostWhileCapturing) {
#if defined(__SANITIZE_THREAD__)
  // Xlib unlocks the display twice in the call that finds the connection
  // broken, which ThreadSanitizer reports as a misuse inside libX11.
  GTEST_SKIP() << "libX11's broken-connection path under ThreadSanitizer";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "libX11's broken-connection path under ThreadSanitizer";
#endif
#endif
  signal(SIGPIPE, SIG_IGN);  // as the program does
  start();
  for (const char* dir : {"", "lib"}) {
    SCOPED_TRACE(dir[0] ? "library" : "paced");
    DeskXvfb x;
    ASSERT_TRUE(x.start());
    framegrab_set_dir(dir[0] ? desk_framegrab_dir().c_str() : "");
    CWScreenCapture* cap = CWScreenCapture::getInstance(0);
    ASSERT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 1);
    DeskVideoSink sink;
    cap->addCallback(DeskVideoSink::callback, &sink);
    ASSERT_EQ(cap->startCapture(), 1);
    ASSERT_TRUE(sink.waitFor(2, 3000));
    x.stop();
    sys_os_sleep_ms(300);
    cap->delCallback(DeskVideoSink::callback, &sink);
    cap->freeInstance(0);
  }
}

}  // namespace
