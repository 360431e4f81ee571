// Window capture on a real X server (Xvfb): title text handling, the window
// walk and its filters in both stacking sources, the -l window listing,
// captures of a window's own size through the paced thread and through
// libframegrab.so, resize and close during capture, shared objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/framegrab_loader.h"
#include "media/wwindow_capture.h"
#include "media/x11_display.h"
#include "media/x11_windows.h"
#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/desk_framegrab.h"
#include "tests/unit/media/desk_picture.h"
#include "tests/unit/media/desk_xclient.h"
#include "tests/unit/media/desk_xvfb.h"

namespace {

// ---- title text ------------------------------------------------------------

TEST(WindowTitle, PrefixMatchIgnoresAsciiCase) {
  struct Case {
    const char* title;
    const char* wanted;
    bool match;
  } cases[] = {
      {"Calculator", "Calc", true}, {"calc.txt", "Calc", true}, {"CALC", "calc", true},
      {"Cal", "Calc", false},       {"My Calc", "Calc", false}, {"", "", false},
      {"Anything", "", true},       {"Grüße", "grü", true},
  };
  for (const Case& c : cases) EXPECT_EQ(x11_title_matches(c.title, c.wanted), c.match) << c.title << " / " << c.wanted;
}

TEST(WindowTitle, CopiesAreBoundedOnCharacterBoundaries) {
  char out[8];
  const unsigned char utf8[] = "abcdeü!";  // ü is two bytes at 5..6
  x11_copy_utf8(out, sizeof(out), utf8, sizeof(utf8) - 1);
  EXPECT_STREQ(out, "abcdeü");
  x11_copy_utf8(out, 7, utf8, sizeof(utf8) - 1);  // room for 6: ü does not fit whole
  EXPECT_STREQ(out, "abcde");
  const unsigned char nul[] = {'a', 0, 'b'};
  x11_copy_utf8(out, sizeof(out), nul, 3);
  EXPECT_STREQ(out, "a");
  const unsigned char latin1[] = {'G', 'r', 0xFC, 0xDF, 'e'};
  char wide[16];
  x11_latin1_to_utf8(wide, sizeof(wide), latin1, sizeof(latin1));
  EXPECT_STREQ(wide, "Grüße");
  x11_latin1_to_utf8(wide, 4, latin1, sizeof(latin1));  // "Gr" and no half ü
  EXPECT_STREQ(wide, "Gr");
}

// ---- on a real X server ----------------------------------------------------

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.start(extra_));
    ASSERT_TRUE(client_.open());
    client_.setRootBackground(0x000000);
  }
  void TearDown() override { framegrab_set_dir(nullptr); }

  Window open(const std::string& title, int x, int y, int w, int h, unsigned long color) {
    DeskWindowSpec s;
    s.title = title;
    s.x = x;
    s.y = y;
    s.w = w;
    s.h = h;
    s.color = color;
    return client_.openWindow(s);
  }

  static std::vector<std::string> titles() {
    std::vector<std::string> out;
    Display* dpy = x11_open_display(nullptr);
    if (!dpy) return out;
    x11_walk_windows(
        dpy,
        [](const X11_WINDOW_INFO* info, void* user) {
          static_cast<std::vector<std::string>*>(user)->push_back(info->title);
          return true;
        },
        &out);
    x11_close_display(dpy);
    return out;
  }

  std::vector<std::string> extra_;
  DeskXvfb xvfb_;
  DeskXClient client_;
};

TEST_F(WindowTest, WalkKeepsApplicationWindowsTopmostFirst) {
  open("Bottom Editor", 10, 10, 200, 100, 0x111111);
  DeskWindowSpec plain;
  plain.title = "Grüße aus Köln";
  plain.w = plain.h = 50;
  client_.openWindow(plain);
  DeskWindowSpec latin1;
  latin1.title = "Plain Name";
  latin1.net_wm_name = false;
  latin1.w = latin1.h = 50;
  client_.openWindow(latin1);
  // Left out: override-redirect, a utility window, a dock, unmapped, iconic,
  // no title, input-only.
  DeskWindowSpec s;
  s.title = "Popup";
  s.override_redirect = true;
  client_.openWindow(s);
  s = DeskWindowSpec();
  s.title = "Palette";
  s.type = "_NET_WM_WINDOW_TYPE_UTILITY";
  client_.openWindow(s);
  s.title = "Panel";
  s.type = "_NET_WM_WINDOW_TYPE_DOCK";
  client_.openWindow(s);
  s = DeskWindowSpec();
  s.title = "Hidden";
  s.map = false;
  client_.openWindow(s);
  s.title = "Minimised";
  s.map = true;
  Window iconic = client_.openWindow(s);
  client_.setWmState(iconic, 3);
  s = DeskWindowSpec();
  client_.openWindow(s);  // no title
  s.title = "Normal Typed";
  s.type = "_NET_WM_WINDOW_TYPE_NORMAL";
  client_.openWindow(s);
  Window io = XCreateWindow(client_.display(), client_.root(), 0, 0, 10, 10, 0, 0, InputOnly, CopyFromParent, 0,
                            nullptr);
  client_.setTitle(io, "Input Only", true);
  client_.map(io);

  std::vector<std::string> want = {"Normal Typed", "Plain Name", "Grüße aus Köln", "Bottom Editor"};
  EXPECT_EQ(titles(), want);

  // The listing prints the same titles after its header.
  std::string path = "/tmp/vc-windows-" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  CWWindowCapture::listWindow(f);
  fclose(f);
  EXPECT_EQ(read_file(path),
            "\r\nAvailable window name : \r\n\r\nNormal Typed\r\nPlain Name\r\nGrüße aus Köln\r\nBottom Editor\r\n");
  unlink(path.c_str());

  // The topmost of several matches is taken; case is ignored.
  open("bottom editor 2", 0, 0, 30, 30, 0);
  Display* dpy = x11_open_display(nullptr);
  X11_WINDOW_INFO info;
  ASSERT_TRUE(x11_find_window(dpy, "BOTTOM EDITOR", &info));
  EXPECT_STREQ(info.title, "bottom editor 2");
  EXPECT_FALSE(x11_find_window(dpy, "Popup", &info));
  x11_close_display(dpy);
}

