// Helpers of the camera tests: pictures made by ffmpeg, a scripted camera
// installed from a description, a thread-safe collector of coded pictures
// and a decoder that turns them back into luma planes.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "media/v4l2_device.h"
#include "media/v4l2_scripted.h"
#include "media/video_decoder.h"
#include "tests/unit/media/media_test_util.h"

typedef std::vector<uint8_t> CamBytes;

// A folder for the run's pictures, removed at the end.
inline std::string cam_make_dir() {
  char tmpl[] = "/tmp/vc_cam_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? dir : "";
}

inline void cam_remove_dir(const std::string& dir) {
  if (dir.rfind("/tmp/vc_cam_", 0) != 0) return;
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

// n JPEG pictures of the moving test pattern, 4:2:2 as webcams send them.
inline bool cam_make_jpegs(const std::string& dir, int w, int h, int n) {
  if (system(("mkdir -p '" + dir + "'").c_str()) != 0) return false;
  return run_ffmpeg("-f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
                    ":rate=30 -frames:v " + std::to_string(n) + " -pix_fmt yuvj422p -q:v 3 '" + dir + "/%03d.jpg'");
}

// n raw pictures back to back in an FFmpeg pixel format (yuyv422, nv12 ...).
inline bool cam_make_raw(const std::string& path, const char* pix_fmt, int w, int h, int n) {
  return run_ffmpeg("-f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30 -frames:v " +
                    std::to_string(n) + " -pix_fmt " + pix_fmt + " -f rawvideo '" + path + "'");
}

// Writes a description and installs its scripted system for the test.
class CamScript {
 public:
  CamScript(const std::string& dir, const std::string& text) {
    path_ = dir + "/camera" + std::to_string(counter()++) + ".txt";
    FILE* f = fopen(path_.c_str(), "w");
    if (f) {
      fputs(text.c_str(), f);
      fclose(f);
    }
    sys_.reset(v4l2_scripted_load(path_.c_str()));
    v4l2_set_system(sys_.get());
  }
  ~CamScript() { v4l2_set_system(nullptr); }
  CV4l2System* system() { return sys_.get(); }
  V4L2_SCRIPT_STATS stats(int i = 0) { return v4l2_scripted_stats(sys_.get(), i); }
  const std::string& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string path_;
  std::unique_ptr<CV4l2System> sys_;
};

// Coded pictures as a consumer receives them.
struct CamCollector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CamBytes> packets;
  int bad_extra = 0;

  static void callback(uint8_t* data, int len, int extra, void* user) {
    auto* c = static_cast<CamCollector*>(user);
    std::lock_guard<std::mutex> lock(c->mu);
    if (extra != 1) c->bad_extra++;
    c->packets.emplace_back(data, data + len);
    c->cv.notify_all();
  }
  bool wait_for(size_t n, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return packets.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return packets.size();
  }
  std::vector<CamBytes> take() {
    std::lock_guard<std::mutex> lock(mu);
    return packets;
  }
};

// A decoded picture's size and luma rows (no padding).
struct CamPicture {
  int width = 0;
  int height = 0;
  CamBytes luma;
};

// Decodes coded pictures of one codec with FFmpeg; every picture is kept.
class CamDecoder {
 public:
  explicit CamDecoder(int codec_id) {
    dec_.setCallback(on_picture, this);
    ok_ = dec_.init(codec_id, nullptr, 0);
  }
  bool ok() const { return ok_; }
  bool decode(const CamBytes& data) {
    CamBytes padded(data);
    padded.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    return dec_.decode(padded.data(), (int)data.size(), 0);
  }
  void flush() { dec_.flush(); }
  std::vector<CamPicture> pictures;

 private:
  static void on_picture(AVFrame* f, void* user) {
    CamPicture p;
    p.width = f->width;
    p.height = f->height;
    for (int y = 0; y < f->height; y++) p.luma.insert(p.luma.end(), f->data[0] + (size_t)y * f->linesize[0],
                                                      f->data[0] + (size_t)y * f->linesize[0] + f->width);
    static_cast<CamDecoder*>(user)->pictures.push_back(p);
  }
  CVideoDecoder dec_;
  bool ok_ = false;
};

// Full-range (JPEG) luma in the limited range that the H.264 output uses.
inline CamPicture cam_limited_range(const CamPicture& full) {
  CamPicture out = full;
  for (uint8_t& y : out.luma) y = (uint8_t)(16 + (y * 219 + 127) / 255);
  return out;
}

// Mean absolute luma difference of two pictures of the same size (255 when
// the sizes differ).
inline double cam_luma_diff(const CamPicture& a, const CamPicture& b) {
  if (a.width != b.width || a.height != b.height || a.luma.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.luma.size(); i++) sum += std::abs((int)a.luma[i] - (int)b.luma[i]);
  return sum / (double)a.luma.size();
}
