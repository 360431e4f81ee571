// Camera pixel formats: V4L2 pixel formats to the camera format codes of the
// capture object, and format codes to FFmpeg pixel formats.
#pragma once
#include <cstdint>

// Camera format code of MJPEG pictures.
constexpr int CAMERA_FMT_MJPEG = 15;

// Format code of a V4L2 pixel format, 0 when the capture cannot use it.
// *swap_uv (may be null) is set when the chroma planes come V before U.
int v4l2_format_code(uint32_t fourcc, int* swap_uv);
// FFmpeg pixel format (AVPixelFormat) of a format code; -1 (none) for
// MJPEG and unknown codes.
int camera_format_pix_fmt(int format_code);
