// Records of a scripted-camera description (media/v4l2_scripted.h) and
// their reader; shared by the scripted system and its devices.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/v4l2_scripted.h"

struct V4L2_SCRIPT_FORMAT {
  uint32_t fourcc;
  int width;
  int height;
  std::vector<double> rates;  // first = the rate the camera starts with
};

struct V4L2_SCRIPT_FRAMES {
  uint32_t fourcc;
  int width;
  int height;
  std::string path;
};

struct V4L2_SCRIPT_CAMERA {
  char card[32];
  uint32_t device_caps;
  std::vector<V4L2_SCRIPT_FORMAT> formats;
  std::vector<V4L2_SCRIPT_FRAMES> frames;
  int unplug_after;  // -1: never
  bool realtime;
  // Shared with the devices opened on it.
  void* mutex;
  bool unplugged;
  V4L2_SCRIPT_STATS stats;
};

struct V4L2_SCRIPT_DESC {
  std::vector<std::unique_ptr<V4L2_SCRIPT_CAMERA>> cameras;
  ~V4L2_SCRIPT_DESC();
};

// Reads the description text; relative frame paths are joined to base_dir.
// False with a log line naming the bad line.
bool v4l2_script_parse(const char* text, const std::string& base_dir, V4L2_SCRIPT_DESC* desc);
// Bytes of one raw picture (0 for compressed or unknown formats) and of one
// row of its first plane.
uint32_t v4l2_script_image_size(uint32_t fourcc, int width, int height);
uint32_t v4l2_script_line_size(uint32_t fourcc, int width);
bool v4l2_script_compressed(uint32_t fourcc);
