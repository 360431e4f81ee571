// Scripted V4L2 camera: the ioctls of a streaming capture device over a
// description, with pictures served from files at the frame rate.
#include "media/v4l2_scripted.h"

#include <dirent.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>

#include "media/v4l2_scripted_desc.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

constexpr int kMaxBuffers = 8;
constexpr size_t kMaxFileSize = 64u << 20;
constexpr int64_t kBufferOffsetStep = 1 << 20;

typedef std::vector<uint8_t> Bytes;

bool read_whole(const std::string& path, Bytes* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
    out->insert(out->end(), chunk, chunk + n);
    if (out->size() > kMaxFileSize) break;
  }
  fclose(f);
  return out->size() <= kMaxFileSize;
}

// Compressed pictures: every regular file of a folder in name order, or
// the one file named.
void load_pictures(const std::string& path, std::vector<Bytes>* frames) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    Bytes b;
    if (read_whole(path, &b) && !b.empty()) frames->push_back(b);
    return;
  }
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Bytes b;
    if (read_whole(path + "/" + name, &b) && !b.empty()) frames->push_back(b);
  }
}

// Raw pictures: whole pictures of one file, back to back.
void load_raw(const std::string& path, uint32_t size, std::vector<Bytes>* frames) {
  Bytes all;
  if (size == 0 || !read_whole(path, &all)) return;
  for (size_t off = 0; off + size <= all.size(); off += size) frames->emplace_back(all.begin() + off, all.begin() + off + size);
}

// A few pictures of a sliding gradient when a raw format has no frames.
void make_pattern(uint32_t size, std::vector<Bytes>* frames) {
  for (int k = 0; k < 8; k++) {
    Bytes b(size);
    for (uint32_t i = 0; i < size; i++) b[i] = (uint8_t)((i / 7 + (uint32_t)k * 9) & 0xFF);
    frames->push_back(b);
  }
}

struct ScriptBuffer {
  Bytes mem;
  bool queued;
  v4l2_buffer info;
};

class CV4l2ScriptedDevice : public CV4l2Device {
 public:
  explicit CV4l2ScriptedDevice(V4L2_SCRIPT_CAMERA* cam) : m_cam(cam) { setFormat(0, 0); }

  int xioctl(unsigned long request, void* arg) override;
  void* xmmap(size_t length, int64_t offset) override;
  int xmunmap(void*, size_t) override { return 0; }
  int xpoll(int timeout_ms, short* revents) override;

 private:
  int fail(int err) {
    errno = err;
    return -1;
  }
  bool unplugged() {
    SysLock lock(m_cam->mutex);
    return m_cam->unplugged;
  }
  void setFormat(size_t index, size_t rate);
  uint32_t bufferSize() const;
  double rate() const { return m_cam->formats.empty() ? 30.0 : m_cam->formats[m_format].rates[m_rate]; }
  bool frameDue(uint64_t* wait_us);
  bool loadFrames();

  int enumFmt(v4l2_fmtdesc* d);
  int enumSizes(v4l2_frmsizeenum* s);
  int enumIntervals(v4l2_frmivalenum* iv);
  int getFmt(v4l2_format* f);
  int setFmt(v4l2_format* f);
  int getParm(v4l2_streamparm* p);
  int setParm(v4l2_streamparm* p);
  int reqBufs(v4l2_requestbuffers* r);
  int queryBuf(v4l2_buffer* b);
  int qBuf(v4l2_buffer* b);
  int dqBuf(v4l2_buffer* b);
  int streamOn();

  V4L2_SCRIPT_CAMERA* m_cam;
  size_t m_format = 0;
  size_t m_rate = 0;
  bool m_streaming = false;
  uint64_t m_due_us = 0;
  uint32_t m_sequence = 0;
  std::vector<ScriptBuffer> m_buffers;
  std::deque<int> m_queue;
  std::vector<Bytes> m_frames;
  size_t m_next_frame = 0;
};

void CV4l2ScriptedDevice::setFormat(size_t index, size_t rate) {
  m_format = index;
  m_rate = rate;
  m_frames.clear();
  m_next_frame = 0;
}

