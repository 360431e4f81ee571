// A private X server (Xvfb) for the desktop capture tests: it picks a free
// display number itself (-displayfd), listens on no TCP port, and becomes
// DISPLAY for the test while it runs.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/media/desk_spawn.h"

class DeskXvfb {
 public:
  // extra: e.g. {"-extension", "MIT-SHM"} to leave an extension out.
  // Servers that tests start side by side race for a display number's lock
  // file, and the loser may give up at once: it is started again.
  bool start(const std::vector<std::string>& extra = {}, const char* screen = "1280x720x24") {
    for (int attempt = 0; attempt < 3; attempt++) {
      if (start_once(extra, screen)) return true;
      usleep(100 * 1000);
    }
    return false;
  }
  void stop() { desk_stop(&pid_); }
  ~DeskXvfb() { stop(); }
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  bool start_once(const std::vector<std::string>& extra, const char* screen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                     "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = desk_spawn("/usr/bin/Xvfb", args, nullptr, "", fds[1]);
    close(fds[1]);
    if (pid_ <= 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    std::string num;
    pollfd p = {fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      num += c;
    }
    close(fds[0]);
    if (num.empty()) {
      stop();
      return false;
    }
    display_ = ":" + num;
    setenv("DISPLAY", display_.c_str(), 1);
    return true;
  }

  pid_t pid_ = -1;
  std::string display_;
};
