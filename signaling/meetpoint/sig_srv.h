// Meetpoint's shell: start and stop sequences, the listener callbacks and
// the WebSocket upgrade.
#pragma once
#include "signaling/meetpoint/sig_types.h"

// Clears the server state and creates the pools, queue and locks the
// handlers need (no listeners, no threads). 1 or 0.
int signal_core_init();
// Releases every record still in use and frees what signal_core_init made.
void signal_core_deinit();

int signal_srv_start1();
void signal_srv_stop();
// Before a stop among several meetpoints: no new connect is taken, the
// sessions get up to drain_seconds to end, then every device is closed
// with SIG_DRAIN_REASON so that it registers with another meetpoint.
void signal_srv_drain();
#define SIG_DRAIN_REASON "server draining"
// Console event: 0 Ctrl+C (SIGINT), 1 Ctrl+Break (SIGTERM), 2 close (SIGHUP).
// Runs the stop sequence once.
void sig_handler(int event);

// Listener callbacks.
int signal_msg_callback(HTTPCLN* cln, HTTPMSG* msg, void* userdata);
void signal_data_callback(HTTPCLN* cln, char* data, int len, void* userdata);

// Validates an upgrade request, answers 101 and creates the connection's
// record. 1 when the connection was upgraded.
int ws_msg_process(HTTPCLN* cln, HTTPMSG* msg);
// Creates the record of an upgraded connection (pool, 1 MiB buffer, link,
// reference, user pointer and mutex, raw mode). Null on failure (logged).
SIG_RUA* sig_rua_attach(HTTPSRV* srv, HTTPCLN* cln);

// The usage text and the banner line.
#define SIG_USAGE_TEXT                                                              \
  "Usage : meetpoint {option}\r\n\r\n-c config\t\t\t\tspecify the configuration file\r\n" \
  "-t \t\t\t\t\tcheck the configuration file and exit\r\n"                         \
  "-e \t\t\t\t\talso write the log to standard error\r\n"                          \
  "-h \t\t\t\t\tprint this information\r\n\r\n"
#define SIG_VERSION "V1.2"