uint32_t CV4l2ScriptedDevice::bufferSize() const {
  if (m_cam->formats.empty()) return 0;
  const V4L2_SCRIPT_FORMAT& f = m_cam->formats[m_format];
  if (!v4l2_script_compressed(f.fourcc)) return v4l2_script_image_size(f.fourcc, f.width, f.height);
  uint32_t size = (uint32_t)f.width * (uint32_t)f.height * 2;
  for (const Bytes& b : m_frames) size = std::max(size, (uint32_t)b.size());
  return size;
}

bool CV4l2ScriptedDevice::loadFrames() {
  if (!m_frames.empty()) return true;
  const V4L2_SCRIPT_FORMAT& f = m_cam->formats[m_format];
  bool compressed = v4l2_script_compressed(f.fourcc);
  for (const V4L2_SCRIPT_FRAMES& fr : m_cam->frames) {
    if (fr.fourcc != f.fourcc || fr.width != f.width || fr.height != f.height) continue;
    if (compressed)
      load_pictures(fr.path, &m_frames);
    else
      load_raw(fr.path, v4l2_script_image_size(f.fourcc, f.width, f.height), &m_frames);
  }
  if (m_frames.empty() && !compressed) make_pattern(v4l2_script_image_size(f.fourcc, f.width, f.height), &m_frames);
  return !m_frames.empty();
}

