// meetpoint: the signaling server.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

#include "runtime/sys_log.h"
#include "signaling/meetpoint/sig_args.h"
#include "signaling/meetpoint/sig_clock.h"
#include "signaling/meetpoint/sig_config.h"
#include "signaling/meetpoint/sig_config_check.h"
#include "signaling/meetpoint/sig_reload.h"
#include "signaling/meetpoint/sig_srv.h"

// SIGINT and SIGTERM play Ctrl+C and Ctrl+Break; SIGHUP reloads the
// configuration. They are blocked in every thread and taken here with
// sigwait, so the stop sequence and the reloads run on an ordinary thread.
static int signal_console_event(int sig) { return sig == SIGINT ? 0 : 1; }

// Every connection is a socket: the soft limit of open files goes up to the
// hard one, and a pool larger than that is logged.
static void signal_raise_open_files() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  uint64_t want = uint64_t(g_sig_cfg.max_connections) + 64;
  if (rl.rlim_cur != RLIM_INFINITY && want > rl.rlim_cur) {
    log_print(HT_LOG_WARN, "%s, max_connections %u needs %llu open files, the limit is %llu\r\n", "main",
              g_sig_cfg.max_connections, static_cast<unsigned long long>(want),
              static_cast<unsigned long long>(rl.rlim_cur));
  }
}

int main(int argc, char** argv) {
  char path[256] = "";
  unsigned flags = 0;
  int args = signal_parse_args(argc, argv, path, sizeof(path), &flags);
  if (args < 0) {
    fputs(SIG_USAGE_TEXT, stdout);
    return -1;
  }
  const char* config = path[0] != '\0' ? path : "meetpoint.cfg";
  // Reads and checks the file only: no log file, no listener.
  if (args == SIG_ARGS_TEST) return signal_test_config_file(config, stderr);
  sigset_t events;
  sigemptyset(&events);
  sigaddset(&events, SIGINT);
  sigaddset(&events, SIGTERM);
  sigaddset(&events, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &events, nullptr);
  signal(SIGPIPE, SIG_IGN);

  signal_read_config(config, &g_sig_cfg);
  if ((flags & SIG_ARGF_LOG_STDERR) || (g_sig_cfg.flags & SIG_CFG_LOG_STDERR)) log_set_stderr(1);
  if (g_sig_cfg.flags & SIG_CFG_LOG) {
    log_init("meetpoint.log");
    log_set_level(g_sig_cfg.log_level);
  } else {
    log_close();
    if (log_get_stderr()) log_set_level(g_sig_cfg.log_level);
  }
  signal_log_config_findings(config);
  signal_raise_open_files();
  sig_clock_init();
  if (!signal_srv_start1()) {
    printf("Signal server start failed, view the log file (%s) for details.\r\n", "meetpoint.log");
    fflush(stdout);
    return 1;
  }
  int sig = 0;
  for (;;) {
    if (sigwait(&events, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    signal_reload(config);
  }
  // Among several meetpoints a SIGTERM lets the sessions end first.
  if (sig == SIGTERM && g_sig_cfg.redis_url[0] != '\0') signal_srv_drain();
  sig_handler(signal_console_event(sig));
  fflush(stdout);
  return 0;
}
