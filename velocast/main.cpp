// Entry of the velocast program: command line, start, then waiting for a
// signal: SIGHUP reloads the configuration, SIGINT and SIGTERM run the stop
// sequence once, on this thread.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "runtime/sys_log.h"
#include "velocast/rtc_cmdline.h"
#include "velocast/rtc_config_check.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_ffmpeg_log.h"
#include "velocast/rtc_reload.h"

namespace {

// The signals the main thread takes: interrupt, terminate, hang-up (reload).
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void sig_handler(int signo) {
  if (signo == SIGINT) log_print(HT_LOG_DBG, "%s, CTRL+C\r\n", "sig_handler");
  rtc_stop();
}

}  // namespace

int main(int argc, char** argv) {
  // Stop signals are taken synchronously by the main thread; every thread
  // started later inherits the blocked mask.
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Blocks of a session (its packet history, large key frames) come from
  // and go back to the system whole: a fixed threshold, not one that rises
  // with every such block freed and leaves them in the heap after the
  // viewers left.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  char path[RTC_CONFIG_PATH_SIZE];
  char list_word[64];
  unsigned flags = 0;
  switch (rtc_parse_args(argc, argv, path, list_word, sizeof(list_word), &flags)) {
    case RTC_ARGS_USAGE:
      rtc_print_usage(stdout);
      return -1;
    case RTC_ARGS_LIST:
      if (!rtc_print_list(stdout, list_word)) rtc_print_usage(stdout);
      return -1;
    case RTC_ARGS_TEST:
      // Reads and checks the file only: no log file, no listener.
      return rtc_config_test_file(path[0] ? path : "velocast.cfg", stderr);
    default:
      break;
  }
  if (flags & RTC_ARGF_LOG_STDERR) log_set_stderr(1);

  rtc_ffmpeg_log_init();
  if (!rtc_start(path)) {
    printf("Velocast start failed, view the log file (%s) for details.\r\n", "velocast.log");
    fflush(stdout);
    rtc_stop();
    return 1;
  }
  for (;;) {
    timespec wait = {1, 0};
    int signo = sigtimedwait(&set, nullptr, &wait);
    if (signo == SIGHUP) {
      rtc_reload();
      continue;
    }
    if (signo > 0) {
      sig_handler(signo);
      return 0;
    }
  }
}
