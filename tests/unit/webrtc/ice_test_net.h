// Helpers for the STUN, ICE and mDNS tests that open sockets: each test
// process moves into a network namespace of its own (only loopback, up), so
// that fixed ports, coturn and test interfaces never meet other tests.
#pragma once
#include <net/if.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

// 1: a fresh private namespace; 0: none could be made, but the process
// already runs in the loopback-only test namespace; -1: neither.
inline int ice_test_enter_netns() {
  if (unshare(CLONE_NEWNET) != 0) return getenv("VC_IN_NETNS") ? 0 : -1;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ifreq ifr = {};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags |= IFF_UP;
    rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
  return rc == 0 ? 1 : -1;
}

// Runs a command line through /bin/sh (only fixed test texts); returns its
// exit status.
inline int ice_test_sh(const std::string& cmd) {
  int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A child process started from an argument list and stopped (SIGTERM, then
// reaped) when the object goes away.
class IceTestChild {
 public:
  explicit IceTestChild(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~IceTestChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  IceTestChild(const IceTestChild&) = delete;
  IceTestChild& operator=(const IceTestChild&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};
