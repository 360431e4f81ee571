// Pictures for the desktop capture tests: coded video from a capture object
// collected and decoded back to BGRA, and colour checks with the tolerance
// that lossy coding needs.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "media/video_decoder.h"
#include "runtime/sys_os.h"

struct DeskPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgra;  // top-down, stride width * 4

  // Colour at (x, y) as 0xRRGGBB.
  unsigned long at(int x, int y) const {
    const uint8_t* p = &bgra[((size_t)y * width + x) * 4];
    return ((unsigned long)p[2] << 16) | ((unsigned long)p[1] << 8) | p[0];
  }
};

inline bool desk_color_near(unsigned long a, unsigned long b, int tolerance) {
  for (int shift = 0; shift <= 16; shift += 8) {
    int d = (int)((a >> shift) & 0xff) - (int)((b >> shift) & 0xff);
    if (std::abs(d) > tolerance) return false;
  }
  return true;
}

// Collects the coded pictures a capture object hands out (any thread).
class DeskVideoSink {
 public:
  static void callback(uint8_t* data, int len, int extra, void* user) {
    DeskVideoSink* self = static_cast<DeskVideoSink*>(user);
    std::lock_guard<std::mutex> g(self->lock_);
    self->packets_.emplace_back(data, data + len);
    self->times_.push_back(sys_os_get_ms());
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock_);
    return packets_.size();
  }
  // Packets that arrived in [from_ms, to_ms) of the millisecond tick.
  size_t countBetween(uint32_t from_ms, uint32_t to_ms) {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (uint32_t t : times_)
      if ((int32_t)(t - from_ms) >= 0 && (int32_t)(t - to_ms) < 0) n++;
    return n;
  }
  std::vector<std::vector<uint8_t>> packets() {
    std::lock_guard<std::mutex> g(lock_);
    return packets_;
  }
  bool waitFor(size_t n, int timeout_ms) {
    for (int i = 0; i < timeout_ms / 10; i++) {
      if (count() >= n) return true;
      sys_os_sleep_ms(10);
    }
    return count() >= n;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    packets_.clear();
    times_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<uint32_t> times_;
};

// Decodes H.264 access units; keeps the last picture as BGRA.
class DeskDecoder {
 public:
  DeskDecoder() { dec_.setCallback(onPicture, this); }
  ~DeskDecoder() { sws_freeContext(sws_); }
  bool decodeAll(const std::vector<std::vector<uint8_t>>& packets) {
    if (!dec_.isInitialized() && !dec_.init(AV_CODEC_ID_H264, nullptr, 0)) return false;
    int64_t ts = 0;
    for (auto p : packets) dec_.decode(p.data(), (int)p.size(), ts++);
    dec_.flush();
    return pictures_ > 0;
  }
  int pictures() const { return pictures_; }
  const DeskPicture& last() const { return last_; }

 private:
  static void onPicture(AVFrame* f, void* user) {
    DeskDecoder* self = static_cast<DeskDecoder*>(user);
    self->pictures_++;
    DeskPicture& p = self->last_;
    p.width = f->width;
    p.height = f->height;
    p.bgra.assign((size_t)f->width * f->height * 4, 0);
    self->sws_ = sws_getCachedContext(self->sws_, f->width, f->height, (AVPixelFormat)f->format, f->width, f->height,
                                      AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {p.bgra.data(), nullptr, nullptr, nullptr};
    int stride[4] = {f->width * 4, 0, 0, 0};
    sws_scale(self->sws_, f->data, f->linesize, 0, f->height, dst, stride);
  }
  CVideoDecoder dec_;
  SwsContext* sws_ = nullptr;
  int pictures_ = 0;
  DeskPicture last_;
};
