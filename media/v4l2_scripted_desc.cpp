// Reader of scripted-camera descriptions.
#include "media/v4l2_scripted_desc.h"

#include <linux/videodev2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

// Picture sides up to this limit also keep the byte sizes computed below within 32 bits: 8192x8192
// at 4 bytes a pixel is 268435456 bytes.
constexpr int kMaxCameras = 16;
constexpr int kMaxSide = 8192;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Next blank-separated word of line at *pos, or an empty string.
std::string next_word(const std::string& line, size_t* pos) {
  while (*pos < line.size() && is_blank(line[*pos])) (*pos)++;
  size_t start = *pos;
  while (*pos < line.size() && !is_blank(line[*pos])) (*pos)++;
  return line.substr(start, *pos - start);
}

std::string rest_of(const std::string& line, size_t pos) {
  while (pos < line.size() && is_blank(line[pos])) pos++;
  size_t end = line.size();
  while (end > pos && is_blank(line[end - 1])) end--;
  return line.substr(pos, end - pos);
}

// Takes four characters of any kind, so a code this reader does not know still parses;
// v4l2_script_line_size then gives 0 for it.
bool parse_fourcc(const std::string& word, uint32_t* fourcc) {
  if (word.size() != 4) return false;
  *fourcc = v4l2_fourcc(word[0], word[1], word[2], word[3]);
  return true;
}

bool parse_size(const std::string& word, int* w, int* h) {
  char* end = nullptr;
  // For "1280x720" the first number stops at the "x" and the second has to end the word, so
  // "1280x720p" and "1280x" are both refused.
  long a = strtol(word.c_str(), &end, 10);
  if (end == word.c_str() || (*end != 'x' && *end != 'X')) return false;
  const char* second = end + 1;
  long b = strtol(second, &end, 10);
  if (end == second || *end != '\0') return false;
  // The range is checked while both values are still long, so the casts to int below can't cut
  // anything off.
  if (a <= 0 || b <= 0 || a > kMaxSide || b > kMaxSide) return false;
  *w = (int)a;
  *h = (int)b;
  return true;
}

bool parse_rate(const std::string& word, double* rate) {
  char* end = nullptr;
  double r = strtod(word.c_str(), &end);
  // Written as a negated range test so that "nan", which strtod accepts, is refused too:
  // comparisons with NaN are false.
  if (end == word.c_str() || *end != '\0' || !(r >= 0.1 && r <= 1000.0)) return false;
  *rate = r;
  return true;
}

// The caller takes ownership. The mutex made here is destroyed by ~V4L2_SCRIPT_DESC, not by the
// camera itself, so a camera has to end up in a description's list.
V4L2_SCRIPT_CAMERA* new_camera(const std::string& name) {
  auto* cam = new V4L2_SCRIPT_CAMERA();
  // A name longer than 31 characters is cut to fit and stays null-terminated.
  snprintf(cam->card, sizeof(cam->card), "%s", name.c_str());
  cam->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  cam->unplug_after = -1;
  cam->realtime = true;
  cam->mutex = sys_os_create_mutex();
  cam->unplugged = false;
  cam->stats = V4L2_SCRIPT_STATS();
  return cam;
}

bool parse_caps(const std::string& word, uint32_t* caps) {
  if (word == "capture") {
    *caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  } else if (word == "metadata") {
    *caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  } else if (word == "output") {
    *caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
  } else {
    return false;
  }
  return true;
}

std::string join_path(const std::string& base, const std::string& path) {
  if (path.empty() || path[0] == '/' || base.empty()) return path;
  return base + "/" + path;
}

