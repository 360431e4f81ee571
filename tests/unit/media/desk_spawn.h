// Starts the test peers (X server, sound server, player) as children that
// end with the test program: a crashed test leaves no server behind.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Runs path with args (args[0] is the name); out_fd, when not -1, becomes the
// child's fd 3; stdout and stderr go to log (or /dev/null). Null env keeps
// the parent's environment. Returns the child's pid, or -1.
inline pid_t desk_spawn(const char* path, const std::vector<std::string>& args, const std::vector<std::string>* env,
                        const std::string& log, int out_fd = -1) {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  std::vector<std::string> e = env ? *env : std::vector<std::string>();
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  const char* log_path = log.empty() ? "/dev/null" : log.c_str();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  if (out_fd == 3)
    fcntl(3, F_SETFD, 0);  // keep it across exec
  else if (out_fd >= 0)
    dup2(out_fd, 3);
  if (env)
    execve(path, argv.data(), envp.data());
  else
    execv(path, argv.data());
  _exit(127);
}

inline void desk_stop(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status;
  waitpid(*pid, &status, 0);
  *pid = -1;
}
