// Sessions made over plain HTTP: WHEP viewers and WHIP publishers. Each is
// a resource with an unguessable id (the Location the web server hands
// out) and an ETag; the hooks of the web server's /whep and /whip routes
// live here, with the access rules:
//   WHEP: Digest or a "getdeviceid" ticket (spent once) while need_auth is
//         on, open otherwise.
//   WHIP: the application's publish_token as a Bearer token when one is
//         set; without one, open while need_auth is off, closed while on.
#pragma once
#include <cstdint>

#include "webserver/httpd_whip.h"

struct SDP_OFFER;

// Resources at once: the viewers' sessions and the publishers.
constexpr int RTC_WHIP_MAX_PUBLISHERS = 4;
constexpr int RTC_WHIP_MAX_RESOURCES = 4 + RTC_WHIP_MAX_PUBLISHERS;
// Retry-After of a 503.
constexpr int RTC_WHIP_RETRY_SEC = 5;
constexpr uint32_t RTC_WHIP_ENDED_KEEP_SEC = 60;

struct RTC_WHIP_RESOURCE {
  int in_use;
  int kind;                      // HTTPD_WHEP or HTTPD_WHIP
  char id[HTTPD_WHIP_ID_SIZE];   // 32 hex digits
  char etag[HTTPD_WHIP_TAG_SIZE];
  char target[256];              // streamid, or "<application>/<name>"
  char remote_ufrag[257];        // the offer's: a PATCH with another one restarts ICE
  char sid[64];                  // WHEP: the session's id ("whep-...")
  int ended;                     // WHEP: the session ended; kept a while for its reason
  char end_reason[64];
  uint32_t ended_at;             // uptime seconds
  uint32_t sua_index;            // WHEP: the session's pool index
  uint32_t sua_serial;
  void* publisher;               // WHIP: the publisher's session (rtc_whip_publish.h)
};

// The hooks for HTTPD_HOOKS::whip.
const HTTPD_WHIP_HOOKS* rtc_whip_hooks();

// 1 when the two tokens are equal, in time that depends only on their
// lengths' bound (a configured token is never found out byte by byte).
int rtc_whip_token_equal(const char* configured, const char* presented);
// The configured ICE servers as "Link:" header lines (RFC 9725) into out;
// with_credentials 0 leaves TURN user names and passwords out.
void rtc_whip_ice_links(int with_credentials, char* out, int size);

// The resource table (any thread; copies out under its lock).
// Takes a free slot with a new id and ETag; 0 when all are taken.
int rtc_whip_resource_add(const RTC_WHIP_RESOURCE* fields, RTC_WHIP_RESOURCE* out);
// A copy of resource id of kind; 0 when there is none.
int rtc_whip_resource_find(int kind, const char* id, RTC_WHIP_RESOURCE* out);
// Frees resource id; 0 when there was none.
int rtc_whip_resource_drop(int kind, const char* id);
// Frees the resource of a WHEP session (it ended); 0 when none.
int rtc_whip_resource_drop_session(uint32_t sua_index, uint32_t serial);
// Resources of kind in use.
int rtc_whip_resource_count(int kind);
// A session ended: when its id is a WHEP viewer's ("whep-..."), its
// resource keeps the reason for RTC_WHIP_ENDED_KEEP_SEC (GET answers it)
// and 1 is returned; 0 for other sessions.
int rtc_whip_viewer_ended(const char* sid, const char* reason);
// The state of a resource as JSON ({"state":"live"} or {"state":"ended",
// "reason":...}) into out; 0 when there is none.
int rtc_whip_resource_state(int kind, const char* id, char* out, int size);
