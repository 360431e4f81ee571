// Levelled, rotating log file shared by every module of a program.
#pragma once
#include <cstdint>

enum {
  HT_LOG_TRC = 0,
  HT_LOG_DBG = 1,
  HT_LOG_INFO = 2,
  HT_LOG_WARN = 3,
  HT_LOG_ERR = 4,
  HT_LOG_FATAL = 5,
};

// Opens the log under default_name ("velocast.log" -> velocast-1.log ...).
int log_init(const char* default_name);
// Closes the current file and opens the next indexed file for name.
int log_reinit(const char* name);
void log_close();
int log_print(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void log_set_level(int level);
int log_get_level();
// Size at which the file rotates, in KiB (default 1024).
void log_set_size_limit(int kib);
// Name of the file currently written (empty when closed).
const char* log_current_file();
// Also writes every line (same format, LF line ends) to standard error,
// whether or not a file is open; log_close leaves it on. Under systemd
// (standard error is the journal) each line starts with its priority.
void log_set_stderr(int on);
int log_get_stderr();
