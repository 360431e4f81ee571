// The capture devices present now, as entries of the stream list: monitors
// and windows of the X display, cameras, and the sound server's sources.
#include <cstdio>
#include <cstring>

#include "media/pulse_sources.h"
#include "media/v4l2_enum.h"
#include "media/x11_display.h"
#include "media/x11_monitors.h"
#include "media/x11_windows.h"
#include "velocast/rtc_api.h"

namespace {

// Windows listed at most.
constexpr int kMaxWindows = 32;
// Device numbers a streamid names (audiodeviceN, videodeviceN: 0 to 7).
constexpr int kMaxIndexed = 8;

// The word with its number; the first device goes without one.
void device_stream(char* out, size_t size, const char* word, int index) {
  if (index == 0) {
    snprintf(out, size, "%s", word);
  } else {
    snprintf(out, size, "%s%d", word, index);
  }
}

// A window title as a streamid names it: everything but letters and digits
// percent-encoded (velocast decodes the name).
void encode_title(const char* title, char* out, size_t size) {
  static const char hex[] = "0123456789ABCDEF";
  size_t o = 0;
  for (const unsigned char* p = (const unsigned char*)title; *p && o + 4 < size; p++) {
    bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
    if (plain) {
      out[o++] = (char)*p;
    } else {
      out[o++] = '%';
      out[o++] = hex[*p >> 4];
      out[o++] = hex[*p & 15];
    }
  }
  out[o] = '\0';
}

struct WindowWalk {
  RTC_DEVICE_VISIT visit;
  void* user;
  int count;
};

bool on_window(const X11_WINDOW_INFO* info, void* user) {
  WindowWalk* w = static_cast<WindowWalk*>(user);
  char encoded[3 * X11_TITLE_SIZE + 8];
  encode_title(info->title, encoded, sizeof(encoded));
  char stream[sizeof(encoded) + 8];
  snprintf(stream, sizeof(stream), "window=%s", encoded);
  w->visit("window", stream, info->title, info->width, info->height, w->user);
  return ++w->count < kMaxWindows;
}

void x11_devices(RTC_DEVICE_VISIT visit, void* user) {
  Display* dpy = x11_open_display(nullptr);
  if (!dpy) return;
  X11_MONITOR monitors[X11_MAX_MONITORS];
  int n = x11_get_monitors(dpy, monitors, X11_MAX_MONITORS);
  for (int i = 0; i < n && i < kMaxIndexed; i++) {
    char stream[32];
    device_stream(stream, sizeof(stream), "screenlive", i);
    visit("screen", stream, monitors[i].name, monitors[i].width, monitors[i].height, user);
  }
  WindowWalk walk = {visit, user, 0};
  x11_walk_windows(dpy, on_window, &walk);
  x11_close_display(dpy);
}

struct AudioWalk {
  RTC_DEVICE_VISIT visit;
  void* user;
  int count;
};

bool on_source(const PULSE_SOURCE* source, void* user) {
  AudioWalk* a = static_cast<AudioWalk*>(user);
  char stream[32];
  device_stream(stream, sizeof(stream), "audiodevice", a->count);
  a->visit("audio", stream, source->description[0] ? source->description : source->name, 0, 0, a->user);
  return ++a->count < kMaxIndexed;
}

}  // namespace

void rtc_api_visit_devices(RTC_DEVICE_VISIT visit, void* user) {
  if (!visit) return;
  x11_devices(visit, user);
  V4L2_CAMERA_INFO cams[V4L2_MAX_CAMERAS];
  int n = v4l2_list_cameras(v4l2_system(), cams, V4L2_MAX_CAMERAS);
  for (int i = 0; i < n && i < kMaxIndexed; i++) {
    char stream[32];
    device_stream(stream, sizeof(stream), "videodevice", i);
    visit("camera", stream, cams[i].name, 0, 0, user);
  }
  AudioWalk audio = {visit, user, 0};
  int error = 0;
  pulse_enum_sources(on_source, &audio, &error);
}