int CV4l2ScriptedDevice::xioctl(unsigned long request, void* arg) {
  if (unplugged()) return fail(ENODEV);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(arg);
      memset(cap, 0, sizeof(*cap));
      snprintf((char*)cap->driver, sizeof(cap->driver), "scripted");
      memcpy(cap->card, m_cam->card, sizeof(cap->card));
      snprintf((char*)cap->bus_info, sizeof(cap->bus_info), "scripted");
      cap->device_caps = m_cam->device_caps;
      cap->capabilities = m_cam->device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: return enumFmt(static_cast<v4l2_fmtdesc*>(arg));
    case VIDIOC_ENUM_FRAMESIZES: return enumSizes(static_cast<v4l2_frmsizeenum*>(arg));
    case VIDIOC_ENUM_FRAMEINTERVALS: return enumIntervals(static_cast<v4l2_frmivalenum*>(arg));
    case VIDIOC_G_FMT: return getFmt(static_cast<v4l2_format*>(arg));
    case VIDIOC_S_FMT: return setFmt(static_cast<v4l2_format*>(arg));
    case VIDIOC_G_PARM: return getParm(static_cast<v4l2_streamparm*>(arg));
    case VIDIOC_S_PARM: return setParm(static_cast<v4l2_streamparm*>(arg));
    case VIDIOC_REQBUFS: return reqBufs(static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF: return queryBuf(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_QBUF: return qBuf(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_DQBUF: return dqBuf(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_STREAMON: return streamOn();
    case VIDIOC_STREAMOFF:
      m_streaming = false;
      m_queue.clear();
      for (ScriptBuffer& b : m_buffers) b.queued = false;
      return 0;
    default:
      return fail(ENOTTY);
  }
}

bool capture_type(uint32_t type) { return type == V4L2_BUF_TYPE_VIDEO_CAPTURE; }

int CV4l2ScriptedDevice::enumFmt(v4l2_fmtdesc* d) {
  if (!capture_type(d->type) || !(m_cam->device_caps & V4L2_CAP_VIDEO_CAPTURE)) return fail(EINVAL);
  std::vector<uint32_t> seen;
  for (const V4L2_SCRIPT_FORMAT& f : m_cam->formats)
    if (std::find(seen.begin(), seen.end(), f.fourcc) == seen.end()) seen.push_back(f.fourcc);
  if (d->index >= seen.size()) return fail(EINVAL);
  uint32_t index = d->index, type = d->type;
  memset(d, 0, sizeof(*d));
  d->index = index;
  d->type = type;
  d->pixelformat = seen[index];
  d->flags = v4l2_script_compressed(seen[index]) ? V4L2_FMT_FLAG_COMPRESSED : 0;
  snprintf((char*)d->description, sizeof(d->description), "%.4s", (const char*)&seen[index]);
  return 0;
}

int CV4l2ScriptedDevice::enumSizes(v4l2_frmsizeenum* s) {
  uint32_t n = 0;
  for (const V4L2_SCRIPT_FORMAT& f : m_cam->formats) {
    if (f.fourcc != s->pixel_format) continue;
    if (n++ != s->index) continue;
    s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
    s->discrete.width = (uint32_t)f.width;
    s->discrete.height = (uint32_t)f.height;
    return 0;
  }
  return fail(EINVAL);
}

v4l2_fract interval_of(double rate) {
  if (rate == std::floor(rate)) return v4l2_fract{1, (uint32_t)rate};
  return v4l2_fract{1000, (uint32_t)std::lround(rate * 1000)};
}

int CV4l2ScriptedDevice::enumIntervals(v4l2_frmivalenum* iv) {
  for (const V4L2_SCRIPT_FORMAT& f : m_cam->formats) {
    if (f.fourcc != iv->pixel_format || (uint32_t)f.width != iv->width || (uint32_t)f.height != iv->height) continue;
    if (iv->index >= f.rates.size()) return fail(EINVAL);
    iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
    iv->discrete = interval_of(f.rates[iv->index]);
    return 0;
  }
  return fail(EINVAL);
}

int CV4l2ScriptedDevice::getFmt(v4l2_format* f) {
  if (!capture_type(f->type) || m_cam->formats.empty()) return fail(EINVAL);
  const V4L2_SCRIPT_FORMAT& cur = m_cam->formats[m_format];
  memset(&f->fmt.pix, 0, sizeof(f->fmt.pix));
  f->fmt.pix.width = (uint32_t)cur.width;
  f->fmt.pix.height = (uint32_t)cur.height;
  f->fmt.pix.pixelformat = cur.fourcc;
  f->fmt.pix.field = V4L2_FIELD_NONE;
  f->fmt.pix.bytesperline = v4l2_script_line_size(cur.fourcc, cur.width);
  f->fmt.pix.sizeimage = bufferSize();
  f->fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
  return 0;
}

// Like a driver: an unknown format becomes the first one, an unknown size
// the nearest of that format.
int CV4l2ScriptedDevice::setFmt(v4l2_format* f) {
  if (!capture_type(f->type) || m_cam->formats.empty()) return fail(EINVAL);
  if (m_streaming || !m_buffers.empty()) return fail(EBUSY);
  {
    SysLock lock(m_cam->mutex);
    m_cam->stats.s_fmt_calls++;
  }
  uint32_t want = f->fmt.pix.pixelformat;
  bool known = false;
  for (const V4L2_SCRIPT_FORMAT& c : m_cam->formats) known = known || c.fourcc == want;
  if (!known) want = m_cam->formats[0].fourcc;
  size_t best = 0;
  long best_diff = -1;
  for (size_t i = 0; i < m_cam->formats.size(); i++) {
    const V4L2_SCRIPT_FORMAT& c = m_cam->formats[i];
    if (c.fourcc != want) continue;
    long diff = labs((long)c.width - (long)f->fmt.pix.width) + labs((long)c.height - (long)f->fmt.pix.height);
    if (best_diff < 0 || diff < best_diff) {
      best = i;
      best_diff = diff;
    }
  }
  setFormat(best, 0);
  return getFmt(f);
}

int CV4l2ScriptedDevice::getParm(v4l2_streamparm* p) {
  if (!capture_type(p->type) || m_cam->formats.empty()) return fail(EINVAL);
  memset(&p->parm.capture, 0, sizeof(p->parm.capture));
  p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
  p->parm.capture.timeperframe = interval_of(rate());
  return 0;
}

// The offered rate nearest to the one asked for.
int CV4l2ScriptedDevice::setParm(v4l2_streamparm* p) {
  if (!capture_type(p->type) || m_cam->formats.empty()) return fail(EINVAL);
  v4l2_fract t = p->parm.capture.timeperframe;
  {
    SysLock lock(m_cam->mutex);
    m_cam->stats.s_parm_calls++;
    m_cam->stats.last_s_parm_num = t.numerator;
    m_cam->stats.last_s_parm_den = t.denominator;
  }
  if (t.numerator == 0 || t.denominator == 0) return getParm(p);
  double want = (double)t.denominator / t.numerator;
  const std::vector<double>& rates = m_cam->formats[m_format].rates;
  size_t best = 0;
  for (size_t i = 1; i < rates.size(); i++)
    if (std::fabs(rates[i] - want) < std::fabs(rates[best] - want)) best = i;
  m_rate = best;
  return getParm(p);
}

int CV4l2ScriptedDevice::reqBufs(v4l2_requestbuffers* r) {
  if (!capture_type(r->type) || r->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
  if (m_streaming) return fail(EBUSY);
  m_buffers.clear();
  m_queue.clear();
  if (r->count == 0) return 0;
  loadFrames();  // sizes the buffers; streaming needs pictures
  uint32_t count = std::min<uint32_t>(r->count, kMaxBuffers);
  uint32_t size = bufferSize();
  m_buffers.resize(count);
  for (uint32_t i = 0; i < count; i++) {
    ScriptBuffer& b = m_buffers[i];
    b.mem.assign(size, 0);
    b.queued = false;
    memset(&b.info, 0, sizeof(b.info));
    b.info.index = i;
    b.info.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.info.memory = V4L2_MEMORY_MMAP;
    b.info.length = size;
    b.info.m.offset = (uint32_t)((i + 1) * kBufferOffsetStep);
  }
  r->count = count;
  return 0;
}

int CV4l2ScriptedDevice::queryBuf(v4l2_buffer* b) {
  if (b->index >= m_buffers.size()) return fail(EINVAL);
  *b = m_buffers[b->index].info;
  b->flags = m_buffers[b->index].queued ? V4L2_BUF_FLAG_QUEUED : 0;
  return 0;
}

void* CV4l2ScriptedDevice::xmmap(size_t length, int64_t offset) {
  for (ScriptBuffer& b : m_buffers)
    if ((int64_t)b.info.m.offset == offset && length <= b.mem.size()) return b.mem.data();
  errno = EINVAL;
  return MAP_FAILED;
}

int CV4l2ScriptedDevice::qBuf(v4l2_buffer* b) {
  if (b->index >= m_buffers.size() || b->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
  ScriptBuffer& buf = m_buffers[b->index];
  if (buf.queued) return fail(EINVAL);
  buf.queued = true;
  m_queue.push_back((int)b->index);
  return 0;
}

int CV4l2ScriptedDevice::streamOn() {
  if (m_buffers.empty()) return fail(EINVAL);
  if (m_frames.empty()) return fail(EIO);
  {
    SysLock lock(m_cam->mutex);
    m_cam->stats.streamon_calls++;
  }
  m_streaming = true;
  m_due_us = sys_os_get_us();
  return 0;
}

// True when the next picture may be taken; otherwise *wait_us says how long
// until it may.
bool CV4l2ScriptedDevice::frameDue(uint64_t* wait_us) {
  *wait_us = 0;
  if (!m_cam->realtime) return true;
  uint64_t now = sys_os_get_us();
  if (now >= m_due_us) return true;
  *wait_us = m_due_us - now;
  return false;
}

int CV4l2ScriptedDevice::dqBuf(v4l2_buffer* b) {
  if (!m_streaming) return fail(EINVAL);
  if (m_queue.empty()) return fail(EAGAIN);
  uint64_t wait_us = 0;
  if (!frameDue(&wait_us)) return fail(EAGAIN);
  {
    SysLock lock(m_cam->mutex);
    if (m_cam->unplug_after >= 0 && m_cam->stats.frames_served >= m_cam->unplug_after) {
      m_cam->unplugged = true;
      return fail(ENODEV);
    }
    m_cam->stats.frames_served++;
  }
  int index = m_queue.front();
  m_queue.pop_front();
  ScriptBuffer& buf = m_buffers[(size_t)index];
  const Bytes& frame = m_frames[m_next_frame];
  m_next_frame = (m_next_frame + 1) % m_frames.size();
  size_t n = std::min(frame.size(), buf.mem.size());
  memcpy(buf.mem.data(), frame.data(), n);
  buf.queued = false;
  *b = buf.info;
  b->bytesused = (uint32_t)n;
  b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
  b->field = V4L2_FIELD_NONE;
  b->sequence = m_sequence++;
  uint64_t now = sys_os_get_us();
  b->timestamp.tv_sec = (time_t)(now / 1000000);
  b->timestamp.tv_usec = (suseconds_t)(now % 1000000);
  // Late by more than a picture: start the clock again rather than burst.
  uint64_t interval = (uint64_t)(1000000.0 / rate());
  m_due_us += interval;
  if (m_due_us + interval < now) m_due_us = now;
  return 0;
}

int CV4l2ScriptedDevice::xpoll(int timeout_ms, short* revents) {
  *revents = 0;
  {
    SysLock lock(m_cam->mutex);
    if (m_cam->unplug_after >= 0 && m_streaming && m_cam->stats.frames_served >= m_cam->unplug_after)
      m_cam->unplugged = true;
    if (m_cam->unplugged) {
      *revents = POLLERR | POLLHUP;
      return 1;
    }
  }
  if (!m_streaming || m_queue.empty()) {
    sys_os_sleep_ms((uint32_t)std::max(timeout_ms, 0));
    return 0;
  }
  uint64_t wait_us = 0;
  if (!frameDue(&wait_us)) {
    uint64_t limit = (uint64_t)std::max(timeout_ms, 0) * 1000;
    if (wait_us > limit) {
      sys_os_sleep_ms((uint32_t)(limit / 1000));
      return 0;
    }
    sys_os_sleep_ms((uint32_t)((wait_us + 999) / 1000));
  }
  *revents = POLLIN;
  return 1;
}

class CV4l2ScriptedSystem : public CV4l2System {
 public:
  V4L2_SCRIPT_DESC desc;

  int listNodes(char (*paths)[V4L2_PATH_SIZE], int max) override {
    int n = 0;
    for (size_t i = 0; i < desc.cameras.size() && n < max; i++) {
      V4L2_SCRIPT_CAMERA* cam = desc.cameras[i].get();
      SysLock lock(cam->mutex);
      if (!cam->unplugged) snprintf(paths[n++], V4L2_PATH_SIZE, "scripted/%d", (int)i);
    }
    return n;
  }
  CV4l2Device* openNode(const char* path) override {
    int index = -1;
    if (sscanf(path, "scripted/%d", &index) != 1 || index < 0 || (size_t)index >= desc.cameras.size()) {
      errno = ENOENT;
      return nullptr;
    }
    V4L2_SCRIPT_CAMERA* cam = desc.cameras[(size_t)index].get();
    {
      SysLock lock(cam->mutex);
      if (cam->unplugged) {
        errno = ENODEV;
        return nullptr;
      }
    }
    return new CV4l2ScriptedDevice(cam);
  }
};

std::string folder_of(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, (size_t)(slash - path));
}

}  // namespace

CV4l2System* v4l2_scripted_load(const char* path) {
  Bytes text;
  if (!path || !read_whole(path, &text)) {
    log_print(HT_LOG_ERR, "%s, cannot read %s\r\n", "v4l2_scripted_load", path ? path : "");
    return nullptr;
  }
  text.push_back(0);
  auto* sys = new CV4l2ScriptedSystem();
  if (!v4l2_script_parse((const char*)text.data(), folder_of(path), &sys->desc)) {
    log_print(HT_LOG_ERR, "%s, no camera in %s\r\n", "v4l2_scripted_load", path);
    delete sys;
    return nullptr;
  }
  return sys;
}

V4L2_SCRIPT_STATS v4l2_scripted_stats(CV4l2System* system, int index) {
  auto* sys = dynamic_cast<CV4l2ScriptedSystem*>(system);
  if (!sys || index < 0 || (size_t)index >= sys->desc.cameras.size()) return V4L2_SCRIPT_STATS();
  V4L2_SCRIPT_CAMERA* cam = sys->desc.cameras[(size_t)index].get();
  SysLock lock(cam->mutex);
  return cam->stats;
}
