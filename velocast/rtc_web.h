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
