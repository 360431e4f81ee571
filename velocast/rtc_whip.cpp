// The hooks of the web server's /whep and /whip routes: access, the offer,
// the refusals, and the resources of the sessions made.
#include "velocast/rtc_whip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_ticket.h"
#include "velocast/rtc_whip_session.h"
#include "velocast/signal_device.h"
#include "webrtc/sdp_offer_read.h"

namespace {

// The status and reason go to the web server as they are; a reason longer than its field is cut.
void refuse(HTTPD_WHIP_RESULT* res, int status, const char* reason) {
  res->status = status;
  snprintf(res->reason, sizeof(res->reason), "%s", reason);
}

// With need_auth on: Digest passed, or a valid ticket from "getdeviceid"
// (spent here, as a connect spends it).
bool viewer_allowed(const HTTPD_WHIP_OFFER* o) {
  // Digest is looked at first, so a viewer who passed it does not use up a ticket.
  if (o->digest_ok) return true;
  if (!o->bearer) return false;
  char device_id[128];
  signal_get_device_id(device_id, sizeof(device_id));
  TicketCheck check = rtc_ticket_spend(device_id, o->bearer);
  if (check == TicketCheck::Valid) return true;
  log_print(HT_LOG_WARN, "%s, WHEP offer refused: ticket %s\r\n", "rtc_whip", rtc_ticket_check_name(check));
  return false;
}

// The application's token; without one, open while need_auth is off.
// *app_found is cleared for an unknown application.
bool publisher_allowed(const HTTPD_WHIP_OFFER* o, bool* app_found) {
  char app[64];
  const char* slash = strchr(o->target, '/');
  // The application is the part before the first slash: "live/cam1" has its slash at 4 and gives
  // "live". A target without a slash gives an empty name.
  snprintf(app, sizeof(app), "%.*s", slash ? int(slash - o->target) : 0, o->target);
  // The entry found below points into the configuration, so the lock is held until its token has
  // been compared.
  SysLock lock(rtc_config_lock());
  const RTC_APP* a = rtc_media_find_app(app);
  *app_found = a != nullptr;
  if (!a) return false;
  // A configured token decides alone: a missing or different bearer is refused even while
  // need_auth is off.
  if (a->publish_token[0]) return o->bearer && rtc_whip_token_equal(a->publish_token, o->bearer);
  return !rtc_config_need_auth();
}

// The offer's ICE user name fragment, for telling a restart from trickle.
void keep_ufrag(const SDP_OFFER* offer, RTC_WHIP_RESOURCE* r) {
  snprintf(r->remote_ufrag, sizeof(r->remote_ufrag), "%s", offer->ice_ufrag);
}

// Makes the session first and its resource second, because the resource stores the session's
// handles. The session functions write the answer straight into the buffer; res gets the id and
// ETag only when both steps worked.
void open_session(const HTTPD_WHIP_OFFER* o, const SDP_OFFER* offer, char* answer, int size,
                  HTTPD_WHIP_RESULT* res) {
  RTC_WHIP_OPEN in = {o->target, offer, o->sdp, o->sdp_len, answer, size};
  RTC_WHIP_OPENED opened = {};
  if (o->kind == HTTPD_WHEP) rtc_whep_open(&in, &opened);
  else rtc_whip_publish_open(&in, &opened);
  if (opened.status != 201) {
    // opened starts zeroed, so a status or reason that was left unset becomes a plain 500 "server
    // error".
    refuse(res, opened.status ? opened.status : 500, opened.reason[0] ? opened.reason : "server error");
    if (opened.status == 503) res->retry_after = RTC_WHIP_RETRY_SEC;
    return;
  }
  RTC_WHIP_RESOURCE fields = {};
  fields.kind = o->kind;
  snprintf(fields.target, sizeof(fields.target), "%s", o->target);
  keep_ufrag(offer, &fields);
  snprintf(fields.sid, sizeof(fields.sid), "%s", opened.sid);
  fields.sua_index = opened.sua_index;
  fields.sua_serial = opened.sua_serial;
  fields.publisher = opened.publisher;
  RTC_WHIP_RESOURCE made;
  // With the table full nothing could ever address the new session again, so it is ended at once.
  // fields serves for that, since it already holds the session's handles.
  if (!rtc_whip_resource_add(&fields, &made)) {
    rtc_whip_end(&fields);
    refuse(res, 503, "busy");
    res->retry_after = RTC_WHIP_RETRY_SEC;
    return;
  }
  res->status = 201;
  snprintf(res->id, sizeof(res->id), "%s", made.id);
  snprintf(res->etag, sizeof(res->etag), "%s", made.etag);
  log_print(HT_LOG_INFO, "%s, %s %s: resource %s\r\n", "rtc_whip", o->kind == HTTPD_WHEP ? "WHEP" : "WHIP",
            o->target, made.id);
}

// Access comes first, then the offer is parsed, then the stream's name is looked up, and only then
// is a session made. A viewer's ticket is thus spent even if a later step refuses the offer.
void hook_create(const HTTPD_WHIP_OFFER* o, char* answer, int size, HTTPD_WHIP_RESULT* res, void* user) {
  bool app_found = true;
  if (o->kind == HTTPD_WHIP) {
    if (!publisher_allowed(o, &app_found)) {
      if (!app_found) return refuse(res, 404, "no such application");
      return refuse(res, 401, "publishing needs the application's token");
    }
  } else if (!viewer_allowed(o)) {
    return refuse(res, 401, "not authorized");
  }
  // Held on the heap until open_session returns, since the session functions work with this
  // pointer; each return path frees it.
  std::unique_ptr<SDP_OFFER> offer(new (std::nothrow) SDP_OFFER);
  if (!offer) return refuse(res, 500, "no memory");
  if (!sdp_read_offer(o->sdp, o->sdp_len, offer.get())) {
    char reason[sizeof(res->reason)];
    snprintf(reason, sizeof(reason), "bad offer: %s", offer->error);
    return refuse(res, 400, reason);
  }
  if (o->kind == HTTPD_WHEP && !rtc_whip_stream_exists(o->target)) return refuse(res, 404, "stream not found");
  // An early check that spares making a session. Two publishers can both pass it;
  // rtc_publish_create then reports the name as taken and the later one gets the same 409.
  if (o->kind == HTTPD_WHIP && rtc_whip_name_taken(o->target)) return refuse(res, 409, "the stream has a publisher");
  open_session(o, offer.get(), answer, size, res);
}

// The resource, when its session is still there (a gone one is dropped).
bool live_resource(int kind, const char* id, RTC_WHIP_RESOURCE* r) {
  // An ended viewer's resource counts as not live but is left in the table, so that its end reason
  // can still be read.
  if (!rtc_whip_resource_find(kind, id, r) || r->ended) return false;
  if (rtc_whip_alive(r)) return true;
  rtc_whip_resource_drop(kind, id);
  return false;
}

// "a=ice-ufrag:<value>" of a fragment, into out ("" when none).
void fragment_ufrag(const char* frag, int len, char* out, size_t size) {
  out[0] = '\0';
  for (int pos = 0; pos < len;) {
    const char* line = frag + pos;
    const char* nl = static_cast<const char*>(memchr(line, '\n', size_t(len - pos)));
    int n = nl ? int(nl - line) : len - pos;
    // The prefix has 12 characters, and a line with nothing after it is skipped. For
    // "a=ice-ufrag:ab1" ending in CR LF, n is 16 and v starts at 4; dropping the CR leaves the 3
    // characters "ab1".
    if (n > 12 && strncmp(line, "a=ice-ufrag:", 12) == 0) {
      int v = n - 12;
      while (v > 0 && (line[12 + v - 1] == '\r' || line[12 + v - 1] == ' ')) v--;
      snprintf(out, size, "%.*s", v, line + 12);
    }
    pos += n + 1;
  }
}

int hook_patch(int kind, const char* id, const char* if_match, const char* frag, int len, void* user) {
  RTC_WHIP_RESOURCE r;
  if (!live_resource(kind, id, &r)) return 404;
  // A request without If-Match is let through, as is "*"; any other value must equal the stored
  // ETag exactly.
  if (if_match && strcmp(if_match, "*") != 0 && strcmp(if_match, r.etag) != 0) return 412;
  char ufrag[257];
  fragment_ufrag(frag, len, ufrag, sizeof(ufrag));
  // Another fragment name means an ICE restart, which is answered with 501. A fragment that names
  // none is taken as trickled candidates.
  if (ufrag[0] && strcmp(ufrag, r.remote_ufrag) != 0) return 501;
  return rtc_whip_add_candidates(&r, frag, len);
}

int hook_remove(int kind, const char* id, void* user) {
  RTC_WHIP_RESOURCE r;
  if (!rtc_whip_resource_find(kind, id, &r) || r.ended) return 404;
  // Dropped before the session is ended, so a second DELETE or a PATCH meanwhile gets 404. r is a
  // copy and stays usable for rtc_whip_end.
  rtc_whip_resource_drop(kind, id);
  log_print(HT_LOG_INFO, "%s, %s resource %s deleted\r\n", "rtc_whip", kind == HTTPD_WHEP ? "WHEP" : "WHIP", id);
  rtc_whip_end(&r);
  return 200;
}

// Brings the table up to date before reading it. A dead publisher's resource is dropped and gives
// 404, while a dead viewer's is marked ended and its state can still be told.
int hook_state(int kind, const char* id, char* out, int size, void* user) {
  RTC_WHIP_RESOURCE r;
  if (rtc_whip_resource_find(kind, id, &r) && !r.ended && !rtc_whip_alive(&r)) {
    // Gone without a reason told (a publisher, or a viewer before its media).
    if (kind == HTTPD_WHIP) rtc_whip_resource_drop(kind, id);
    else rtc_whip_viewer_ended(r.sid, "ended");
  }
  return rtc_whip_resource_state(kind, id, out, size) ? 200 : 404;
}

void hook_links(int with_credentials, char* out, int size, void* user) {
  rtc_whip_ice_links(with_credentials, out, size);
}

// Filled by position, so the order must be that of the fields in HTTPD_WHIP_HOOKS: links come
// before state. The last entry is null because no hook uses its user pointer.
const HTTPD_WHIP_HOOKS kHooks = {hook_create, hook_patch, hook_remove, hook_links, hook_state, nullptr};

}  // namespace

const HTTPD_WHIP_HOOKS* rtc_whip_hooks() { return &kHooks; }
