// The real V4L2 device system over /dev/video*, and the choice between it,
// a test's system and the scripted system named by the environment.
#include "media/v4l2_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/v4l2_scripted.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

class CV4l2RealDevice : public CV4l2Device {
 public:
  explicit CV4l2RealDevice(int fd) : m_fd(fd) {}
  ~CV4l2RealDevice() override { close(m_fd); }

  int xioctl(unsigned long request, void* arg) override {
    int ret;
    do {
      ret = ioctl(m_fd, request, arg);
    } while (ret < 0 && errno == EINTR);
    return ret;
  }
  void* xmmap(size_t length, int64_t offset) override {
    return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, (off_t)offset);
  }
  int xmunmap(void* addr, size_t length) override { return munmap(addr, length); }
  int xpoll(int timeout_ms, short* revents) override {
    pollfd pfd = {m_fd, POLLIN, 0};
    int ret = poll(&pfd, 1, timeout_ms);
    *revents = ret > 0 ? pfd.revents : 0;
    return ret;
  }

 private:
  int m_fd;
};

// /dev/videoN in ascending N (video10 after video2).
class CV4l2RealSystem : public CV4l2System {
 public:
  int listNodes(char (*paths)[V4L2_PATH_SIZE], int max) override {
    int numbers[V4L2_MAX_NODES];
    int count = 0;
    DIR* dir = opendir("/dev");
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
      if (strncmp(e->d_name, "video", 5) != 0 || count >= V4L2_MAX_NODES) continue;
      char* end = nullptr;
      long n = strtol(e->d_name + 5, &end, 10);
      if (end != e->d_name + 5 && *end == '\0' && n >= 0 && n < 100000) numbers[count++] = (int)n;
    }
    closedir(dir);
    std::sort(numbers, numbers + count);
    if (count > max) count = max;
    for (int i = 0; i < count; i++) snprintf(paths[i], V4L2_PATH_SIZE, "/dev/video%d", numbers[i]);
    return count;
  }
  CV4l2Device* openNode(const char* path) override {
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return new CV4l2RealDevice(fd);
  }
};

CV4l2RealSystem g_real_system;
void* g_system_mutex = sys_os_create_mutex();
CV4l2System* g_test_system = nullptr;
// The scripted system of the environment's description, kept for the
// process; reloaded only when the variable names another file.
CV4l2System* g_env_system = nullptr;
std::string g_env_path;

}  // namespace

CV4l2System* v4l2_real_system() { return &g_real_system; }

void v4l2_set_system(CV4l2System* system) {
  SysLock lock(g_system_mutex);
  g_test_system = system;
}

CV4l2System* v4l2_system() {
  SysLock lock(g_system_mutex);
  if (g_test_system) return g_test_system;
  const char* path = getenv(V4L2_TEST_ENV);
  if (!path || !path[0]) return &g_real_system;
  if (g_env_system && g_env_path == path) return g_env_system;
  CV4l2System* loaded = v4l2_scripted_load(path);
  if (!loaded) {
    log_print(HT_LOG_ERR, "%s, scripted device description %s unusable\r\n", "v4l2_system", path);
    return &g_real_system;
  }
  // An older system may still be used by an open device: it is kept.
  g_env_system = loaded;
  g_env_path = path;
  log_print(HT_LOG_WARN, "%s, scripted cameras from %s\r\n", "v4l2_system", path);
  return g_env_system;
}
