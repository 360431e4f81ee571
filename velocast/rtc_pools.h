// The shared buffer pools sized from the configuration.
#pragma once

// Creates the network buffer, header/value, HTTP message and RTSP message
// pools for max_users users and proxy_count proxies; failures are logged.
void rtc_pools_init(int max_users, int proxy_count);
void rtc_pools_deinit();
