// Velocast's embedded web server: the player pages (under "html" unless
// another root is set), virtual paths, the JSON endpoints "getdeviceid",
// "getmeetpoint" and "getsessions" (the status of the sessions, under Digest
// when authentication is on), the Prometheus text of "metrics" (the same
// access as "getsessions"), and Digest access control. It sits on the HTTP server (http/) and knows nothing of the
// program around it: the program installs hooks for users, the device id and
// the signaling URLs.
#pragma once
#include <cstdint>

struct HTTPCLN;
struct HTTPMSG;
struct DIGEST_INFO;
struct LINKED_LIST;
struct HTTPD_API_HOOKS;
struct HTTPD_WHIP_HOOKS;

// Given a request's Digest fields (user name first; all fields empty when the
// request carried no usable Authorization header), reports whether the web
// server demands authentication, whether the user exists and, when found, its
// password (NUL-terminated, cut to password_size - 1).
typedef void (*httpd_user_lookup_cb)(const DIGEST_INFO* info, int* need_auth, int* found, char* password,
                                     int password_size, void* user);
// Copies a text (device id, signaling URL) into out; empty when unknown.
typedef void (*httpd_text_cb)(char* out, int size, void* user);
// The signaling URL for one "getmeetpoint" request: tls 1 over HTTPS, host
// the request's Host header value (null without one).
typedef void (*httpd_meetpoint_cb)(int tls, const char* host, char* out, int size, void* user);
// Largest body of the session status endpoint.
constexpr int HTTPD_STATUS_MAX = 16 * 1024;
// Largest body of the metrics endpoint.
constexpr int HTTPD_METRICS_MAX = 64 * 1024;

struct HTTPD_HOOKS {
  httpd_user_lookup_cb user_lookup;  // none: authentication never required
  httpd_text_cb get_device_id;       // the id the device registered with
  httpd_text_cb get_ws_url;          // ws_signal_server setting
  httpd_text_cb get_wss_url;         // wss_signal_server setting
  httpd_text_cb get_sessions;        // JSON array of the sessions ("getsessions")
  // A ticket for the device id, handed out with "getdeviceid" when
  // authentication is on (the page presents it in its connect); empty: none.
  httpd_text_cb get_ticket;
  void* user;                        // passed to every hook
  // The program's figures in the Prometheus text format ("metrics"); none:
  // the endpoint answers 404.
  httpd_text_cb get_metrics;
  // The stream API under /api (httpd_api.h); none: those paths answer 404.
  const HTTPD_API_HOOKS* api;
  // "getmeetpoint" from the request; none: get_ws_url or get_wss_url.
  httpd_meetpoint_cb get_meetpoint;
  // WHEP and WHIP under /whep and /whip (httpd_whip.h); none: those paths
  // answer 404.
  const HTTPD_WHIP_HOOKS* whip;
};

// One row of the file type table.
struct HTTPD_FILE_TYPE {
  const char* pattern;       // patterns separated by '|'
  const char* content_type;
  int auth;                  // 1: subject to authentication
};

struct HTTPD_VPATH {
  char prefix[64];
  char target[64];
};

// Nonces handed out in challenges. Each challenge gets its own, which lives
// HTTPD_NONCE_LIFE_SEC; the request counts (nc) used with it must grow, so
// a captured Authorization header cannot be replayed.
//
// A nonce not answered yet waits in a ring whose slot its low bits name; the
// next challenge takes the slot of the oldest one still unanswered. At
// 10,000 unanswered challenges a second a nonce waits there 13 s. Answered
// with the right password it moves to the answered table, which only such
// answers can fill (the oldest answered one makes room).
constexpr int HTTPD_NONCE_SLOTS = 128;
constexpr uint32_t HTTPD_NONCE_LIFE_SEC = 300;
constexpr uint32_t HTTPD_PENDING_BITS = 17;
constexpr uint32_t HTTPD_PENDING_SLOTS = 1u << HTTPD_PENDING_BITS;

struct HTTPD_NONCE {
  char value[17];      // 16 upper-case hex digits; empty: free slot
  uint64_t issued_us;  // monotonic
  uint32_t last_nc;    // highest nc accepted with it (qop auth)
  int used;            // accepted once without qop (single use)
};

struct HTTPD_PENDING {
  uint64_t value;      // the nonce's 64 bits; 0: free
  uint64_t issued_us;
};

struct HTTPD {
  char root[256];     // folder of the pages: "html" unless httpd_set_root named another
  char realm[128];    // Digest realm
  char qop[32];       // Digest qop offered
  HTTPD_NONCE nonces[HTTPD_NONCE_SLOTS];  // answered; the oldest is replaced when all are taken
  HTTPD_PENDING* pending;  // HTTPD_PENDING_SLOTS unanswered ones, made at the first challenge
  uint32_t pending_next;   // slot of the next challenge
  void* mutex;        // guards the nonces and the hooks
  LINKED_LIST* vpaths;  // HTTPD_VPATH entries
  HTTPD_HOOKS hooks;
};

// Creates the web server record (root "html", virtual path "velocast" ->
// "peer.html", no hooks); none on failure.
HTTPD* httpd_init();
void httpd_deinit(HTTPD* httpd);
// Appends a virtual path: names starting with prefix (any case) are served
// from target. 1 on success.
int httpd_add_vpath_file(HTTPD* httpd, const char* prefix, const char* target);
// Installs the program's hooks (copied).
void httpd_set_hooks(HTTPD* httpd, const HTTPD_HOOKS* hooks);
// Serves the pages from dir (without a trailing '/'), before the listeners
// start. 0 when dir is empty or too long (the root is then unchanged).
int httpd_set_root(HTTPD* httpd, const char* dir);
// Clock of the nonce lifetimes (monotonic microseconds); null restores
// sys_os_get_us. For tests.
typedef uint64_t (*httpd_clock_fn)();
void httpd_set_clock(httpd_clock_fn fn);

// Message callback to install in the HTTP listeners with the HTTPD record as
// user data: answers the request, frees it, and releases a connection that
// is not keep-alive (or that a failed send left unusable). A null message
// (connection closed by the server) releases the connection.
int httpd_request_cb(HTTPCLN* cln, HTTPMSG* msg, void* user);

// Answers one request on cln. httpd may be null (files are then answered
// 500). Returns 1 when the connection is still usable, 0 when a send failed
// or a response was cut short and the connection must be dropped.
int httpd_process_request(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg);

// Sends an HTML error page; extra is header text (lines ending in CR LF) or
// null. Returns 1 when sent, 0 on a failed send.
int httpd_send_error(HTTPCLN* cln, int status, const char* reason, const char* extra, const char* text);
// Sends the file full_name with the row's content type: 404 when it cannot be
// opened, otherwise the whole file in chunks. Returns as httpd_send_error.
int httpd_do_file_output(HTTPCLN* cln, const char* full_name, const HTTPD_FILE_TYPE* row);

// Helpers of the request handling, exposed for tests.
// '?' one character, '*' a run without '/', '**' any run; case-sensitive.
int httpd_match_pattern(const char* pattern, const char* name);
// First row whose pattern matches name, or none.
const HTTPD_FILE_TYPE* httpd_find_file_type(const char* name);
// 1 when the request path has one of the refused forms.
int httpd_is_illegal_path(const char* path);
