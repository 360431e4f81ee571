// Pieces shared by the server's source files.
#pragma once
#include <cstddef>

#include "http/http_srv.h"

// Longest time a send queue may make no progress before the connection is closed.
constexpr uint32_t HTTP_TX_STALL_MS = 10000;
// Longest wait for the peer's end after our sending side was shut down.
constexpr uint32_t HTTP_LINGER_FIN_MS = 2000;
// epoll data of a listening socket (connections carry index << 32 | fd).
constexpr uint64_t HTTP_RX_LISTENER = 1ull << 63;
// epoll data of a lingering socket (slot << 32 | fd).
constexpr uint64_t HTTP_RX_LINGER = 1ull << 62;
// epoll data of the stop's eventfd.
constexpr uint64_t HTTP_RX_WAKE = 1ull << 61;
// Events one receive thread takes from its epoll set per wait.
constexpr int HTTP_MAX_POLL_FDS = 64;

struct HTTP_RX_ARG {
  HTTPSRV* srv;
  uint32_t index;
};

bool http_srv_running(HTTPSRV* srv);
uint64_t http_now_ms();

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
// Changes the events watched on a connection's socket (tx_mutex held).
void http_rx_set_events(HTTPCLN* cln, int fd, uint32_t events);

// Sending. One write that never waits: bytes taken, 0 when the socket
// would block, -1 on failure. ssl null: plain.
int http_sock_write(SSL* ssl, int fd, const char* data, size_t len);
// Sends queued bytes while the socket takes them; false on failure.
bool http_cln_flush(HTTPCLN* cln);
// True (queue dropped, logged) when the queue made no progress for too long.
bool http_cln_tx_stalled(HTTPCLN* cln, uint64_t now_ms);

// Peer addresses (http_peer.cpp).
// Stores the peer's address; it is also the address counted, until a
// trusted proxy names a client.
void http_cln_set_peer(HTTPCLN* cln, const sockaddr_storage& peer);
// The peer's own address (IPv4 mapped).
void http_cln_peer_ip(const HTTPCLN* cln, uint8_t out[16]);
void http_sockaddr_ip(const sockaddr_storage& peer, uint8_t out[16]);
// The table of counts per address.
bool http_addr_table_init(HTTPSRV* srv);
void http_addr_table_deinit(HTTPSRV* srv);
// The connection no longer counts (its socket closed, or it is released).
void http_cln_uncount(HTTPCLN* cln);
// Live connections whose counted address is ip, except one.
uint32_t http_count_client(HTTPSRV* srv, const uint8_t ip[16], const HTTPCLN* except);
// A request from a trusted proxy: the client it names becomes the address
// counted (logged when it changes). False when that address holds its
// share of connections already.
bool http_cln_take_forwarded(HTTPCLN* cln, HTTPMSG* msg);

// Connection records.
// Takes the receive thread's reference on a live, served connection.
bool http_cln_hold(HTTPCLN* cln);
// The same for sending only: detached connections still drain their queue.
bool http_cln_hold_tx(HTTPCLN* cln);
bool http_cln_detached(HTTPCLN* cln);
// Takes the socket off the connection (the descriptor stays reserved until
// release); false when it was already closed. Unless graceful, the socket
// is shut down at once.
bool http_cln_close_socket(HTTPCLN* cln);
// Closes the socket and tells the application with a null message.
void http_cln_close_notify(HTTPCLN* cln);
// Closes a connection the application never saw (a TLS handshake that did
// not finish) and drops the listener's reference, without telling it.
void http_cln_drop_unseen(HTTPCLN* cln);
// Frees everything the record holds and returns it to the pool.
void http_cln_teardown(HTTPSRV* srv, HTTPCLN* cln);
// Application callbacks, under the server mutex.
int http_srv_call_msg(HTTPCLN* cln, HTTPMSG* msg);
void http_srv_call_data(HTTPCLN* cln, char* data, int len);

// Lingering close: a socket whose connection record is gone but which still
// has bytes to send, or must shut down its sending side before the close.
bool http_linger_init(HTTPSRV* srv);
void http_linger_deinit(HTTPSRV* srv);
// Takes over fd, ssl (may be null) and the queue (left empty). False when
// no slot is free or the server stops: the caller closes as before.
bool http_linger_add(HTTPSRV* srv, int fd, SSL* ssl, HTTP_TXQ* q);
void http_linger_event(HTTPSRV* srv, uint32_t slot, int fd, uint32_t events);
// Ends lingering sockets past their time.
void http_linger_scan(HTTPSRV* srv, uint64_t now_ms);

// TLS.
SSL_CTX* http_init_ssl_ctx();
void http_load_certificates(SSL_CTX* ctx, const char* cert_file, const char* key_file);
// A server TLS session on a non-blocking socket, handshake not started.
SSL* http_tls_new(SSL_CTX* ctx, int fd);
// One step of the server handshake: 1 done, 0 waiting for the socket (the
// events to wait for are set), -1 failed (logged).
int http_tls_handshake_step(HTTPCLN* cln, int fd);
void http_tls_free(HTTPCLN* cln);
// Takes the TLS session off the record (for a lingering close).
SSL* http_tls_take(HTTPCLN* cln);
