// The identity Velocast holds at the signaling server, for readers on other
// threads (the web server's "getdeviceid" endpoint).
#pragma once

// Copies the device id handed out at the last registration into out (size
// bytes, NUL-terminated; empty while not registered). Returns its length.
int signal_get_device_id(char* out, int size);
