// Meetpoint's records: connections, sessions, the signal task's message,
// the configuration and the server state.
#pragma once
#include <cstdint>

#include "http/http_srv.h"
#include "runtime/ppstack.h"
#include "runtime/ws_frame.h"
#include "signaling/sig_ice.h"

// Default pool sizes (<max_connections>, <max_sessions>).
constexpr uint32_t SIG_RUA_NUM = 100;
constexpr uint32_t SIG_SUA_NUM = 100;
constexpr uint32_t SIG_MAX_CLN = 100;
// Largest pools the settings may ask for.
constexpr uint32_t SIG_POOL_MAX = 1000000;
// Default <drain_seconds>.
constexpr uint32_t SIG_DEFAULT_DRAIN_S = 30;
constexpr uint32_t SIG_HDRV_NUM = 400;
constexpr uint32_t SIG_HTTPMSG_NUM = 200;
// Receive buffer of one connection: room for the largest frame a client may
// send (the largest payload and the longest header). It starts at
// SIG_RECV_BUF_START and doubles as frames need, up to this size.
constexpr uint32_t SIG_RECV_BUF_SIZE = WS_MAXMESSAGE + WS_MAX_HEADER;
constexpr uint32_t SIG_RECV_BUF_START = 2048;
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

struct SIG_SUA;

// One upgraded WebSocket connection. Fields other threads read are read
// with atomics or under the core lock, as marked.
struct SIG_RUA {
  uint32_t flags;       // SIG_FLAG_INUSE
  char id[128];         // connection id given at register; empty before
  uint32_t registered;  // 1 once the register result was sent (set under the core lock)
  uint32_t may_serve;   // 1: it registered with the register token (when one is set) and can be connected to
  int32_t req_id;       // last request id this server sent on the connection (atomic)
  int32_t last_req_id;  // last register, connect or invite id received
  uint32_t last_time;   // signal clock seconds of the last receipt (atomic)
  WS_FRAME ws;          // receive state; ws.data grows up to SIG_RECV_BUF_SIZE
  uint32_t ws_cap;      // bytes of ws.data (one spare byte follows them)
  HTTPCLN* p_cln;       // the listener's connection; one reference is ours
  HTTPSRV* p_srv;       // the listener owning p_cln
  int fd;               // the connection's socket (for socket options)
  uint32_t gen;         // generation, advanced at every take; kept in the slot
  uint32_t stopping;    // a stop was requested: further input is ignored (core lock)
  uint32_t dead;        // being released: no handler may use it any more (core lock)
  uint32_t cln_closed;  // the listener reported the end of the connection (core lock)
  uint32_t sent_connect;  // it connected to a device: a browser (metrics)
  uint8_t addr[16];       // address counted for it: the peer's, or the client's behind a trusted proxy
  int32_t refs;           // holders: 1 while alive, plus one per thread using it (atomic)
  uint32_t queued;        // on the signal task's work list (under the work list's lock)
  SIG_RUA* work_next;
  // Keepalive timer wheel (under the wheel's lock).
  uint32_t wheel_tick;    // tick the record is due at
  uint32_t in_wheel;
  SIG_RUA* wheel_prev;
  SIG_RUA* wheel_next;
  // Sessions of which it is the browser, and the device (core lock).
  SIG_SUA* br_head;
  SIG_SUA* dev_head;
  uint32_t br_count;
  uint32_t key_time;      // signal clock seconds its device key was last written (bus)
};

// One browser-device session. Under the core lock. In a session that
// crosses to another meetpoint one end is there: its pointer is null and
// remote names the instance.
struct SIG_SUA {
  uint32_t flags;  // SIG_FLAG_INUSE
  SIG_RUA* p_browser;
  SIG_RUA* p_device;
  uint32_t state;  // SIG_SUA_*
  char id[132];
  int32_t invite_id;  // id of the device's last invite for it (its answer carries it back)
  char remote[32];    // instance of the other end; empty: both ends here
  uint32_t lookup;    // waiting for the look-up of its device's instance
  int32_t connect_id; // the browser's connect request id (answered once the device is found)
  SIG_SUA* br_prev;   // sessions of the same browser
  SIG_SUA* br_next;
  SIG_SUA* dev_prev;  // sessions of the same device
  SIG_SUA* dev_next;
  uint8_t addr[16];   // the browser's counted address (sessions per address)
};

enum : uint32_t {
  SIG_MSG_TIMER = 2,
  SIG_MSG_STOP_RUA = 3,
  SIG_MSG_EXIT = 4,
};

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
  // Pool sizes.
  uint32_t max_connections;
  uint32_t max_sessions;
  // Several meetpoints: the shared Redis (redis://[:password@]host:port[/db]
  // or rediss://); empty: this process alone.
  char redis_url[256];
  // Seconds a stop with redis_url set waits for the sessions to end.
  uint32_t drain_seconds;
  // Shared with the TURN servers: turn:/turns: entries without a user name
  // get credentials of their own per connection, valid turn_ttl seconds.
  char turn_secret[256];
  uint32_t turn_ttl;
};

constexpr uint32_t SIG_DEFAULT_SESSIONS_PER_CONNECTION = 8;
constexpr uint32_t SIG_DEFAULT_CONNECTIONS_PER_ADDRESS = 20;
// No address may take more than a quarter of the default session pool.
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
  struct SIG_WORK* work;    // the signal task's work: stops, final releases, ticks, exit
  volatile uint32_t task_tid;
  volatile uint32_t timer_tid;
  void* timer_sig;  // wakes the timer thread to stop
  volatile uint32_t timer_run;
  uint32_t rua_num;  // pool sizes in use
  uint32_t sua_num;
  PPS_CTX* rua_fl;
  PPS_CTX* sua_fl;
  struct SIG_INDEX* index;  // id -> connection, id -> session, sessions per address
  struct SIG_WHEEL* wheel;  // keepalive timer wheel
  struct SIG_BUS* bus;      // the link to the other meetpoints; null alone
  HTTPSRV http;
  HTTPSRV https;
  // Guards the index, the sessions and the records' shared states. Never
  // held while a frame is sent or a message parsed.
  void* core_mutex;
  SIG_CLN_OPS ops;
  uint32_t rua_used;  // records in use (core lock)
  uint32_t sua_used;
  uint32_t devices;   // registered connections that may be connected to (atomic)
};

constexpr uint32_t SIG_SRV_RUNNING = 1u << 0;
// New connections are taken (from start until the stop releases records).
constexpr uint32_t SIG_SRV_ACCEPT = 1u << 1;
// Draining before a stop: no connect is taken.
constexpr uint32_t SIG_SRV_DRAINING = 1u << 2;

extern SIG_SRV g_sig_srv;
extern SIG_CONFIG g_sig_cfg;
