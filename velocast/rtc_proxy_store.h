// velocast.proxies.json: the proxies added through the stream API, kept
// next to the configuration file (or, where that folder cannot be written,
// as a service's /etc is not, in the working folder) and added again at the
// next start.
#pragma once

// Chooses the file for the configuration at config_path (start, before
// anything is loaded or saved) and logs where it is.
void rtc_proxy_store_init(const char* config_path);
// The file chosen (empty before rtc_proxy_store_init).
const char* rtc_proxy_store_path();
// Adds the kept proxies whose application is configured and whose key is
// free; the others are logged and left out. Returns how many were added.
int rtc_proxy_store_load();
// Writes the proxies of the API now in the list (readable by the owner
// only: URLs may carry credentials), through a temporary file renamed over
// the old one. 1 on success.
int rtc_proxy_store_save();
