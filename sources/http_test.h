// What an http:// or https:// source is: http_test asks the server once
// and reports the answer's content type, so that the media proxy plays an
// RTSP tunnel (application/x-rtsp-tunnelled) with the RTSP client and
// anything else with the MJPEG client. Also the pieces the RTSP tunnel and
// WebSocket carriers share with it: connecting an HTTP_CLIENT (with or
// without certificate checks), reading one response header from it, the
// session cookie and the request text for the log.
#pragma once
#include <cstdint>

#include "sources/http_client.h"

// Largest response header accepted from a probed, tunnel or WebSocket server.
constexpr int HTTP_TUNNEL_HEADER_MAX = 8192;

struct HTTP_TEST_RESULT {
  int found;          // the server answered 200
  int status;         // status code of the last answer, 0 when none came
  uint32_t ctt_type;  // CTT_* of the 200 answer
};

// Probes url (http or https; credentials in it win over user and pass):
// GET with a session cookie, once more with credentials after a 401.
// tls_verify: check the server's certificate and name. Returns found.
int http_test(const char* url, const char* user, const char* pass, int tls_verify, HTTP_TEST_RESULT* out);

// Resolves cln->host (IPv4 first), connects to cln->port within
// timeout_ms, sets a receive buffer of rcvbuf bytes (0: leave it) and runs
// the TLS handshake when tls is set. 1 when connected; logs and closes
// otherwise.
int http_tunnel_connect(HTTP_CLIENT* cln, int timeout_ms, int tls, int tls_verify, int rcvbuf);

// Parses the response header block at the start of data (len bytes, which
// are not changed): -1 when it is not an HTTP response or its header block
// does not end within HTTP_TUNNEL_HEADER_MAX bytes, 0 while it is not
// complete, else the header length, with the parsed answer in *msg (free
// it with http_free_msg; null when the message pool is exhausted, which is
// then reported as -1).
int http_tunnel_parse_response(const char* data, int len, HTTPMSG** msg);

// Reads from the connection until a response header is complete or
// timeout_ms passed. buf (cap bytes) receives everything read; *got is its
// length and the bytes after the header (got - result) belong to what
// follows. Returns the header length with *msg set, or 0 (logged).
int http_tunnel_recv_response(HTTP_CLIENT* cln, int timeout_ms, char* buf, int cap, int* got, HTTPMSG** msg);

// A session cookie: 24 hex digits from the system's random source.
void http_tunnel_cookie(char* out, int size);

// Copies a request for the log with the value of an Authorization line
// replaced by "***".
void http_tunnel_masked_request(const char* req, char* out, int size);
