// HTTP/HTTPS server: listening sockets, a fixed connection table and the
// receive threads that deliver complete messages to the application.
#pragma once
#include <netinet/in.h>
#include <openssl/types.h>
#include <sys/socket.h>

#include <cstdint>

#include "http/http_forwarded.h"
#include "http/http_msg.h"
#include "http/http_txq.h"
#include "runtime/ppstack.h"

constexpr uint32_t HTTP_RCV_BUF_SIZE = 2048;
constexpr uint32_t HTTP_CLN_PER_THREAD = 60;
// Most receive threads a listener runs, whatever its capacity: about one
// per core (fewer when the capacity needs fewer, one per 60 connections).
constexpr uint32_t HTTP_MAX_RX_THREADS = 64;
constexpr uint32_t HTTP_IDLE_TIMEOUT_S = 5;
// Default for HTTPSRV::req_timeout.
constexpr uint32_t HTTP_REQ_TIMEOUT_S = 30;
// Longest TLS server handshake before the connection is dropped.
constexpr uint32_t HTTP_TLS_HANDSHAKE_MS = 5000;
// Largest header section plus body accepted from a peer (default of
// HTTPSRV::max_msg_len).
constexpr uint32_t HTTP_MAX_MSG_LEN = 16 * 1024 * 1024;
// The answer to a request whose announced body is over HTTPSRV::max_body_len.
#define HTTP_413_ANSWER "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
// Default of HTTPSRV::max_cln_per_addr.
constexpr uint32_t HTTP_MAX_CLN_PER_ADDR = 20;
// Default of HTTPSRV::hdr_timeout: seconds for a whole request header.
constexpr uint32_t HTTP_HDR_TIMEOUT_S = 10;

// HTTPSRV flags.
constexpr uint32_t HTTP_SRV_RUNNING = 1u << 0;
constexpr uint32_t HTTP_SRV_HTTPS = 1u << 1;
constexpr uint32_t HTTP_SRV_IPV6 = 1u << 2;

// HTTPCLN flags.
constexpr uint32_t HTTP_CLN_RAW = 1u << 0;
constexpr uint32_t HTTP_CLN_TLS = 1u << 1;
constexpr uint32_t HTTP_CLN_KEEPALIVE = 1u << 2;
// The listener's own reference was released (by the application during a
// callback): the server no longer reads the connection.
constexpr uint32_t HTTP_CLN_DETACHED = 1u << 3;
// The TLS handshake is still running (driven by the receive thread).
constexpr uint32_t HTTP_CLN_HANDSHAKE = 1u << 4;
// A complete request was delivered (such a connection is never evicted).
constexpr uint32_t HTTP_CLN_SERVED = 1u << 5;
// The application asked for the end after what is queued has gone out.
constexpr uint32_t HTTP_CLN_CLOSE_REQ = 1u << 6;
// The peer stopped reading (its queue overflowed): the end is abrupt, never
// a lingering close, even when the application asks for one afterwards.
constexpr uint32_t HTTP_CLN_ABORT = 1u << 7;

struct HTTPSRV;
struct HTTPCLN;

// Complete message (owned by the callee from then on), or null when the
// server closed the connection's socket. Returning 0 makes the server free
// the message and drop the connection.
typedef int (*http_msg_cb)(HTTPCLN* cln, HTTPMSG* msg, void* userdata);
// Received bytes of a raw-mode connection; valid only during the call.
typedef void (*http_data_cb)(HTTPCLN* cln, char* data, int len, void* userdata);
// New peer; 0 rejects it.
typedef int (*http_accept_cb)(HTTPSRV* srv, const sockaddr* peer, void* userdata);

struct HTTP_LISTEN_ADDR {
  int v4_flag;
  sockaddr_in addr4;  // port in network order
  int v6_flag;
  sockaddr_in6 addr6;
};

