// link: media runtime
// CPU per camera picture at 1280x720 for the three capture paths: MJPEG
// passed through, MJPEG decoded and encoded to H.264, YUYV encoded to
// H.264. A scripted camera serves ffmpeg-made pictures as fast as they are
// taken (its copy into the mapped buffer, which a real driver does by DMA,
// is included). Process CPU time per delivered picture.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "media/media_types.h"
#include "media/v4l2_device.h"
#include "media/v4l2_scripted.h"
#include "media/wvideo_capture.h"

namespace {

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int64_t pictures = 0;
  int64_t bytes = 0;
};

void on_picture(uint8_t* data, int len, int extra, void* user) {
  auto* c = static_cast<Counter*>(user);
  std::lock_guard<std::mutex> lock(c->mu);
  c->pictures++;
  c->bytes += len;
  c->cv.notify_all();
}

bool sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

// Plain storage: still valid when the clean-up runs at exit.
char g_dir[64];

// Pictures for the scripted camera, made once.
std::string camera_dir() {
  if (g_dir[0]) return g_dir;
  snprintf(g_dir, sizeof(g_dir), "/tmp/vc_bench_cam_XXXXXX");
  if (!mkdtemp(g_dir)) abort();
  std::string dir = g_dir;
  const std::string src = "-f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 60 ";
  const std::string ff = "ffmpeg -hide_banner -nostdin -loglevel error -y ";
  if (!sh("mkdir -p " + dir + "/jpeg") ||
      !sh(ff + src + "-pix_fmt yuvj422p -q:v 4 " + dir + "/jpeg/%03d.jpg") ||
      !sh(ff + src + "-pix_fmt yuyv422 -f rawvideo " + dir + "/hd.yuyv"))
    abort();
  return dir;
}

// A camera that offers only the one format, so that the path is fixed.
void camera_bench(benchmark::State& state, int codec, const char* only) {
  av_log_set_level(AV_LOG_ERROR);
  std::string desc = camera_dir() + "/camera_" + only + ".txt";
  FILE* f = fopen(desc.c_str(), "w");
  fprintf(f, "device Bench Camera\nrealtime 0\nformat %s 1280x720 30\nframes MJPG 1280x720 jpeg\n"
          "frames YUYV 1280x720 hd.yuyv\n", only);
  fclose(f);
  std::unique_ptr<CV4l2System> sys(v4l2_scripted_load(desc.c_str()));
  v4l2_set_system(sys.get());
  CWVideoCapture* cap = CWVideoCapture::getInstance(0);
  if (!cap->initCapture(codec, 1280, 720, 30, 0)) {
    state.SkipWithError("initCapture failed");
    cap->freeInstance(0);
    v4l2_set_system(nullptr);
    return;
  }
  Counter counter;
  cap->addCallback(on_picture, &counter);
  cap->startCapture();
  int64_t seen = 0;
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(counter.mu);
    counter.cv.wait(lock, [&] { return counter.pictures > seen; });
    seen = counter.pictures;
  }
  cap->delCallback(on_picture, &counter);
  cap->freeInstance(0);
  v4l2_set_system(nullptr);
  state.counters["bytes_per_picture"] = seen ? (double)counter.bytes / (double)counter.pictures : 0;
}

void BM_MjpegPassThrough(benchmark::State& state) { camera_bench(state, VIDEO_CODEC_JPEG, "MJPG"); }
void BM_MjpegDecodeEncodeH264(benchmark::State& state) { camera_bench(state, VIDEO_CODEC_H264, "MJPG"); }
void BM_YuyvEncodeH264(benchmark::State& state) { camera_bench(state, VIDEO_CODEC_H264, "YUYV"); }

BENCHMARK(BM_MjpegPassThrough)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MjpegDecodeEncodeH264)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YuyvEncodeH264)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

struct Cleanup {
  ~Cleanup() {
    if (strncmp(g_dir, "/tmp/vc_bench_cam_", 18) == 0) sh(std::string("rm -rf ") + g_dir);
  }
} g_cleanup;

}  // namespace
