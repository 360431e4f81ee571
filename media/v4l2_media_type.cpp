#include "media/v4l2_media_type.h"

#include <linux/videodev2.h>

#include <cmath>
#include <cstring>

#include "media/media_types.h"
#include "media/v4l2_formats.h"

namespace {

bool is_mjpeg(uint32_t fourcc) { return v4l2_format_code(fourcc, nullptr) == CAMERA_FMT_MJPEG; }

bool is_raw(uint32_t fourcc) {
  int code = v4l2_format_code(fourcc, nullptr);
  return code != 0 && code != CAMERA_FMT_MJPEG;
}

int add_type(V4L2_MEDIA_TYPE* out, int n, int max, uint32_t fourcc, uint32_t w, uint32_t h) {
  if (n >= max || w == 0 || h == 0 || w > 16384 || h > 16384) return n;
  out[n] = V4L2_MEDIA_TYPE{fourcc, (int)w, (int)h};
  return n + 1;
}

bool in_steps(uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
  return v >= lo && v <= hi && (step == 0 || (v - lo) % step == 0);
}

int add_sizes(CV4l2Device* dev, uint32_t fourcc, int want_w, int want_h, V4L2_MEDIA_TYPE* out, int n, int max) {
  for (uint32_t i = 0; n < max; i++) {
    v4l2_frmsizeenum s;
    memset(&s, 0, sizeof(s));
    s.index = i;
    s.pixel_format = fourcc;
    if (dev->xioctl(VIDIOC_ENUM_FRAMESIZES, &s) != 0) break;
    if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      n = add_type(out, n, max, fourcc, s.discrete.width, s.discrete.height);
      continue;
    }
    const v4l2_frmsize_stepwise& r = s.stepwise;
    if (want_w > 0 && want_h > 0 && in_steps((uint32_t)want_w, r.min_width, r.max_width, r.step_width) &&
        in_steps((uint32_t)want_h, r.min_height, r.max_height, r.step_height))
      n = add_type(out, n, max, fourcc, (uint32_t)want_w, (uint32_t)want_h);
    n = add_type(out, n, max, fourcc, r.max_width, r.max_height);
    break;  // a range is the only entry
  }
  return n;
}

typedef bool (*TypeFilter)(uint32_t fourcc);

// One search over the types that pass the filter.
bool search(CV4l2Device* dev, const V4L2_MEDIA_TYPE* types, int n, TypeFilter filter, int width, int height) {
  int best = -1;
  int64_t best_area = 0;
  for (int i = 0; i < n; i++) {
    const V4L2_MEDIA_TYPE& t = types[i];
    if (!filter(t.fourcc)) continue;
    if (t.width == width && t.height == height) {
      if (v4l2_set_type(dev, t)) return true;
      continue;
    }
    int64_t area = (int64_t)t.width * t.height;
    if (best < 0 || area > best_area) {
      best = i;
      best_area = area;
    }
  }
  return best >= 0 && v4l2_set_type(dev, types[best]);
}

// Lowest and highest rate the current type offers, and its current rate.
bool rate_range(CV4l2Device* dev, double* lo, double* hi, double* cur) {
  v4l2_format f;
  memset(&f, 0, sizeof(f));
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (dev->xioctl(VIDIOC_G_FMT, &f) != 0) return false;
  bool any = false;
  for (uint32_t i = 0; i < 64; i++) {
    v4l2_frmivalenum iv;
    memset(&iv, 0, sizeof(iv));
    iv.index = i;
    iv.pixel_format = f.fmt.pix.pixelformat;
    iv.width = f.fmt.pix.width;
    iv.height = f.fmt.pix.height;
    if (dev->xioctl(VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) break;
    v4l2_fract slow = iv.discrete, fast = iv.discrete;
    if (iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
      slow = iv.stepwise.max;
      fast = iv.stepwise.min;
    }
    if (slow.numerator == 0 || fast.numerator == 0) continue;
    double a = (double)slow.denominator / slow.numerator, b = (double)fast.denominator / fast.numerator;
    if (!any || a < *lo) *lo = a;
    if (!any || b > *hi) *hi = b;
    any = true;
    if (iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  if (!any) return false;
  v4l2_streamparm p;
  memset(&p, 0, sizeof(p));
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (dev->xioctl(VIDIOC_G_PARM, &p) != 0 || !(p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) return false;
  const v4l2_fract& t = p.parm.capture.timeperframe;
  if (t.numerator == 0) return false;
  *cur = (double)t.denominator / t.numerator;
  return true;
}

}  // namespace

int v4l2_rate_num(double rate) {
  return rate != std::floor(rate) ? 1 + (int)(rate * 1001) : (int)(rate * 1001);
}

int v4l2_native_types(CV4l2Device* dev, int want_w, int want_h, V4L2_MEDIA_TYPE* out, int max) {
  int n = 0;
  for (uint32_t i = 0; i < 64 && n < max; i++) {
    v4l2_fmtdesc d;
    memset(&d, 0, sizeof(d));
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (dev->xioctl(VIDIOC_ENUM_FMT, &d) != 0) break;
    n = add_sizes(dev, d.pixelformat, want_w, want_h, out, n, max);
  }
  return n;
}

bool v4l2_set_type(CV4l2Device* dev, const V4L2_MEDIA_TYPE& type) {
  v4l2_format f;
  memset(&f, 0, sizeof(f));
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.pixelformat = type.fourcc;
  f.fmt.pix.width = (uint32_t)type.width;
  f.fmt.pix.height = (uint32_t)type.height;
  f.fmt.pix.field = V4L2_FIELD_NONE;
  if (dev->xioctl(VIDIOC_S_FMT, &f) != 0) return false;
  return f.fmt.pix.pixelformat == type.fourcc && (int)f.fmt.pix.width == type.width &&
         (int)f.fmt.pix.height == type.height;
}

bool v4l2_choose_type(CV4l2Device* dev, int codec, int width, int height) {
  V4L2_MEDIA_TYPE types[V4L2_MAX_TYPES];
  int n = v4l2_native_types(dev, width, height, types, V4L2_MAX_TYPES);
  if (codec == VIDEO_CODEC_JPEG && search(dev, types, n, is_mjpeg, width, height)) return true;
  if (search(dev, types, n, is_raw, width, height)) return true;
  return search(dev, types, n, is_mjpeg, width, height);
}

void v4l2_apply_framerate(CV4l2Device* dev, double framerate) {
  if (!(framerate > 0)) return;
  double lo = 0, hi = 0, cur = 0;
  if (!rate_range(dev, &lo, &hi, &cur)) return;
  double min_rate = std::floor(lo), max_rate = std::floor(hi);
  double rate = framerate < min_rate ? min_rate : std::fmin(max_rate, framerate);
  if (rate == std::floor(cur) || rate <= 0) return;
  v4l2_streamparm p;
  memset(&p, 0, sizeof(p));
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  p.parm.capture.timeperframe = v4l2_fract{1001, (uint32_t)v4l2_rate_num(rate)};
  dev->xioctl(VIDIOC_S_PARM, &p);
}
