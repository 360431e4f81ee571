// libframegrab.so on a real X server (Xvfb): loading, exact pictures of a
// monitor and of a window, pictures only on change with a heartbeat, the
// burst after a start, resize and close of a window, and servers without
// what the library needs.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "media/framegrab_loader.h"
#include "media/x11_display.h"
#include "runtime/sys_os.h"
#include "tests/unit/media/desk_framegrab.h"
#include "tests/unit/media/desk_xclient.h"
#include "tests/unit/media/desk_xvfb.h"

namespace {

// Every picture the library hands out, with its arrival time.
struct Frames {
  // Pictures arrive while the test thread sleeps and polls, so this guards times, last, width and
  // height. gone is atomic and is used without it.
  std::mutex lock;
  std::vector<uint32_t> times;
  std::vector<uint8_t> last;  // top-down BGRA of the last picture, packed
  int width = 0, height = 0;
  std::atomic<int> gone{0};

  // A null px brings no picture; it is counted in gone, which is how the window test learns that
  // its window was closed. Otherwise the picture is copied and replaces the one before, while its
  // time is added to the list.
  static int callback(void* handle, int w, int h, int stride, const uint8_t* px, void* user) {
    Frames* self = static_cast<Frames*>(user);
    if (!px) {
      self->gone++;
      return 0;
    }
    std::lock_guard<std::mutex> g(self->lock);
    self->times.push_back(sys_os_get_ms());
    self->width = w;
    self->height = h;
    self->last.resize((size_t)w * h * 4);
    // Goes row by row because stride may be larger than w * 4. The copy has no padding, so pixel()
    // can find its place from width alone.
    for (int y = 0; y < h; y++) memcpy(&self->last[(size_t)y * w * 4], px + (size_t)y * stride, (size_t)w * 4);
    return 1;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return times.size();
  }
  int w() {
    std::lock_guard<std::mutex> g(lock);
    return width;
  }
  int h() {
    std::lock_guard<std::mutex> g(lock);
    return height;
  }
  // The signed difference stays right when the 32-bit millisecond clock wraps: t = 5 and t0 =
  // 0xFFFFFFF0 give 21, which counts as later.
  size_t countSince(uint32_t t0) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (uint32_t t : times)
      if ((int32_t)(t - t0) >= 0) n++;
    return n;
  }
  // Turns the bytes B, G, R into 0xRRGGBB, the form used for drawing, and leaves out the fourth
  // byte. A picture must have arrived and (x, y) must lie inside it, as neither is checked here.
  unsigned long pixel(int x, int y) {
    std::lock_guard<std::mutex> g(lock);
    const uint8_t* p = &last[((size_t)y * width + x) * 4];
    return ((unsigned long)p[2] << 16) | ((unsigned long)p[1] << 8) | p[0];
  }
  // Looks every 10 ms and counts once more at the end, so a picture that comes during the last
  // sleep still counts.
  bool waitFor(size_t n, int timeout_ms) {
    for (int i = 0; i < timeout_ms / 10 && count() < n; i++) sys_os_sleep_ms(10);
    return count() >= n;
  }
  // Waits until the last picture shows colour at (x, y).
  bool waitPixel(int x, int y, unsigned long color, int timeout_ms) {
    for (int i = 0; i < timeout_ms / 10; i++) {
      // count() is asked first because last is empty until a picture has come.
      if (count() > 0 && pixel(x, y) == color) return true;
      sys_os_sleep_ms(10);
    }
    return false;
  }
};

