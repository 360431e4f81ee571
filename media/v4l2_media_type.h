// Choice of the camera's media type (pixel format and frame size) and of its
// frame rate, through V4L2 format negotiation.
#pragma once
#include <cstdint>

#include "media/v4l2_device.h"

struct V4L2_MEDIA_TYPE {
  uint32_t fourcc;
  int width;
  int height;
};

constexpr int V4L2_MAX_TYPES = 256;

// The camera's types in its own order: each pixel format with each of its
// frame sizes. A stepwise size range gives the wanted size when it lies in
// the range, then the largest size.
int v4l2_native_types(CV4l2Device* dev, int want_w, int want_h, V4L2_MEDIA_TYPE* out, int max);
// Makes a type current; true only when the driver took it as asked.
bool v4l2_set_type(CV4l2Device* dev, const V4L2_MEDIA_TYPE& type);
// Three searches, the first that succeeds wins: MJPEG types (only when
// MJPEG is wanted), raw types of the format table, MJPEG types. Each takes
// a type of exactly the wanted size at once, else the largest one.
bool v4l2_choose_type(CV4l2Device* dev, int codec, int width, int height);
// Clamps a positive frame rate to what the current type offers and sets it
// when it differs from the current rate. Failures are ignored.
void v4l2_apply_framerate(CV4l2Device* dev, double framerate);
// The 1001-based rate number of a frame rate (as the encoder computes it).
int v4l2_rate_num(double rate);