// A window manager's stacking list decides the order when there is one;
// titles of the client windows inside frames are found under the root.
TEST_F(WindowTest, ManagerStackingListAndFrames) {
  Window a = open("Alpha", 0, 0, 50, 50, 0);
  Window b = open("Beta", 0, 0, 50, 50, 0);
  Window c = open("Gamma", 0, 0, 50, 50, 0);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Gamma", "Beta", "Alpha"}));
  client_.setStacking({c, a, b});  // bottom to top
  EXPECT_EQ(titles(), (std::vector<std::string>{"Beta", "Alpha", "Gamma"}));
  client_.clearStacking();

  // A frame without a title holding a client window with WM_STATE.
  DeskWindowSpec frame;
  frame.w = frame.h = 120;
  Window fw = client_.openWindow(frame);
  XSetWindowAttributes at;
  at.background_pixel = 0x445566;
  Window inner = XCreateWindow(client_.display(), fw, 5, 20, 100, 80, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel, &at);
  client_.setTitle(inner, "Framed Client", true);
  client_.setWmState(inner, 1);
  client_.map(inner);
  auto t = titles();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t[0], "Framed Client");
  Display* dpy = x11_open_display(nullptr);
  X11_WINDOW_INFO info;
  ASSERT_TRUE(x11_find_window(dpy, "framed", &info));
  EXPECT_EQ(info.id, inner);
  EXPECT_EQ(info.width, 100);
  EXPECT_EQ(info.height, 80);
  x11_close_display(dpy);
}

// A captured window comes out at its own size with its own pixels, even when
// covered, through the paced thread and through the library.
TEST_F(WindowTest, CaptureAtTheWindowsSize) {
  for (bool library : {false, true}) {
    SCOPED_TRACE(library ? "library" : "paced");
    framegrab_set_dir(library ? desk_framegrab_dir().c_str() : "");
    std::string title = library ? "Viewer L" : "Viewer P";
    Window w = open(title, 100, 100, 320, 240, 0x3060c0);
    client_.fill(w, 0, 0, 160, 120, 0xffff00);
    // Half covered by another window.
    Window cover = open("Cover", 260, 100, 300, 300, 0xff00ff);
    client_.fill(w, 0, 0, 160, 120, 0xffff00);  // drawn again while covered

    CWWindowCapture* cap = CWWindowCapture::getInstance(title.c_str());
    ASSERT_NE(cap, nullptr);
    ASSERT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 1);
    EXPECT_EQ(cap->usesLibrary(), library);
    EXPECT_EQ(cap->getWidth(), 320);
    EXPECT_EQ(cap->getHeight(), 240);
    DeskVideoSink sink;
    cap->addCallback(DeskVideoSink::callback, &sink);
    ASSERT_EQ(cap->startCapture(), 1);
    ASSERT_TRUE(sink.waitFor(8, 5000));
    cap->delCallback(DeskVideoSink::callback, &sink);
    DeskDecoder dec;
    ASSERT_TRUE(dec.decodeAll(sink.packets()));
    const DeskPicture& p = dec.last();
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    EXPECT_TRUE(desk_color_near(p.at(80, 60), 0xffff00, 24)) << std::hex << p.at(80, 60);
    EXPECT_TRUE(desk_color_near(p.at(240, 180), 0x3060c0, 24)) << std::hex << p.at(240, 180);  // under the cover
    cap->freeInstance(title.c_str());
    client_.destroy(cover);
    client_.destroy(w);
  }
}

