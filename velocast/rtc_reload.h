// SIGHUP: the configuration file is read again and applied while the
// program runs, without ending the sessions the change does not touch.
#pragma once

// The file the start read (kept for the reloads).
void rtc_reload_set_path(const char* path);
// Checks the file as -t does. A file with errors is refused: the findings
// go to standard error (as -t prints them) and to the log, and the running
// configuration stays. Otherwise applies users and need_auth, the
// applications with their output rules, the file's proxies (added, removed,
// a new source, on demand or not; a changed output starts that proxy
// again), log_level and log_stderr, loop_nums, gop_cache and
// max_connections_per_address; what only a restart applies (listeners,
// certificates, signaling server, register_token, html_dir, http_max_user,
// log_enable) is logged. Every change is logged. 1 when applied.
int rtc_reload();
