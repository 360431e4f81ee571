#include "media/v4l2_enum.h"

#include <linux/videodev2.h>

#include <cstdio>
#include <cstring>

namespace {

// Card name of a node that captures video, or false.
bool query_camera(CV4l2System* system, const char* path, char* name, size_t size) {
  CV4l2Device* dev = system->openNode(path);
  if (!dev) return false;
  v4l2_capability cap;
  memset(&cap, 0, sizeof(cap));
  bool ok = dev->xioctl(VIDIOC_QUERYCAP, &cap) == 0 && v4l2_is_capture_node(cap.capabilities, cap.device_caps);
  delete dev;
  if (ok) snprintf(name, size, "%.*s", (int)sizeof(cap.card), (const char*)cap.card);
  return ok;
}

}  // namespace

int v4l2_is_capture_node(uint32_t capabilities, uint32_t device_caps) {
  uint32_t caps = (capabilities & V4L2_CAP_DEVICE_CAPS) ? device_caps : capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) ? 1 : 0;
}

int v4l2_list_cameras(CV4l2System* system, V4L2_CAMERA_INFO* out, int max) {
  if (!system || !out || max <= 0) return 0;
  static_assert(V4L2_MAX_NODES <= 64, "node list lives on the stack");
  char nodes[V4L2_MAX_NODES][V4L2_PATH_SIZE];
  int n = system->listNodes(nodes, V4L2_MAX_NODES);
  int count = 0;
  for (int i = 0; i < n && count < max; i++) {
    V4L2_CAMERA_INFO& info = out[count];
    if (!query_camera(system, nodes[i], info.name, sizeof(info.name))) continue;
    snprintf(info.path, sizeof(info.path), "%s", nodes[i]);
    count++;
  }
  return count;
}
