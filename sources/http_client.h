// Outgoing HTTP connection with optional TLS, response assembly and the
// credentials a 401 answer asks for (Basic or Digest).
#pragma once
#include <openssl/types.h>

#include <cstdint>

#include "http/http_msg.h"
#include "http/http_parse.h"

// HTTP_CLIENT.flags
enum : uint32_t {
  HTTP_CLIENT_F_AUTH = 1u << 0,  // send credentials
  HTTP_CLIENT_F_TLS = 1u << 1,
};

constexpr int HTTP_CLIENT_RBUF_SIZE = 2048;
// Content length of a body that ends when the peer closes.
constexpr uint32_t HTTP_CLIENT_CLOSE_DELIMITED = 0x200000;
// Largest response (header plus body) accepted from a server.
constexpr uint32_t HTTP_CLIENT_MAX_RESPONSE = 16 * 1024 * 1024;

struct HTTP_CLIENT {
  uint32_t flags;  // HTTP_CLIENT_F_*
  int cfd;         // connected stream socket, 0 when none
  int family;      // AF_INET or AF_INET6
  uint32_t port;
  char host[256];
  char url[256];  // request target of the caller's requests
  char rbuf[HTTP_CLIENT_RBUF_SIZE + 1];
  char* dyn_rbuf;  // heap buffer when header plus body exceed rbuf
  char* p_rbuf;    // current buffer, null before the first receive
  int mlen;        // capacity of the current buffer
  int rcv_dlen;    // bytes in the current buffer
  int hdr_len;     // header block of the response, 0 until found
  uint32_t ctt_len;  // body bytes expected
  HTTPMSG* rx_msg;   // the complete response, null until complete
  int auth_mode;     // 1 Digest, 0 Basic
  DIGEST_INFO auth_info;
  SSL* ssl;
  void* ssl_mutex;  // guards every TLS read, write and shutdown
};

// TLS client handshake on the connected socket, verifying the server's
// certificate against the default trust store and the connection's host.
int http_cln_ssl_conn(HTTP_CLIENT* cln, int timeout_ms);
// Sends all len bytes (TLS under the mutex); returns the count sent, or -1
// without a socket or on an error before anything was sent.
int http_cln_tx(HTTP_CLIENT* cln, const char* data, int len);
// One read: 1 progress or complete response, 0 failure.
int http_cln_rx(HTTP_CLIENT* cln);
// Reads until a complete response is there (1) or the time-out ends (0).
int http_cln_rx_timeout(HTTP_CLIENT* cln, int timeout_ms);
// Shuts TLS down, closes the socket, frees buffers and the response. Safe on
// a partly opened connection; keeps host, port, url and credentials.
void http_cln_free(HTTP_CLIENT* cln);
// Received bytes that follow the complete response (e.g. the first frames
// after a WebSocket upgrade); sets *len. Null when there are none.
const char* http_cln_extra_data(const HTTP_CLIENT* cln, int* len);

// After a 401: stores user and password and picks Digest when the response
// offers a usable challenge, else Basic. Returns the Digest flag.
int http_cln_set_auth(HTTP_CLIENT* cln, const char* user, const char* pass);
// Writes one "Authorization: ...\r\n" line for method into buf; returns the
// characters written (0 when no credentials are to be sent).
int http_cln_auth_line(HTTP_CLIENT* cln, const char* method, char* buf, int size);

// Digest arithmetic shared by the HTTP client, the RTSP client and the web
// server.

// Walks the WWW-Authenticate headers of msg; fills info from the first
// usable Digest challenge. Returns 1 when found.
int digest_find_challenge(HTTPMSG* msg, DIGEST_INFO* info);
// Tries one WWW-Authenticate header value (scheme and parameters): 1 when it
// is a Digest challenge with a supported algorithm, read into info.
int digest_accept_challenge(const char* value, DIGEST_INFO* info);
// Reads the parameters after the scheme into info; 0 without realm or nonce.
int digest_parse_challenge(const char* text, int len, DIGEST_INFO* info);
// Counts the nonce, draws a cnonce and computes the response for method.
// 0 for an unsupported algorithm.
int digest_make_response(DIGEST_INFO* info, const char* method);
