// The cameras of the device system: video nodes that capture video (not
// metadata or output nodes), in node order, named by their card name.
#pragma once
#include <cstdint>

#include "media/v4l2_device.h"

constexpr int V4L2_MAX_CAMERAS = 8;

struct V4L2_CAMERA_INFO {
  char path[V4L2_PATH_SIZE];
  char name[33];  // V4L2 card name
};

// Fills at most max cameras of system; returns how many.
int v4l2_list_cameras(CV4l2System* system, V4L2_CAMERA_INFO* out, int max);
// 1 when a node with these QUERYCAP capabilities captures video.
int v4l2_is_capture_node(uint32_t capabilities, uint32_t device_caps);