// One directive for the current camera; false when it is malformed.
bool parse_directive(const std::string& line, const std::string& base, V4L2_SCRIPT_DESC* desc) {
  size_t pos = 0;
  std::string key = next_word(line, &pos);
  // Blank lines and lines holding only a comment end here and count as well formed.
  if (key.empty()) return true;
  if (key == "device") {
    if ((int)desc->cameras.size() >= kMaxCameras) return false;
    std::string name = rest_of(line, pos);
    desc->cameras.emplace_back(new_camera(name.empty() ? "Scripted Camera" : name));
    return true;
  }
  // Settings that come before the first "device" line go to a camera with the default name. A
  // later "device" line then starts a second camera and does not rename this one.
  if (desc->cameras.empty()) desc->cameras.emplace_back(new_camera("Scripted Camera"));
  V4L2_SCRIPT_CAMERA* cam = desc->cameras.back().get();
  if (key == "caps") return parse_caps(next_word(line, &pos), &cam->device_caps);
  if (key == "unplug_after") {
    std::string n = next_word(line, &pos);
    char* end = nullptr;
    long v = strtol(n.c_str(), &end, 10);
    // The empty test is needed because strtol turns a missing number into 0, which would mean
    // unplugging at once. The upper limit keeps the value within an int.
    if (n.empty() || *end != '\0' || v < 0 || v > 1000000000) return false;
    cam->unplug_after = (int)v;
    return true;
  }
  if (key == "realtime") {
    std::string v = next_word(line, &pos);
    if (v != "0" && v != "1") return false;
    cam->realtime = v == "1";
    return true;
  }
  if (key == "format") {
    V4L2_SCRIPT_FORMAT f;
    if (!parse_fourcc(next_word(line, &pos), &f.fourcc)) return false;
    if (!parse_size(next_word(line, &pos), &f.width, &f.height)) return false;
    // Reads rates until the line runs out. A seventeenth rate makes the line malformed, as does a
    // word that is not a number.
    for (std::string w = next_word(line, &pos); !w.empty(); w = next_word(line, &pos)) {
      double r = 0;
      if (!parse_rate(w, &r) || f.rates.size() >= 16) return false;
      f.rates.push_back(r);
    }
    // A format kept in the list has at least one rate, so its first rate can be read without a
    // check.
    if (f.rates.empty()) return false;
    cam->formats.push_back(f);
    return true;
  }
  if (key == "frames") {
    V4L2_SCRIPT_FRAMES fr;
    if (!parse_fourcc(next_word(line, &pos), &fr.fourcc)) return false;
    if (!parse_size(next_word(line, &pos), &fr.width, &fr.height)) return false;
    // The path is the rest of the line, not one word, so it may contain blanks.
    std::string path = rest_of(line, pos);
    if (path.empty()) return false;
    fr.path = join_path(base, path);
    cam->frames.push_back(fr);
    return true;
  }
  return false;
}

}  // namespace

// The body runs before the cameras are freed, so their mutex pointers can still be read. Devices
// opened on these cameras share the mutexes and must be finished with them by then.
V4L2_SCRIPT_DESC::~V4L2_SCRIPT_DESC() {
  for (auto& cam : cameras) sys_os_destroy_mutex(cam->mutex);
}

// Adds to desc as it goes: when a line is bad, the cameras and settings read before it stay in
// desc. Text without any directive gives false because no camera exists.
bool v4l2_script_parse(const char* text, const std::string& base_dir, V4L2_SCRIPT_DESC* desc) {
  int number = 0;
  const char* p = text;
  while (*p) {
    const char* eol = strchr(p, '\n');
    size_t len = eol ? (size_t)(eol - p) : strlen(p);
    std::string line(p, len);
    // The last line may lack a newline; then p stops on the terminating null and the loop ends.
    p += len + (eol ? 1 : 0);
    number++;
    size_t hash = line.find('#');
    // A "#" cuts the line wherever it stands, also inside a device name or a path.
    if (hash != std::string::npos) line.resize(hash);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!parse_directive(line, base_dir, desc)) {
      log_print(HT_LOG_ERR, "%s, bad line %d: %s\r\n", "v4l2_script_parse", number, line.c_str());
      return false;
    }
  }
  return !desc->cameras.empty();
}

bool v4l2_script_compressed(uint32_t fourcc) { return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG; }

uint32_t v4l2_script_line_size(uint32_t fourcc, int width) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_UYVY:
      return (uint32_t)width * 2;
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
      return (uint32_t)width;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      return (uint32_t)width * 3;
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32:
      return (uint32_t)width * 4;
    default:
      return 0;
  }
}

uint32_t v4l2_script_image_size(uint32_t fourcc, int width, int height) {
  uint32_t line = v4l2_script_line_size(fourcc, width);
  switch (fourcc) {
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
      // One full-size plane plus two quarter-size ones, or one interleaved plane of the same
      // total. 640x480 gives 307200 + 2 * 320 * 240 = 460800 bytes. Odd sides round up: 5x3 gives
      // 15 + 2 * 3 * 2 = 27.
      return line * (uint32_t)height + 2 * ((line + 1) / 2) * (uint32_t)((height + 1) / 2);
    default:
      return line * (uint32_t)height;
  }
}
