// A private PulseAudio server for the audio capture tests: a null sink
// "test" (described as "Speakers"; its monitor records what is played) and a
// null source "mic" (described as "Microphone"), in a private runtime
// folder; and tones played into the sink with paplay.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

inline pid_t desk_spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& log) {
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args, e = env;
  for (auto& s : a) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0].c_str(), &fa, nullptr, argv.data(), e.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

inline void desk_stop(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status;
  waitpid(*pid, &status, 0);
  *pid = -1;
}

class DeskPulse {
 public:
  bool start() {
    char tmpl[] = "/tmp/vc-desk-pa-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    std::vector<std::string> env = {"PULSE_RUNTIME_PATH=" + dir_, "PULSE_STATE_PATH=" + dir_, "HOME=" + dir_,
                                    "XDG_CONFIG_HOME=" + dir_, "PATH=/usr/bin:/bin"};
    pid_ = desk_spawn({"pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1",
                       "--load=module-native-protocol-unix",
                       "--load=module-null-sink sink_name=test sink_properties=device.description=Speakers",
                       "--load=module-null-source source_name=mic description=Microphone"},
                      env, dir_ + "/server.log");
    if (pid_ <= 0) return false;
    for (int i = 0; i < 200; i++) {
      if (ready()) {
        setenv("PULSE_SERVER", server().c_str(), 1);
        return true;
      }
      usleep(50 * 1000);
    }
    return false;
  }
  void stop() {
    desk_stop(&player_);
    desk_stop(&pid_);
  }
  ~DeskPulse() {
    stop();
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  std::string server() const { return "unix:" + dir_ + "/native"; }
  const std::string& dir() const { return dir_; }

  // Plays a sine tone of half full scale into the sink "test" in the
  // background (the sine source makes 1/8 of full scale).
  bool playTone(int hz, double seconds) {
    desk_stop(&player_);
    std::string wav = dir_ + "/tone-" + std::to_string(hz) + ".wav";
    char cmd[512];
    snprintf(cmd, sizeof(cmd),
             "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
             "'sine=frequency=%d:sample_rate=44100:duration=%.2f' -af volume=4 -ac 2 '%s' 2>/dev/null",
             hz, seconds, wav.c_str());
    if (system(cmd) != 0) return false;
    player_ = desk_spawn({"paplay", "--server=" + server(), "--device=test", wav}, {}, dir_ + "/paplay.log");
    return player_ > 0;
  }
  void stopTone() { desk_stop(&player_); }

 private:
  bool ready() const {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/native", dir_.c_str());
    bool ok = connect(fd, (sockaddr*)&sa, sizeof(sa)) == 0;
    close(fd);
    return ok;
  }
  std::string dir_;
  pid_t pid_ = -1;
  pid_t player_ = -1;
};