struct HTTPSRV {
  uint32_t flags;  // HTTP_SRV_*
  HTTP_LISTEN_ADDR saddr;
  int sfd4;  // 0 when not listening
  int sfd6;
  char host4[64];   // bound IPv4 address for display
  char host6[128];  // bound IPv6 address for display
  uint32_t max_cln;
  PPS_CTX* cln_fl;  // capacity x HTTPCLN
  PPS_CTX* cln_ul;  // connections in use
  uint32_t rx_num;  // capacity / 60 + 1, at most one per core; connection i is thread i % rx_num's
  uint32_t* rx_tids;  // running markers of the receive threads
  int* rx_epfd;       // per receive thread: the epoll set of its connections
  int wake_fd;        // eventfd in every epoll set: written to stop the threads
  void* mutex;        // serialises every callback into the application (unless parallel_cb)
  http_msg_cb msg_cb;
  void* msg_user;
  http_data_cb data_cb;
  void* data_user;
  http_accept_cb accept_cb;
  void* accept_user;
  char cert_file[256];
  char key_file[256];
  SSL_CTX* ssl_ctx;
  // Seconds an HTTP-mode connection may stay silent before it is closed like
  // an idle keep-alive one, so that silent peers cannot hold the table;
  // 0 never. Set to HTTP_REQ_TIMEOUT_S by http_srv_init.
  uint32_t req_timeout;
  // The limits below are set to their defaults by http_srv_init; the
  // application may change them before the first peer connects.
  // Connections one peer address may hold; further ones are refused at once
  // (503 on a plain listener). 0: no limit.
  uint32_t max_cln_per_addr;
  // Largest request (header section plus body); larger ones drop the connection.
  uint32_t max_msg_len;
  // Largest body a request may announce: a larger Content-Length is answered
  // 413 as soon as the header section is in, before any of the body is read,
  // and the connection ends. 0: max_msg_len alone bounds it.
  uint32_t max_body_len;
  // Where set, the bound for one request instead of max_body_len (an
  // endpoint that takes a body may allow more than the others).
  uint32_t (*body_limit)(const HTTPMSG* msg);
  // Reverse proxies whose requests name the client (X-Forwarded-For,
  // Forwarded): for their connections the client's address is the one
  // counted by max_cln_per_addr and logged. Empty: none.
  HTTP_TRUSTED trusted;
  // Seconds a request's header section may take from its first byte (and a
  // new connection until its first header is complete); 0: no bound.
  uint32_t hdr_timeout;
  struct HTTP_LINGER* linger;  // closing sockets that still send (http_linger.cpp)
  uint32_t linger_num;
  void* linger_mutex;
  uint32_t* linger_free;  // stack of free linger slots
  uint32_t linger_free_num;
  // Set by the application before the first peer connects: the callbacks
  // run without the server mutex, each connection's on its own receive
  // thread (one at a time per connection, several connections at once).
  uint32_t parallel_cb;
  struct HTTP_ADDR_TABLE* addr_table;  // live connections per counted address (http_peer.cpp)
};

struct HTTPCLN {
  void* mutex;     // guards use_count; lives as long as the pool
  void* tx_mutex;  // guards the send queue; lives as long as the pool
  // The three fields the idle scan reads without locks (atomics), kept in
  // front of what a new connection clears.
  uint32_t flags;  // HTTP_CLN_*
  int cfd;         // 0 once closed
  // When the send queue last became non-empty, 0 while it is empty.
  uint64_t tx_since_ms;
  uint32_t v4_flag;
  uint32_t v6_flag;
  sockaddr_in addr4;
  sockaddr_in6 addr6;
  char rcv_buf[HTTP_RCV_BUF_SIZE + 4];
  char* dyn_recv_buf;  // large buffer for a message beyond 2048 bytes
  int rcv_dlen;        // bytes held in the current buffer
  int hdr_len;         // header section of the pending message, 0 while unknown
  int ctt_len;         // body length of the pending message
  uint32_t ctt_type;
  char* p_rbuf;  // rcv_buf, dyn_recv_buf, or null (reset)
  int mlen;      // capacity of the current buffer
  HTTPSRV* p_srv;
  int use_count;     // the record is released when it drops to 0
  uint32_t rx_time;  // uptime seconds of the last received data
  void* p_userdata;  // set by the application
  void* userdata_mutex;
  SSL* ssl;
  void* ssl_mutex;  // serialises reads and writes on ssl
  int closed_fd;    // socket shut down by the server, closed on release
  HTTP_TXQ txq;             // bytes waiting for the socket (under tx_mutex)
  uint64_t tx_progress_ms;  // when the queue was started or last moved
  uint32_t ep_events;       // events the epoll set watches (under tx_mutex)
  uint32_t hdr_time;        // uptime when the pending header section began; 0 none
  uint64_t accept_ms;       // when the connection was accepted (eviction order)
  uint32_t graceful;        // on release: drain, shut down the sending side, then close
  // The address counted and logged for the connection (IPv4 mapped): the
  // peer's, or the client a trusted proxy named in its last request. Written
  // under mutex.
  uint8_t client_ip[16];
  uint32_t addr_counted;  // client_ip is counted in the address table (under mutex)
};

