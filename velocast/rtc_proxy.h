// Media proxies of the configured proxy streams in the start and stop
// sequence. The media proxy plugs in here.
#pragma once

// Creates the proxies that are not on-demand (start step 3); failures are
// logged and the start goes on.
void rtc_proxy_init_all();
// Deletes every proxy object that exists (before the proxy list is freed).
void rtc_proxy_free_all();
