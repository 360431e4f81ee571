// The exported entries of libframegrab.so. Everything else in the library
// is hidden, so its copies of the shared X11 helpers never mix with the
// program's.
#include "media/framegrab/framegrab.h"

#include "media/framegrab/fg_session.h"

#define FG_EXPORT __attribute__((visibility("default")))

namespace {

FgSession* session(uint64_t handle) { return reinterpret_cast<FgSession*>(static_cast<uintptr_t>(handle)); }

uint64_t handle_of(FgSession* s) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)); }

}  // namespace

extern "C" {

FG_EXPORT uint64_t wgc_init_monitor(const WGC_MONITOR* monitor) {
  return handle_of(FgSession::createMonitor(monitor));
}

FG_EXPORT uint64_t wgc_init_window(const WGC_WINDOW* window) { return handle_of(FgSession::createWindow(window)); }

FG_EXPORT void wgc_set_callback(uint64_t handle, wgc_frame_callback callback, void* user) {
  if (handle) session(handle)->setCallback(callback, user);
}

FG_EXPORT int wgc_start(uint64_t handle) { return handle ? session(handle)->start() : 0; }

FG_EXPORT void wgc_uninit(uint64_t handle) { delete session(handle); }
}
