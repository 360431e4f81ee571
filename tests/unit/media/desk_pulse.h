// A private PulseAudio server for the audio capture tests: a null sink
// "test" (described as "Speakers"; its monitor records what is played) and a
// null source "mic" (described as "Microphone"), in a private runtime
// folder; and tones played into the sink with paplay.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/media/desk_spawn.h"

class DeskPulse {
 public:
  bool start() {
    char tmpl[] = "/tmp/vc-desk-pa-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    std::vector<std::string> env = {"PULSE_RUNTIME_PATH=" + dir_, "PULSE_STATE_PATH=" + dir_, "HOME=" + dir_,
                                    "XDG_CONFIG_HOME=" + dir_, "PATH=/usr/bin:/bin"};
    pid_ = desk_spawn("/usr/bin/pulseaudio", {"pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1",
                       "--load=module-native-protocol-unix",
                       "--load=module-null-sink sink_name=test sink_properties=device.description=Speakers",
                       "--load=module-null-source source_name=mic description=Microphone"},
                      &env, dir_ + "/server.log");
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
    player_ = desk_spawn("/usr/bin/paplay", {"paplay", "--server=" + server(), "--device=test", wav}, nullptr,
                         dir_ + "/paplay.log");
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
