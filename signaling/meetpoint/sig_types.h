// Meetpoint's records: connections, sessions, the signal task's message,
// the configuration and the server state.
#pragma once
#include <cstdint>

#include "http/http_srv.h"
#include "runtime/hqueue.h"
#include "runtime/ppstack.h"
#include "runtime/ws_frame.h"
#include "signaling/sig_ice.h"

constexpr uint32_t SIG_RUA_NUM = 100;
constexpr uint32_t SIG_SUA_NUM = 100;
constexpr uint32_t SIG_QUEUE_SLOTS = 100;
constexpr uint32_t SIG_MAX_CLN = 100;
constexpr uint32_t SIG_HDRV_NUM = 400;
constexpr uint32_t SIG_HTTPMSG_NUM = 200;
// Receive buffer of one connection: room for the largest frame a client may
// send (the largest payload and the longest header).
constexpr uint32_t SIG_RECV_BUF_SIZE = WS_MAXMESSAGE + WS_MAX_HEADER;
constexpr uint32_t SIG_STREAMID_MAX = 255;

// Keepalive, in (signal clock) seconds.
constexpr int32_t SIG_PING_AFTER_S = 30;
constexpr int32_t SIG_DROP_AFTER_S = 60;
constexpr int32_t SIG_UNREG_DROP_AFTER_S = 10;

constexpr uint32_t SIG_FLAG_INUSE = 1u << 0;

// Session states.
enum : uint32_t {
  SIG_SUA_CONNECTED = 1,  // connect relayed
  SIG_SUA_OFFERED = 3,    // offer relayed to the browser
  SIG_SUA_ANSWERED = 4,   // answer relayed to the device
};

// One upgraded WebSocket connection.
struct SIG_RUA {
  uint32_t flags;       // SIG_FLAG_INUSE
  char id[128];         // connection id given at register; empty before
  uint32_t registered;  // 1 once the register result was sent
  uint32_t may_serve;   // 1: it registered with the register token (when one is set) and can be connected to
  int32_t req_id;       // last request id this server sent on the connection
  int32_t last_req_id;  // last register, connect or invite id received
  uint32_t last_time;   // signal clock seconds of the last receipt
  WS_FRAME ws;          // receive state; ws.data is the 1 MiB buffer
  HTTPCLN* p_cln;       // the listener's connection; one reference is ours
  HTTPSRV* p_srv;       // the listener owning p_cln
  int fd;               // the connection's socket (for socket options)
  uint32_t gen;         // generation, advanced at every take; kept in the slot
  uint32_t stopping;    // a stop was requested: further input is ignored
  uint32_t dead;        // being released: no handler may use it any more
  uint32_t cln_closed;  // the listener reported the end of the connection
  uint32_t sent_connect;  // it connected to a device: a browser (metrics)
  uint8_t addr[16];       // address counted for it: the peer's, or the client's behind a trusted proxy
};

// One browser-device session.
struct SIG_SUA {
  uint32_t flags;  // SIG_FLAG_INUSE
  SIG_RUA* p_browser;
  SIG_RUA* p_device;
  uint32_t state;  // SIG_SUA_*
  char id[132];
  int32_t invite_id;  // id of the device's last invite for it (its answer carries it back)
};

enum : uint32_t {
  SIG_MSG_TIMER = 2,
  SIG_MSG_STOP_RUA = 3,
  SIG_MSG_EXIT = 4,
};

// Message of the signal task's queue (24 bytes).
struct SIG_MSG {
  uint32_t index;  // SIG_RUA pool index
  uint32_t gen;    // the record's generation when the message was posted
  uint32_t type;   // SIG_MSG_*
  uint32_t reserved[3];
};
static_assert(sizeof(SIG_MSG) == 24, "queue units are 24 bytes");

constexpr uint32_t SIG_CFG_HTTP = 1u << 0;
constexpr uint32_t SIG_CFG_HTTPS = 1u << 1;
constexpr uint32_t SIG_CFG_IPV6 = 1u << 2;
constexpr uint32_t SIG_CFG_LOG = 1u << 3;
constexpr uint32_t SIG_CFG_LOG_STDERR = 1u << 4;  // log lines also go to standard error

struct SIG_CONFIG {
  uint32_t flags;  // SIG_CFG_*
  char http_server_ip[128];
  uint32_t http_port;
  char https_server_ip[128];
  uint32_t https_port;
  char cert_file[256];
  char key_file[256];
  int32_t log_level;
  uint64_t ice_server_nums;
  ICE_SERVER ice_server[SIG_MAX_ICE_SERVERS];
  // Text a registrant must present as "authorization"; empty: anyone.
  char register_token[256];
  // Sessions one connection may hold as the browser at a time.
  uint32_t max_sessions_per_connection;
  // Connections one peer address may hold on each listener.
  uint32_t max_connections_per_address;
  // Sessions the browsers of one address may hold at a time, together.
  uint32_t max_sessions_per_address;
  // Reverse proxies whose connections name the client (addresses, CIDR
  // ranges), as written.
  char trusted_proxies[512];
  // Shared with the TURN servers: turn:/turns: entries without a user name
  // get credentials of their own per connection, valid turn_ttl seconds.
  char turn_secret[256];
  uint32_t turn_ttl;
};

constexpr uint32_t SIG_DEFAULT_SESSIONS_PER_CONNECTION = 8;
constexpr uint32_t SIG_DEFAULT_CONNECTIONS_PER_ADDRESS = 20;
// No address may take more than a quarter of the session pool.
constexpr uint32_t SIG_DEFAULT_SESSIONS_PER_ADDRESS = SIG_SUA_NUM / 4;
constexpr uint32_t SIG_DEFAULT_TURN_TTL = 86400;
// A request before the upgrade needs no body: anything larger is refused.
constexpr uint32_t SIG_MAX_REQUEST_LEN = 8192;

// Transport operations on a listener's connection; tests may replace them.
struct SIG_CLN_OPS {
  int (*tx)(HTTPCLN* cln, const char* data, int len);
  void (*release)(HTTPSRV* srv, HTTPCLN* cln);
  // Ends the connection after what was sent so far has gone out.
  void (*close)(HTTPCLN* cln);
};

struct SIG_SRV {
  volatile uint32_t flags;  // bit 0 running
  HQUEUE* queue;            // the signal task's queue
  volatile uint32_t task_tid;
  volatile uint32_t timer_tid;
  void* timer_sig;  // wakes the timer thread to stop
  volatile uint32_t timer_run;
  PPS_CTX* rua_fl;
  PPS_CTX* rua_ul;
  PPS_CTX* sua_fl;
  PPS_CTX* sua_ul;
  HTTPSRV http;
  HTTPSRV https;
  // Serialises the handlers of both listeners, the signal task's releases
  // and its keepalive scan, so that no record is used once released.
  void* core_mutex;
  void* send_mutex[SIG_RUA_NUM];  // per connection: frames go out whole
  SIG_CLN_OPS ops;
};

constexpr uint32_t SIG_SRV_RUNNING = 1u << 0;
// New connections are taken (from start until the stop releases records).
constexpr uint32_t SIG_SRV_ACCEPT = 1u << 1;

extern SIG_SRV g_sig_srv;
extern SIG_CONFIG g_sig_cfg;
