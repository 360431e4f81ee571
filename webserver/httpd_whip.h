// WebRTC over plain HTTP on the web server: playback (WHEP) and publishing
// (WHIP, RFC 9725).
//   POST    /whep/<streamid>              the client's offer (application/sdp)
//   POST    /whip/<application>/<name>    the publisher's offer
//   PATCH   /whep/resource/<id>, /whip/resource/<id>
//                                         trickled candidates (application/trickle-ice-sdpfrag)
//   DELETE  the same resources            ends the session
//   GET     the same resources            its state as JSON (an ended viewer's reason)
//   OPTIONS any of them                   CORS preflight, the ICE servers as Link headers
// A created session answers 201 with the answer (application/sdp), its
// Location and ETag. Every answer carries the CORS headers. The program
// does the work behind them through these hooks; the web server checks the
// Digest credentials and hands on a Bearer token.
#pragma once
#include <cstdint>

struct HTTPD;
struct HTTPCLN;
struct HTTPMSG;
struct HTTPD_REQ_LINE;

enum { HTTPD_WHEP = 1, HTTPD_WHIP = 2 };

// Largest offer or trickle fragment taken.
constexpr int HTTPD_WHIP_BODY_MAX = 64 * 1024;
// Largest answer.
constexpr int HTTPD_WHIP_ANSWER_MAX = 16 * 1024;
constexpr int HTTPD_WHIP_ID_SIZE = 33;   // resource id: 32 hex digits
constexpr int HTTPD_WHIP_TAG_SIZE = 48;  // ETag value with its quotes
constexpr int HTTPD_WHIP_LINKS_MAX = 2048;

struct HTTPD_WHIP_OFFER {
  int kind;            // HTTPD_WHEP or HTTPD_WHIP
  const char* target;  // decoded streamid, or "<application>/<name>"
  const char* sdp;     // the offer (not NUL-terminated)
  int sdp_len;
  int digest_ok;       // 1: Digest credentials passed, or none are demanded
  const char* bearer;  // the token of "Authorization: Bearer <token>", or null
  uint8_t client_ip[16];
};

struct HTTPD_WHIP_RESULT {
  int status;                      // 201, or 400, 401, 404, 409, 415, 500, 503
  char id[HTTPD_WHIP_ID_SIZE];     // with 201
  char etag[HTTPD_WHIP_TAG_SIZE];  // with 201
  int retry_after;                 // seconds, with 503
  char reason[160];                // with a refusal: the text of the answer
};

struct HTTPD_WHIP_HOOKS {
  // A new session from an offer: fills res and, with 201, the answer into
  // answer (size bytes, NUL-terminated).
  void (*create)(const HTTPD_WHIP_OFFER* offer, char* answer, int size, HTTPD_WHIP_RESULT* res, void* user);
  // Trickled candidates for resource id; if_match is the If-Match value or
  // null. Returns 204, 400, 404, 412 (another ETag) or 501 (an ICE restart).
  int (*patch)(int kind, const char* id, const char* if_match, const char* frag, int len, void* user);
  // Ends resource id: 200, or 404.
  int (*remove)(int kind, const char* id, void* user);
  // The configured ICE servers as "Link:" header lines (CR LF ended) into
  // out; with_credentials 0 leaves TURN user names and passwords out.
  void (*ice_links)(int with_credentials, char* out, int size, void* user);
  // The state of resource id as JSON into out: 200, or 404.
  int (*state)(int kind, const char* id, char* out, int size, void* user);
  void* user;
};

// Answers a request whose path begins with "/whep/" or "/whip/" (the result
// of the send in *sent) and returns 1; 0 for any other path.
int httpd_whip_request(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, int* sent);
// 1 when the request target (as the listener sees it) is a WHEP or WHIP path.
int httpd_is_whip_target(const char* target);
