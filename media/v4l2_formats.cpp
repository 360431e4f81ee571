#include "media/v4l2_formats.h"

#include <linux/videodev2.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

struct CameraSubtype {
  uint32_t fourcc;
  int code;
  int swap_uv;
};

// Looked up in this order; the zero entry ends the table.
const CameraSubtype kSubtypes[] = {
    {V4L2_PIX_FMT_YUV420, 2, 0},  {V4L2_PIX_FMT_YUYV, 1, 0},   {V4L2_PIX_FMT_YVYU, 3, 0},
    {V4L2_PIX_FMT_UYVY, 4, 0},    {V4L2_PIX_FMT_YVU420, 2, 1}, {V4L2_PIX_FMT_NV12, 5, 0},
    {V4L2_PIX_FMT_NV21, 6, 0},    {V4L2_PIX_FMT_RGB24, 7, 0},  {V4L2_PIX_FMT_BGR24, 12, 0},
    {V4L2_PIX_FMT_BGR32, 8, 0},   {V4L2_PIX_FMT_XBGR32, 8, 0}, {V4L2_PIX_FMT_ABGR32, 8, 0},
    {V4L2_PIX_FMT_MJPEG, CAMERA_FMT_MJPEG, 0},                 {V4L2_PIX_FMT_JPEG, CAMERA_FMT_MJPEG, 0},
    {0, 0, 0},
};

}  // namespace

int v4l2_format_code(uint32_t fourcc, int* swap_uv) {
  for (const CameraSubtype* s = kSubtypes; s->code != 0; s++) {
    if (s->fourcc != fourcc) continue;
    if (swap_uv) *swap_uv = s->swap_uv;
    return s->code;
  }
  if (swap_uv) *swap_uv = 0;
  return 0;
}

int camera_format_pix_fmt(int format_code) {
  switch (format_code) {
    case 1: return AV_PIX_FMT_YUYV422;
    case 2: return AV_PIX_FMT_YUV420P;
    case 3: return AV_PIX_FMT_YVYU422;
    case 4: return AV_PIX_FMT_UYVY422;
    case 5: return AV_PIX_FMT_NV12;
    case 6: return AV_PIX_FMT_NV21;
    case 7: return AV_PIX_FMT_RGB24;
    case 8: return AV_PIX_FMT_BGRA;
    case 9: return AV_PIX_FMT_ARGB;
    case 10: return AV_PIX_FMT_BGRA;
    case 11: return AV_PIX_FMT_YUV420P;
    case 12: return AV_PIX_FMT_BGR24;
    case 13: return AV_PIX_FMT_RGBA;
    case 14: return AV_PIX_FMT_YUV422P;
    default: return AV_PIX_FMT_NONE;
  }
}
