// Where the tests find libframegrab.so: the build puts it beside the
// velocast program, one folder up from the test programs.
#pragma once
#include <limits.h>
#include <unistd.h>

#include <string>

inline std::string desk_framegrab_dir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  std::string dir(path);
  dir = dir.substr(0, dir.rfind('/'));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/velocast";
}