// Starts a listener. bind_addr may be null or empty (wildcard); port 0 binds
// an ephemeral port (read it back with http_srv_port). Capacity below 1 means
// 16. Returns 1 when at least one family listens and the threads run, else 0.
int http_srv_init(HTTPSRV* srv, const char* bind_addr, uint16_t port, int max_cln, int https, const char* cert_file,
                  const char* key_file, int ipv6);
void http_srv_deinit(HTTPSRV* srv);
// Port the server listens on (host order), 0 when not listening.
uint16_t http_srv_port(HTTPSRV* srv);

// Queues bytes for the peer and never waits: what the socket takes at once
// goes out now, the rest is sent by the receive threads as the socket
// becomes writable. Returns len, or -1 when the connection is closed, the
// socket failed, or the queue would pass HTTP_TX_QUEUE_MAX (the connection
// is then closed). A queue that makes no progress for 10 s closes it too.
int http_srv_cln_tx(HTTPCLN* cln, const char* data, int len);
// Queues length bytes of an open file from offset, read piece by piece as
// the queue drains. Takes ownership of fd (closed when sent or on failure).
// Returns 1, or 0 as http_srv_cln_tx fails.
int http_srv_cln_tx_file(HTTPCLN* cln, int fd, int64_t offset, int64_t length);
// Ends the connection once what was queued has gone out: the receive thread
// closes it (the message callback then gets its null message), the queued
// bytes are still sent, then the sending side is shut down before the close,
// so that a peer reads every answer instead of a reset. Any thread.
void http_cln_close_after_send(HTTPCLN* cln);
// Bytes waiting in the connection's queue.
uint32_t http_cln_tx_queued(HTTPCLN* cln);
// Drops one reference; the last one closes and recycles the connection.
// Called from a callback of this connection it releases the listener's
// reference: the server stops reading the connection.
void http_free_used_cln(HTTPSRV* srv, HTTPCLN* cln);
// Takes a further reference (e.g. when a connection becomes a WebSocket).
void http_cln_add_ref(HTTPCLN* cln);
// The address counted for the connection (see HTTPCLN::client_ip).
void http_cln_client_ip(HTTPCLN* cln, uint8_t out[16]);
// Pool index of a connection (0xFFFFFFFF when not one of srv's records).
uint32_t http_cln_index(HTTPSRV* srv, HTTPCLN* cln);
HTTPCLN* http_cln_by_index(HTTPSRV* srv, uint32_t index);

// Receive path, exposed for the threads and for tests.
void* http_rx_thread(void* arg);
void http_listen_rx(HTTPSRV* srv, int sfd, int family);
// 1 keeps the connection, 0 drops it.
int http_data_rx(HTTPCLN* cln);
HTTPCLN* http_get_idle_cln(HTTPSRV* srv);
// Listening socket for addr, or 0.
int http_srv_socket_init(HTTPSRV* srv, const sockaddr* addr);
