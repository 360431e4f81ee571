// Listing of capture devices and windows for -l. Devices are found through
// V4L2 here; the audio endpoints and windows come with their capture code.
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "velocast/rtc_cmdline.h"

namespace {

// Prints the listing that a word from the command line asks for. For video it collects the
// numbered nodes under /dev, asks each through V4L2 whether it captures, and prints the names of
// those that do. The audio and window listings consist of their headings.
constexpr int RTC_MAX_VIDEO_DEVICES = 8;

// /dev/videoN numbers in ascending order.
std::vector<int> video_nodes() {
  std::vector<int> nodes;
  DIR* dir = opendir("/dev");
  if (!dir) return nodes;
  while (dirent* e = readdir(dir)) {
    if (strncmp(e->d_name, "video", 5) != 0) continue;
    char* end = nullptr;
    long n = strtol(e->d_name + 5, &end, 10);
    // Accepts names with digits up to the end: "video0" passes, "video" and "video1a" do not.
    if (end != e->d_name + 5 && *end == '\0' && n >= 0) nodes.push_back((int)n);
  }
  closedir(dir);
  // readdir gives no fixed order. Sorting by number puts 10 after 2, which sorting by name would
  // not.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

// Name of a node that captures video, or false (metadata and output nodes).
bool capture_name(int node, char* name, size_t size) {
  char path[32];
  snprintf(path, sizeof(path), "/dev/video%d", node);
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  v4l2_capability cap;
  memset(&cap, 0, sizeof(cap));
  bool ok = ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
  close(fd);
  if (!ok) return false;
  // With the device-caps bit set, capabilities describes the whole physical device and device_caps
  // just this node. Testing the former would let a camera's metadata node through.
  uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) return false;
  snprintf(name, size, "%.*s", (int)sizeof(cap.card), (const char*)cap.card);
  return true;
}

void list_video(FILE* out) {
  fputs("\r\nAvailable video capture device : \r\n\r\n", out);
  int index = 0;
  for (int node : video_nodes()) {
    // The limit counts devices listed, not nodes tried.
    if (index >= RTC_MAX_VIDEO_DEVICES) break;
    char name[64];
    if (!capture_name(node, name, sizeof(name))) continue;
    // The index is the position in this list, not the node number: if video1 does not capture,
    // video2 gets index 1.
    fprintf(out, "index : %d, name : %s\r\n", index++, name);
  }
}

void list_audio(FILE* out) { fputs("\r\nAvailable audio capture device : \r\n\r\n", out); }

void list_windows(FILE* out) { fputs("\r\nAvailable window name : \r\n\r\n", out); }

}  // namespace

int rtc_print_list(FILE* out, const char* word) {
  if (!strcmp(word, "videodevice")) {
    list_video(out);
  } else if (!strcmp(word, "audiodevice")) {
    list_audio(out);
  } else if (!strcmp(word, "device")) {
    list_video(out);
    list_audio(out);
  } else if (!strcmp(word, "window")) {
    list_windows(out);
  } else {
    // Nothing has been printed for an unknown word, so the caller can show the usage text instead.
    return 0;
  }
  fflush(out);
  return 1;
}
