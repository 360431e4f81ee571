// The embedded web server and its HTTP/HTTPS listeners in the start and
// stop sequence.
#pragma once

// The folder of the player pages: html_dir when set; otherwise "html" in
// the working folder when it exists, else the installed pages beside the
// program (<prefix>/share/velocast/html), else those of the install prefix
// the program was built for; "html" when none exists.
void rtc_html_dir(char* out, int size);

// Creates the web server table with the program's hooks (start step 4);
// failures are logged and the start goes on.
void rtc_web_init();
// Starts the enabled listeners (start steps 5 and 6); 0 when one fails.
int rtc_web_listen();
// Stops the listeners.
void rtc_web_stop_listeners();
// Frees the web server table.
void rtc_web_deinit();

// The host of a Host header value ("name[:port]", "a.b.c.d[:port]",
// "[v6][:port]"; brackets kept) into out; 0 (out empty) for any other form.
int rtc_host_from_header(const char* value, char* out, int size);
// Connections each web server listener holds at most: http_max_user, and
// room for every possible viewer's page beside it.
int rtc_web_connection_table();
// The signaling URL a browser is handed: public_url when set; else the
// configured URL, with its host replaced by the Host header's when that
// host is a loopback address and the header is a valid host (the
// configured scheme, port and path are kept, credentials dropped).
// Returns 1, or 0 without a configured URL.
int rtc_meetpoint_url(const char* configured, const char* public_url, const char* host_header, char* out, int size);
// The same from the configuration, for a request over TLS or not.
void rtc_meetpoint_for_request(int tls, const char* host_header, char* out, int size);
