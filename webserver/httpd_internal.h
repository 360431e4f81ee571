// Pieces shared by the web server's source files.
#pragma once
#include <cstdint>

struct HTTPCLN;
struct HTTPMSG;
struct HTTPD;

constexpr const char* HTTPD_SERVER_NAME = "Quillmark";
constexpr const char* HTTPD_INDEX_FILE = "main.html";

struct HTTPD_REQ_LINE {
  char method[256];
  char path[512];
  char version[96];
};

// Splits the request line into three fields; 0 when there are fewer or one
// is too long.
int httpd_parse_request_line(const char* line, HTTPD_REQ_LINE* req);
// File name of a checked path: without the leading '/' and the query, a
// folder completed by the main page. 0 when it does not fit.
int httpd_make_file_name(const char* path, char* name, int size);

// "Date" header value for now.
void httpd_http_date(char* out, int size);
// "keep-alive" or "close" for the connection.
const char* httpd_connection_text(HTTPCLN* cln);
// Sends len bytes; 1 when all were sent.
int httpd_tx(HTTPCLN* cln, const char* data, int len);

// Answers a JSON endpoint when name is one; returns 1 when it was one (the
// result of the send in *sent), else 0. "getdeviceid" asks for credentials
// when authentication is on, and then carries a ticket.
int httpd_json_endpoint(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, const char* name,
                        int* sent);
// Answers "getsessions" (credentials checked as for protected files) when
// name is it; returns as httpd_json_endpoint.
int httpd_status_endpoint(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, const char* name,
                          int* sent);

// Answers "metrics" (credentials checked as for "getsessions") when name is
// it and the program gave its figures; returns as httpd_json_endpoint.
int httpd_metrics_endpoint(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, const char* name,
                           int* sent);

// Checks the request's credentials for a row that demands them. 1: serve.
// *stale (optional) is set when the credentials were right but their nonce
// is too old or unknown.
int httpd_check_auth(HTTPD* httpd, HTTPMSG* msg, const HTTPD_REQ_LINE* req, int* stale = nullptr);
// Sends the 401 answer with a fresh nonce in both challenges (stale=true
// when asked).
int httpd_send_unauthorized(HTTPD* httpd, HTTPCLN* cln, int stale = 0);
// The two Digest challenges (MD5 and SHA-256) with a fresh nonce as
// "WWW-Authenticate:" lines into out; 0 when no nonce could be issued.
int httpd_digest_challenge(HTTPD* httpd, int stale, char* out, int size);
// Checks the credentials; when they do not do, sends the 401 (the send's
// result in *sent) and returns 0.
int httpd_require_auth(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, int* sent);
