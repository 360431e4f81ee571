// Pieces shared by the server's source files.
#pragma once
#include <cstddef>

#include "http/http_srv.h"

// Longest time a send may make no progress before it fails.
constexpr uint32_t HTTP_TX_STALL_MS = 10000;
// epoll data of a listening socket (connections carry index << 32 | fd).
constexpr uint64_t HTTP_RX_LISTENER = 1ull << 63;
// Events one receive thread takes from its epoll set per wait.
constexpr int HTTP_MAX_POLL_FDS = 64;

struct HTTP_RX_ARG {
  HTTPSRV* srv;
  uint32_t index;
};

bool http_srv_running(HTTPSRV* srv);

// Socket helpers.
int http_cln_socket(HTTPCLN* cln);
// Text of a system error number (strerror).
const char* http_sock_err_text(int err, char* buf, size_t size);
// Moves a descriptor away from 0 (0 means "no socket"); returns the new one.
int http_fd_nonzero(int fd);
int http_set_nonblock(int fd);

// Adds a served connection's socket to its receive thread's epoll set.
void http_rx_watch(HTTPSRV* srv, HTTPCLN* cln, int fd);
// Takes a socket out of the epoll set before it is shut down or closed.
void http_rx_unwatch(HTTPCLN* cln, int fd);

// Connection records.
// Takes the receive thread's reference on a live, served connection.
bool http_cln_hold(HTTPCLN* cln);
bool http_cln_detached(HTTPCLN* cln);
// Shuts the socket down (the descriptor stays reserved until release).
void http_cln_close_socket(HTTPCLN* cln);
// Closes the socket and tells the application with a null message.
void http_cln_close_notify(HTTPCLN* cln);
// Frees everything the record holds and returns it to the pool.
void http_cln_teardown(HTTPSRV* srv, HTTPCLN* cln);
// Application callbacks, under the server mutex.
int http_srv_call_msg(HTTPCLN* cln, HTTPMSG* msg);
void http_srv_call_data(HTTPCLN* cln, char* data, int len);

// TLS.
SSL_CTX* http_init_ssl_ctx();
void http_load_certificates(SSL_CTX* ctx, const char* cert_file, const char* key_file);
// Server handshake on a non-blocking socket, bounded by HTTP_TLS_HANDSHAKE_MS.
SSL* http_tls_accept(SSL_CTX* ctx, int fd);
void http_tls_free(HTTPCLN* cln);
