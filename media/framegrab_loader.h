// Binding to libframegrab.so, loaded with dlopen from the program's own
// folder (the folder of /proc/self/exe: a build tree has it next to the
// program), else from lib/velocast beside the program's bin folder (an
// install, /usr/lib/velocast). When the library or an entry is missing the
// pointers stay empty and the capture objects use their paced thread,
// silently.
#pragma once
#include "media/framegrab/framegrab.h"

typedef struct _XDisplay Display;

#define FRAMEGRAB_LIBRARY "libframegrab.so"
// Where an install puts it, relative to the install prefix.
#define FRAMEGRAB_INSTALL_DIR "lib/velocast"

struct FRAMEGRAB_API {
  void* module;
  wgc_init_window_fn init_window;
  wgc_init_monitor_fn init_monitor;
  wgc_uninit_fn uninit;
  wgc_start_fn start;
  wgc_set_callback_fn set_callback;
};

// Loads the library and resolves what a screen (monitor true: all but
// wgc_init_window) or a window object (all but wgc_init_monitor) uses.
// True when every entry it needs was found.
bool framegrab_load(FRAMEGRAB_API* api, bool monitor);
// Unloads and clears the binding.
void framegrab_unload(FRAMEGRAB_API* api);
// The X server has what the library relies on: XDamage and MIT-SHM.
bool framegrab_server_supported(Display* dpy);
// Tests: load from this folder instead of the program's; "" never loads;
// null restores the program's folder.
void framegrab_set_dir(const char* dir);
