#include "media/framegrab_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "media/x11_display.h"

namespace {

std::mutex g_dir_lock;
bool g_dir_set = false;
std::string g_dir;

// Folder of the running program, without the trailing slash.
bool program_dir(char* out, size_t size) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  if (!slash) return false;
  *slash = '\0';
  return snprintf(out, size, "%s", path) < (int)size;
}

// The set folder; else the program's own folder (a build tree), then
// lib/velocast beside the program's bin folder (an install: /usr/lib/velocast).
bool library_path(char* out, size_t size) {
  char dir[PATH_MAX];
  {
    std::lock_guard<std::mutex> g(g_dir_lock);
    if (g_dir_set) {
      if (g_dir.empty()) return false;
      return snprintf(out, size, "%s/%s", g_dir.c_str(), FRAMEGRAB_LIBRARY) < (int)size;
    }
  }
  if (!program_dir(dir, sizeof(dir))) return false;
  if (snprintf(out, size, "%s/%s", dir, FRAMEGRAB_LIBRARY) >= (int)size) return false;
  if (access(out, R_OK) == 0) return true;
  return snprintf(out, size, "%s/../%s/%s", dir, FRAMEGRAB_INSTALL_DIR, FRAMEGRAB_LIBRARY) < (int)size;
}

template <typename T>
void resolve(void* module, const char* name, T* out) {
  *out = reinterpret_cast<T>(dlsym(module, name));
}

}  // namespace

void framegrab_set_dir(const char* dir) {
  std::lock_guard<std::mutex> g(g_dir_lock);
  g_dir_set = dir != nullptr;
  g_dir = dir ? dir : "";
}

bool framegrab_server_supported(Display* dpy) {
  return x11_has_extension(dpy, "DAMAGE") && x11_has_extension(dpy, "MIT-SHM");
}

bool framegrab_load(FRAMEGRAB_API* api, bool monitor) {
  if (!api) return false;
  memset(api, 0, sizeof(*api));
  char path[PATH_MAX];
  // An absolute path only: never a search through the loader's folders.
  if (!library_path(path, sizeof(path)) || path[0] != '/' || access(path, R_OK) != 0) return false;
  // Never unloaded: the X error handlers it installs stay in place.
  api->module = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!api->module) return false;
  if (monitor)
    resolve(api->module, "wgc_init_monitor", &api->init_monitor);
  else
    resolve(api->module, "wgc_init_window", &api->init_window);
  resolve(api->module, "wgc_uninit", &api->uninit);
  resolve(api->module, "wgc_start", &api->start);
  resolve(api->module, "wgc_set_callback", &api->set_callback);
  bool init = monitor ? api->init_monitor != nullptr : api->init_window != nullptr;
  return init && api->uninit && api->start && api->set_callback;
}

void framegrab_unload(FRAMEGRAB_API* api) {
  if (!api) return;
  if (api->module) dlclose(api->module);
  memset(api, 0, sizeof(*api));
}