// Resized: pictures go on at the coded size. Closed: the capture ends with a
// log line, nothing crashes, and the object is released as usual.
TEST_F(WindowTest, ResizeGoesOnCloseEnds) {
  for (bool library : {false, true}) {
    SCOPED_TRACE(library ? "library" : "paced");
    LogCapture log;
    framegrab_set_dir(library ? desk_framegrab_dir().c_str() : "");
    Window w = open("Resizable", 0, 0, 400, 300, 0x00c000);
    CWWindowCapture* cap = CWWindowCapture::getInstance("Resizable");
    ASSERT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 1);
    EXPECT_EQ(cap->usesLibrary(), library);
    DeskVideoSink sink;
    cap->addCallback(DeskVideoSink::callback, &sink);
    ASSERT_EQ(cap->startCapture(), 1);
    ASSERT_TRUE(sink.waitFor(3, 3000));
    client_.resize(w, 640, 200);
    client_.fill(w, 0, 0, 640, 200, 0xc00000);
    size_t n = sink.count();
    ASSERT_TRUE(sink.waitFor(n + 5, 3000));
    DeskDecoder dec;
    ASSERT_TRUE(dec.decodeAll(sink.packets()));
    EXPECT_EQ(dec.last().width, 400);
    EXPECT_EQ(dec.last().height, 300);
    EXPECT_TRUE(desk_color_near(dec.last().at(200, 150), 0xc00000, 24)) << std::hex << dec.last().at(200, 150);

    client_.destroy(w);
    for (int i = 0; i < 300 && !cap->isClosed(); i++) sys_os_sleep_ms(10);
    EXPECT_EQ(cap->isClosed(), 1);
    EXPECT_EQ(cap->startCapture(), 0);
    cap->delCallback(DeskVideoSink::callback, &sink);
    cap->freeInstance("Resizable");
    EXPECT_TRUE(log.contains("window closed, Resizable"));
  }
}

TEST_F(WindowTest, SharedPerTitle) {
  open("Shared One", 0, 0, 64, 64, 0x808080);
  CWWindowCapture* a = CWWindowCapture::getInstance("Shared One");
  CWWindowCapture* b = CWWindowCapture::getInstance("Shared One");
  CWWindowCapture* c = CWWindowCapture::getInstance("shared one");  // exact titles only
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a->getRefCount(), 2);
  // Titles are kept to 255 bytes: a longer one names the same object.
  std::string longer(300, 'x');
  CWWindowCapture* l1 = CWWindowCapture::getInstance(longer.c_str());
  CWWindowCapture* l2 = CWWindowCapture::getInstance(longer.substr(0, 255).c_str());
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(strlen(l1->getTitle()), 255u);
  l1->freeInstance(longer.c_str());
  l2->freeInstance(longer.c_str());
  c->freeInstance("shared one");
  a->freeInstance("Shared One");
  EXPECT_EQ(b->getRefCount(), 1);
  b->freeInstance("Shared One");
  EXPECT_EQ(CWWindowCapture::getInstance(nullptr), nullptr);
}

TEST_F(WindowTest, NotFoundIsLogged) {
  LogCapture log;
  CWWindowCapture* cap = CWWindowCapture::getInstance("No Such Window");
  EXPECT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 0);
  EXPECT_EQ(cap->startCapture(), 0);
  cap->freeInstance("No Such Window");
  EXPECT_TRUE(log.contains("not found window, No Such Window"));
}

// Without Composite the window is read from the screen where it is.
class WindowNoCompositeTest : public WindowTest {
 protected:
  WindowNoCompositeTest() { extra_ = {"-extension", "Composite"}; }
};

TEST_F(WindowNoCompositeTest, CaptureFromTheScreen) {
  framegrab_set_dir("");
  Window w = open("Screen Read", 200, 150, 256, 128, 0x2080ff);
  client_.fill(w, 128, 0, 128, 128, 0xff8000);
  CWWindowCapture* cap = CWWindowCapture::getInstance("Screen Read");
  ASSERT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 1);
  DeskVideoSink sink;
  cap->addCallback(DeskVideoSink::callback, &sink);
  ASSERT_EQ(cap->startCapture(), 1);
  ASSERT_TRUE(sink.waitFor(5, 3000));
  cap->delCallback(DeskVideoSink::callback, &sink);
  DeskDecoder dec;
  ASSERT_TRUE(dec.decodeAll(sink.packets()));
  EXPECT_EQ(dec.last().width, 256);
  EXPECT_TRUE(desk_color_near(dec.last().at(64, 64), 0x2080ff, 24)) << std::hex << dec.last().at(64, 64);
  EXPECT_TRUE(desk_color_near(dec.last().at(192, 64), 0xff8000, 24)) << std::hex << dec.last().at(192, 64);
  cap->freeInstance("Screen Read");
}

TEST(WindowNoServer, ListingAndCaptureWithoutDisplay) {
  const char* old = getenv("DISPLAY");
  std::string saved = old ? old : "";
  setenv("DISPLAY", ":4243", 1);
  std::string path = "/tmp/vc-nowin-" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  CWWindowCapture::listWindow(f);
  fclose(f);
  EXPECT_EQ(read_file(path), "\r\nAvailable window name : \r\n\r\n");
  unlink(path.c_str());
  CWWindowCapture* cap = CWWindowCapture::getInstance("x");
  EXPECT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 0);
  cap->freeInstance("x");
  if (old)
    setenv("DISPLAY", saved.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace
