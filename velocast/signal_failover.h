// Several signaling servers for one velocast: ws_signal_server and
// wss_signal_server may list URLs separated by blanks. The start registers
// with the first that answers; after the link drops each reconnection
// attempt takes the next one, round the list.
#pragma once
#include "velocast/signal_client.h"

// URLs in a list, and the index-th of them (0 when there is none).
int signal_url_count(const char* list);
int signal_url_at(const char* list, int index, char* out, int size);

// Tries every URL of list in order until one upgrades; 1 then.
int signal_connect_first(SIGNAL_CLN* cln, const char* list);
// Tries the URL after the one tried last; 1 when it upgraded.
int signal_connect_next(SIGNAL_CLN* cln, const char* list);
// The URL of list a browser should use to reach the device now: the entry
// of the server velocast is registered with (the same place in the other
// list, when list is not the one in use), else the first.
void signal_meetpoint_url(const char* list, char* out, int size);
