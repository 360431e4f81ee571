// A scripted V4L2 camera: answers the capture ioctls as a webcam does from a
// small description, and serves pictures from files. Used by the unit tests
// and, through the VELOCAST_TEST_V4L2 variable (test-only, read only when it
// is set), by end-to-end runs of velocast where no camera exists.
//
// Description format: a text file, one directive per line, blanks between
// words, "#" starts a comment. Relative paths are taken from the folder of
// the description file.
//
//   device <card name>              starts a camera; the rest of the line is
//                                   its name (at most 31 characters)
//   caps capture|metadata|output    what the node does (default capture);
//                                   only capture nodes are listed as cameras
//   format <fourcc> <W>x<H> <fps>...
//                                   one frame size of a pixel format with
//                                   the frame rates it offers; the first rate
//                                   is the one the camera starts with.
//                                   fourcc: MJPG, JPEG, YUYV, YVYU, UYVY,
//                                   YU12, YV12, NV12, RGB3, BGR3, BGR4, XR24
//   frames <fourcc> <W>x<H> <path>  the pictures for that format and size:
//                                   compressed formats, a folder with one
//                                   picture per file (taken in name order) or
//                                   a single file; raw formats, one file of
//                                   whole pictures back to back. Raw formats
//                                   without frames get a moving test pattern.
//   unplug_after <n>                the camera disappears (ENODEV) after it
//                                   has served n pictures
//   realtime 0|1                    1 (default): pictures come at the frame
//                                   rate; 0: as fast as they are asked for
//
// Example:
//   device Scripted Camera
//   format MJPG 1280x720 30 15
//   format YUYV 640x480 30
//   format YUYV 320x240 15
//   frames MJPG 1280x720 jpeg720
//   frames YUYV 640x480 vga.yuyv
#pragma once
#include "media/v4l2_device.h"

// What a scripted camera was asked to do, for tests.
struct V4L2_SCRIPT_STATS {
  int s_fmt_calls;
  int s_parm_calls;
  int streamon_calls;
  int frames_served;
  uint32_t last_s_parm_num;  // time per frame of the last S_PARM
  uint32_t last_s_parm_den;
};

// Loads a description; null (with a log line) when it cannot be read or
// names no camera. The caller owns the result.
CV4l2System* v4l2_scripted_load(const char* path);
// Counters of camera i of a loaded scripted system (zeros when out of range).
V4L2_SCRIPT_STATS v4l2_scripted_stats(CV4l2System* system, int index);