double cpu_seconds() {
  // Processor time of all threads of this process, so a capture thread in the library counts,
  // while the X server, a process of its own, does not.
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

class FramegrabTest : public ::testing::Test {
 protected:
  // The order matters: the client needs a running server, and the folder must be set before the
  // library is looked for in it.
  void SetUp() override {
    ASSERT_TRUE(xvfb_.start());
    ASSERT_TRUE(client_.open());
    framegrab_set_dir(desk_framegrab_dir().c_str());
    // true loads the functions for monitors, false those for windows.
    ASSERT_TRUE(framegrab_load(&mon_, true));
    ASSERT_TRUE(framegrab_load(&win_, false));
  }
  void TearDown() override {
    framegrab_unload(&mon_);
    framegrab_unload(&win_);
    // The folder setting outlives the test object, so it is put back for the tests that follow.
    framegrab_set_dir(nullptr);
  }
  DeskXvfb xvfb_;
  DeskXClient client_;
  FRAMEGRAB_API mon_{};
  FRAMEGRAB_API win_{};
};

TEST_F(FramegrabTest, MonitorPicturesAreExactTopDownBgra) {
  client_.setRootBackground(0x102030);
  client_.fill(client_.root(), 100, 50, 40, 30, 0xff0000);
  // One green pixel in the top-left corner: a picture handed out bottom-up would show the
  // background there.
  client_.fill(client_.root(), 0, 0, 1, 1, 0x00ff00);
  client_.warpPointer(1000, 600);  // the cursor away from the checked pixels
  WGC_MONITOR m = {nullptr, 0, 0, 1280, 720, 1, 25.0};
  uint64_t h = mon_.init_monitor(&m);
  ASSERT_NE(h, 0u);
  Frames f;
  mon_.set_callback(h, Frames::callback, &f);
  ASSERT_NE(mon_.start(h), 0);
  ASSERT_TRUE(f.waitFor(1, 2000));
  EXPECT_EQ(f.w(), 1280);
  EXPECT_EQ(f.h(), 720);
  EXPECT_EQ(f.pixel(0, 0), 0x00ff00u);
  EXPECT_EQ(f.pixel(100, 50), 0xff0000u);
  // The rectangle starts at (100, 50) and is 40x30, so (139, 79) is its last pixel and (140, 80)
  // is just outside. A shift by one pixel fails.
  EXPECT_EQ(f.pixel(139, 79), 0xff0000u);
  EXPECT_EQ(f.pixel(140, 80), 0x102030u);
  EXPECT_EQ(f.pixel(640, 360), 0x102030u);
  // Has to come before f goes out of scope, since the library was given its address.
  mon_.uninit(h);
}

TEST_F(FramegrabTest, OneMonitorAreaOfTheRoot) {
  client_.setRootBackground(0x000000);
  client_.fill(client_.root(), 640, 360, 10, 10, 0x0000ff);
  client_.warpPointer(10, 10);
  WGC_MONITOR m = {nullptr, 600, 300, 400, 200, 0, 25.0};
  uint64_t h = mon_.init_monitor(&m);
  ASSERT_NE(h, 0u);
  Frames f;
  mon_.set_callback(h, Frames::callback, &f);
  ASSERT_NE(mon_.start(h), 0);
  ASSERT_TRUE(f.waitFor(1, 2000));
  EXPECT_EQ(f.w(), 400);
  EXPECT_EQ(f.h(), 200);
  // The area starts at (600, 300), so the square drawn at (640, 360) on the root appears at (40,
  // 60), with its left neighbour still black.
  EXPECT_EQ(f.pixel(40, 60), 0x0000ffu);
  EXPECT_EQ(f.pixel(39, 60), 0x000000u);
  mon_.uninit(h);
}

// A still desktop costs one picture a second; a change shows at once.
TEST_F(FramegrabTest, StillDesktopOnlyHeartbeatsChangeAtOnce) {
  client_.setRootBackground(0x202020);
  client_.warpPointer(5, 5);
  WGC_MONITOR m = {nullptr, 0, 0, 1280, 720, 1, 25.0};
  uint64_t h = mon_.init_monitor(&m);
  ASSERT_NE(h, 0u);
  Frames f;
  mon_.set_callback(h, Frames::callback, &f);
  ASSERT_NE(mon_.start(h), 0);
  // The first second after a start sends every picture.
  ASSERT_TRUE(f.waitFor(10, 2000));
  // Lets the opening burst run out, so that only heartbeats are counted from t0 on.
  sys_os_sleep_ms(1200);
  uint32_t t0 = sys_os_get_ms();
  // The limit below is 0.6 s of processor time in 3 s, a fifth of one core; a spinning thread
  // would use about 3 s.
  double cpu0 = cpu_seconds();
  sys_os_sleep_ms(3000);
  size_t still = f.countSince(t0);
  // One heartbeat a second makes 3 in this time, give or take one at the edges.
  EXPECT_GE(still, 2u);
  EXPECT_LE(still, 4u);
  // Waiting for changes is nearly free: a thread that spins uses it all.
  EXPECT_LT(cpu_seconds() - cpu0, 0.6);

  // Every change makes a picture, not just the next heartbeat.
  size_t before = f.count();
  for (int i = 0; i < 10; i++) {
    // Adding i gives each fill a new colour, so each one is a real change. The last is 0x00ff00 +
    // 9 = 0x00ff09, the colour waited for below.
    client_.fill(client_.root(), 300, 300, 50, 50, 0x00ff00 + (unsigned long)i);
    sys_os_sleep_ms(100);
  }
  EXPECT_TRUE(f.waitPixel(310, 310, 0x00ff09, 2000));
  // The ten changes take about a second, in which heartbeats alone would add one or two pictures.
  EXPECT_GE(f.count() - before, 6u);

  // So is every move of the cursor.
  before = f.count();
  for (int i = 0; i < 10; i++) {
    client_.warpPointer(400 + 10 * i, 400);
    sys_os_sleep_ms(100);
  }
  EXPECT_GE(f.count() - before, 6u);
  mon_.uninit(h);
}

// Changes outside the monitor's area do not make pictures.
TEST_F(FramegrabTest, DamageElsewhereIsIgnored) {
  client_.setRootBackground(0x000000);
  client_.warpPointer(1270, 710);
  WGC_MONITOR m = {nullptr, 0, 0, 320, 240, 1, 25.0};
  uint64_t h = mon_.init_monitor(&m);
  ASSERT_NE(h, 0u);
  Frames f;
  mon_.set_callback(h, Frames::callback, &f);
  ASSERT_NE(mon_.start(h), 0);
  // Waits until the burst after the start is over, as its pictures would be counted too.
  sys_os_sleep_ms(1300);
  uint32_t t0 = sys_os_get_ms();
  for (int i = 0; i < 20; i++) {
    // The two colours alternate so that every fill changes pixels, well outside the 320x240 area.
    client_.fill(client_.root(), 800, 500, 100, 100, i % 2 ? 0xffffff : 0x808080);
    sys_os_sleep_ms(100);
  }
  // Two seconds of heartbeats make about 2 pictures; reacting to the 20 fills would make far more.
  EXPECT_LE(f.countSince(t0), 3u);
  mon_.uninit(h);
}

// Every start on a running capture sends a second of pictures.
TEST_F(FramegrabTest, RepeatedStartSendsABurst) {
  client_.setRootBackground(0x000000);
  WGC_MONITOR m = {nullptr, 0, 0, 320, 240, 0, 20.0};
  uint64_t h = mon_.init_monitor(&m);
  ASSERT_NE(h, 0u);
  Frames f;
  mon_.set_callback(h, Frames::callback, &f);
  ASSERT_NE(mon_.start(h), 0);
  sys_os_sleep_ms(2000);
  uint32_t t0 = sys_os_get_ms();
  ASSERT_NE(mon_.start(h), 0);
  sys_os_sleep_ms(1000);
  // At 20 pictures a second a burst brings about 20, heartbeats only one or two, so 10 tells them
  // apart even on a slow machine.
  EXPECT_GE(f.countSince(t0), 10u);
  mon_.uninit(h);
}

TEST_F(FramegrabTest, WindowPicturesFollowResizeAndClose) {
  DeskWindowSpec s;
  s.title = "grab me";
  s.x = 50;
  s.y = 60;
  s.w = 300;
  s.h = 200;
  s.color = 0x4080c0;
  Window w = client_.openWindow(s);
  WGC_WINDOW target = {nullptr, w, 25.0};
  uint64_t h = win_.init_window(&target);
  ASSERT_NE(h, 0u);
  Frames f;
  win_.set_callback(h, Frames::callback, &f);
  ASSERT_NE(win_.start(h), 0);
  ASSERT_TRUE(f.waitPixel(150, 100, 0x4080c0, 2000));
  EXPECT_EQ(f.w(), 300);
  EXPECT_EQ(f.h(), 200);

  // Covered by another window: the window's own storage still shows it.
  DeskWindowSpec cover;
  cover.title = "cover";
  cover.x = 0;
  cover.y = 0;
  cover.w = 400;
  cover.h = 400;
  cover.color = 0xff00ff;
  Window c = client_.openWindow(cover);
  // Drawn while the window is covered: (15, 15) shows that changes still arrive, and (150, 100)
  // that the colour of the cover does not get in.
  client_.fill(w, 10, 10, 20, 20, 0x00ff00);
  EXPECT_TRUE(f.waitPixel(15, 15, 0x00ff00, 1000));
  EXPECT_EQ(f.pixel(150, 100), 0x4080c0u);
  client_.destroy(c);

  client_.resize(w, 500, 120);
  // Waiting for the width is enough, as the callback sets width and height under one lock.
  for (int i = 0; i < 100 && f.w() != 500; i++) sys_os_sleep_ms(10);
  EXPECT_EQ(f.w(), 500);
  EXPECT_EQ(f.h(), 120);

  client_.destroy(w);
  for (int i = 0; i < 100 && f.gone == 0; i++) sys_os_sleep_ms(10);
  // The close is reported exactly once. After that start() gives 0, but the handle still has to be
  // released with uninit().
  EXPECT_EQ(f.gone.load(), 1);
  EXPECT_EQ(win_.start(h), 0);
  win_.uninit(h);
}

TEST_F(FramegrabTest, NoTargetNoHandle) {
  // Each of the three targets must give handle 0: an ID with no window behind it, an area of no
  // size, and a display that cannot be opened.
  WGC_WINDOW missing = {nullptr, 0x1234567, 25.0};
  EXPECT_EQ(win_.init_window(&missing), 0u);
  WGC_MONITOR empty = {nullptr, 0, 0, 0, 0, 0, 25.0};
  EXPECT_EQ(mon_.init_monitor(&empty), 0u);
  WGC_MONITOR elsewhere = {":4242", 0, 0, 100, 100, 0, 25.0};
  EXPECT_EQ(mon_.init_monitor(&elsewhere), 0u);
}

TEST(FramegrabLoad, FolderChoice) {
  FRAMEGRAB_API api;
  framegrab_set_dir("");
  EXPECT_FALSE(framegrab_load(&api, true));
  EXPECT_EQ(api.module, nullptr);
  framegrab_set_dir("/nonexistent-folder");
  EXPECT_FALSE(framegrab_load(&api, true));
  // The test program's own folder holds no library.
  framegrab_set_dir(nullptr);
  EXPECT_FALSE(framegrab_load(&api, true));
  framegrab_set_dir(desk_framegrab_dir().c_str());
  EXPECT_TRUE(framegrab_load(&api, false));
  // Only the functions of the kind asked for are filled in; the others stay null.
  EXPECT_NE(api.init_window, nullptr);
  EXPECT_EQ(api.init_monitor, nullptr);
  framegrab_unload(&api);
  EXPECT_EQ(api.module, nullptr);
  framegrab_set_dir(nullptr);
}

// What the library needs from the server: XDamage and MIT-SHM.
TEST(FramegrabServer, NeedsDamageAndShm) {
  struct Case {
    // Name of the extension that Xvfb is told to switch off; null leaves all of them on.
    const char* leave_out;
    bool supported;
  } cases[] = {{nullptr, true}, {"DAMAGE", false}, {"MIT-SHM", false}, {"Composite", true}};
  framegrab_set_dir(desk_framegrab_dir().c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leave_out ? c.leave_out : "all");
    DeskXvfb x;
    std::vector<std::string> extra;
    if (c.leave_out) extra = {"-extension", c.leave_out};
    ASSERT_TRUE(x.start(extra));
    Display* dpy = x11_open_display(nullptr);
    ASSERT_NE(dpy, nullptr);
    // This answer and the handle from init_monitor() below must agree for each server. The library
    // itself loads on all of them, so a lacking extension shows only as handle 0.
    EXPECT_EQ(framegrab_server_supported(dpy), c.supported);
    x11_close_display(dpy);
    FRAMEGRAB_API api;
    ASSERT_TRUE(framegrab_load(&api, true));
    WGC_MONITOR m = {nullptr, 0, 0, 64, 64, 1, 25.0};
    uint64_t h = api.init_monitor(&m);
    EXPECT_EQ(h != 0, c.supported);
    if (h) api.uninit(h);
    framegrab_unload(&api);
  }
  framegrab_set_dir(nullptr);
}

}  // namespace
