// HTTP Digest responses (RFC 2617 and RFC 7616: MD5, SHA-256, their session
// variants, qop auth), shared by the HTTP client and the web server.
#pragma once

#include "http/http_parse.h"

enum {
  HTTP_DIGEST_NONE = 0,
  HTTP_DIGEST_MD5 = 1,
  HTTP_DIGEST_SHA256 = 2,
};

// Empty or "MD5..." -> MD5, "SHA-256..." -> SHA-256 (any case), else none.
int http_digest_hash_kind(const char* algorithm);
// 1 for "MD5-sess" and "SHA-256-sess" (any case).
int http_digest_is_sess(const char* algorithm);

// The response for the user name, uri, algorithm, cnonce, nc and qop of d
// with the given realm, nonce, method and password, as lower-case hex into
// out (at least 65 bytes). Session variants hash the hex HA1, as clients do.
// Returns 1, or 0 for an unknown algorithm or a short output.
int http_digest_response(const DIGEST_INFO* d, const char* realm, const char* nonce, const char* method,
                         const char* password, char* out, int out_size);

// Server side: 1 when the response of req (qop empty or "auth") matches the
// one computed from the server's realm and nonce and the user's password.
int http_digest_verify(const DIGEST_INFO* req, const char* realm, const char* nonce, const char* method,
                       const char* password);

// 1 when two hex texts are equal ignoring case; the time taken does not
// depend on where they differ.
int http_digest_equal(const char* a, const char* b);
