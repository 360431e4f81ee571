// Shared inside the signaling client: the send lock and the device id.
#pragma once
#include <mutex>

#include "velocast/signal_client.h"

// Serializes every write to the signaling connection and its teardown, so
// frames from different threads go out whole.
std::mutex& signal_send_lock();
// Stores the device id (guarded for readers on other threads).
void signal_set_device_id(SIGNAL_CLN* cln, const char* id);
// Closes the connection, frees the receive buffer and forgets the
// registration.
void signal_close_link(SIGNAL_CLN* cln);

// Logs a signaling message at debug level with its secrets masked.
void signal_log_msg(const char* caller, const char* text, int len);
