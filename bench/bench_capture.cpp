// link: media runtime
// Screen capture and H.264 encoding of a 1280x720 desktop at 25 pictures a
// second on a private Xvfb: a still desktop and one that changes every
// picture, through libframegrab.so (pictures only on change) and through the
// paced capture thread. Each iteration is one second of capture; the
// counters give this process's CPU (capture, encoding, and the drawing
// client), the X server's CPU, pictures and kbit/s coded.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "media/framegrab_loader.h"
#include "media/wscreen_capture.h"
#include "runtime/sys_os.h"
#include "tests/unit/media/desk_framegrab.h"
#include "tests/unit/media/desk_xclient.h"
#include "tests/unit/media/desk_xvfb.h"

namespace {

DeskXvfb* server() {
  static DeskXvfb* x = [] {
    av_log_set_level(AV_LOG_QUIET);
    DeskXvfb* s = new DeskXvfb();
    if (!s->start()) {
      fprintf(stderr, "Xvfb did not start\n");
      exit(1);
    }
    return s;
  }();
  return x;
}

double process_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU seconds a child process has used (user + system).
double child_cpu_s(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');
  unsigned long ut = 0, st = 0;
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) return 0;
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

struct Counter {
  std::atomic<uint64_t> pictures{0}, bytes{0};
  static void callback(uint8_t*, int len, int, void* user) {
    Counter* c = static_cast<Counter*>(user);
    c->pictures++;
    c->bytes += (uint64_t)len;
  }
};

// Redraws a pattern of boxes at new places every 40 ms on its own X
// connection: the whole screen changes with every picture.
class Drawer {
 public:
  void start() {
    run_ = true;
    thread_ = std::thread([this] {
      DeskXClient c;
      if (!c.open()) return;
      GC gc = XCreateGC(c.display(), c.root(), 0, nullptr);
      for (unsigned n = 0; run_; n++) {
        for (int i = 0; i < 64; i++) {
          XSetForeground(c.display(), gc, (n * 2654435761u + (unsigned)i * 40503u) & 0xffffff);
          XFillRectangle(c.display(), c.root(), gc, (int)((i % 8) * 160 + n * 7 % 160) - 80,
                         (int)((i / 8) * 90 + n * 5 % 90) - 45, 160, 90);
        }
        XSync(c.display(), False);
        sys_os_sleep_ms(40);
      }
      XFreeGC(c.display(), gc);
    });
  }
  void stop() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> run_{false};
  std::thread thread_;
};

void BM_ScreenCapture(benchmark::State& state) {
  bool library = state.range(0) != 0;
  bool changing = state.range(1) != 0;
  DeskXvfb* x = server();
  {
    DeskXClient c;
    if (c.open()) c.setRootBackground(0x305070);
  }
  framegrab_set_dir(library ? desk_framegrab_dir().c_str() : "");
  CWScreenCapture* cap = CWScreenCapture::getInstance(0);
  if (!cap || !cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0) || cap->usesLibrary() != library) {
    state.SkipWithError("capture set-up failed");
    if (cap) cap->freeInstance(0);
    return;
  }
  Counter count;
  cap->addCallback(Counter::callback, &count);
  Drawer drawer;
  if (changing) drawer.start();
  cap->startCapture();
  sys_os_sleep_ms(1500);  // past the pictures that follow a start

  double cpu = 0, xcpu = 0, wall = 0;
  uint64_t pictures = 0, bytes = 0;
  for (auto _ : state) {
    uint64_t p0 = count.pictures, b0 = count.bytes;
    double c0 = process_cpu_s(), x0 = child_cpu_s(x->pid());
    uint64_t t0 = sys_os_get_us();
    sys_os_sleep_ms(1000);
    double secs = (double)(sys_os_get_us() - t0) / 1e6;
    state.SetIterationTime(secs);
    wall += secs;
    cpu += process_cpu_s() - c0;
    xcpu += child_cpu_s(x->pid()) - x0;
    pictures += count.pictures - p0;
    bytes += count.bytes - b0;
  }
  drawer.stop();
  cap->delCallback(Counter::callback, &count);
  cap->freeInstance(0);
  framegrab_set_dir(nullptr);
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  state.counters["xserver_cpu_pct"] = 100.0 * xcpu / wall;
  state.counters["pictures_per_s"] = (double)pictures / wall;
  state.counters["kbit_per_s"] = (double)bytes * 8.0 / 1000.0 / wall;
}

BENCHMARK(BM_ScreenCapture)
    ->ArgNames({"library", "changing"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
