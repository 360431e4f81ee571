// The stream API's routes on the web server, under the same Digest access
// as the pages; JSON answers are application/json.
//   GET    /api/streams                        the streams a browser can ask for now
//   POST   /api/proxies                        adds a proxy (JSON body)
//   DELETE /api/proxies/<application>/<suffix> removes it
//   GET    /api/streams/<streamid>/snapshot.jpg the latest picture of a live stream
// The program supplies what is behind them through these hooks.
#pragma once
#include <cstdint>

struct HTTPD;
struct HTTPCLN;
struct HTTPMSG;
struct HTTPD_REQ_LINE;

// Largest answer of the stream list.
constexpr int HTTPD_API_LIST_MAX = 256 * 1024;
// Largest request body taken by POST /api/proxies.
constexpr int HTTPD_API_BODY_MAX = 16 * 1024;
// Largest body of any other request: none takes one.
constexpr int HTTPD_OTHER_BODY_MAX = 8 * 1024;
// The body bound of a request, known from its first line (for the HTTP
// listener, which refuses a larger body before reading it).
uint32_t httpd_body_limit(const HTTPMSG* msg);

struct HTTPD_API_HOOKS {
  // The JSON array of the streams into out (size bytes); returns its length.
  int (*list_streams)(char* out, int size, void* user);
  // A new proxy from the body: the status (201, 400, 409, 500) and the JSON
  // answer in out (size bytes).
  int (*add_proxy)(const char* body, int len, char* out, int size, void* user);
  // Removes a proxy: 204, or a status with a JSON answer in out.
  int (*remove_proxy)(const char* app, const char* suffix, char* out, int size, void* user);
  // The JPEG of a stream: 1 with *jpeg (malloc, the web server frees it) and
  // *len; 0 when there is no picture yet.
  int (*snapshot)(const char* streamid, uint8_t** jpeg, int* len, void* user);
  void* user;
};

// Answers a request whose path begins with "/api/" (the result of the
// send in *sent) and returns 1; 0 for any other path.
int httpd_api_request(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, int* sent);
