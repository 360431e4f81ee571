// SIGHUP: meetpoint.cfg is read again while meetpoint runs.
#pragma once

// Checks the file as -t does. A file with errors is refused: the findings
// go to standard error (as -t prints them) and to the log, and the running
// configuration stays. Otherwise the ICE servers, register_token,
// max_sessions_per_connection, max_connections_per_address, log_level and
// log_stderr apply at once (connections and sessions stay); the listeners'
// settings and log_enable are logged as applied at the next start. Every
// change is logged. 1 when applied.
int signal_reload(const char* path);
