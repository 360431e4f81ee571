// Opening the sessions behind the WHEP and WHIP resources: a viewer's
// session (a browser session as meetpoint's, with velocast answering the
// client's offer) and a publisher's (its media becomes a stream).
#pragma once
#include <cstdint>

#include "velocast/rtc_whip.h"

struct SDP_OFFER;

struct RTC_WHIP_OPEN {
  const char* target;      // streamid, or "<application>/<name>"
  const SDP_OFFER* offer;  // read
  const char* offer_text;  // as received (the ICE agent reads its candidates)
  int offer_len;
  char* answer;  // out: the answer, NUL-terminated
  int answer_size;
};

struct RTC_WHIP_OPENED {
  int status;  // 201, or the refusal's status
  char reason[160];
  char sid[64];  // WHEP: the session's id
  uint32_t sua_index;   // WHEP
  uint32_t sua_serial;  // WHEP: the session's serial; WHIP: the publisher's generation
  void* publisher;      // WHIP
};

// 1 when the streamid names something a viewer can play now or soon: a
// configured application's proxy or published stream, a device, or a
// media file in the working folder.
int rtc_whip_stream_exists(const char* streamid);
// 1 when "<application>/<name>" has a publisher, or a configured proxy of
// that key.
int rtc_whip_name_taken(const char* key);

// A viewer's session: 201 with the answer, 404 (no such stream), 503 (all
// sessions taken, or its source not there yet), 400 (no codec in common),
// 500.
void rtc_whep_open(const RTC_WHIP_OPEN* in, RTC_WHIP_OPENED* out);
// A publisher: 201 with the answer, 400, 409, 503, 500.
void rtc_whip_publish_open(const RTC_WHIP_OPEN* in, RTC_WHIP_OPENED* out);
// The publisher sessions (rtc_whip_publish.cpp), named by record and
// generation.
void rtc_whip_publish_end(void* publisher, uint32_t generation);
int rtc_whip_publish_alive(void* publisher, uint32_t generation);
int rtc_whip_publish_candidate(void* publisher, uint32_t generation, const char* line);
// Ends every publisher and waits for them (stop sequence, before the proxies
// go).
void rtc_whip_publish_stop_all();

// The configured ICE servers into an HTTP session's peer connection
// configuration.
void rtc_whip_ice_servers(struct PC_CONFIG* cfg);

// Candidates of a PATCH for the session behind a resource; 204, 400, 404.
int rtc_whip_add_candidates(const RTC_WHIP_RESOURCE* r, const char* frag, int len);
// Ends the session behind a resource (DELETE).
void rtc_whip_end(const RTC_WHIP_RESOURCE* r);
// 1 while the session behind a resource is still there.
int rtc_whip_alive(const RTC_WHIP_RESOURCE* r);
