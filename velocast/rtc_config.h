// Velocast's configuration: the record read from velocast.cfg at start, the
// application, output-rule and proxy lists, and the lookups built on them.
// Filled by rtc_read_config before any thread starts; afterwards a reload
// (SIGHUP) and the stream API change users, settings, applications and
// proxies under rtc_config_lock(), which every reader that runs beside
// them holds while it reads.
#pragma once
#include <cstdint>

#include "signaling/ice_server.h"

// RTC_CONFIG.flags
enum : uint32_t {
  RTC_CFG_HTTP_ENABLE = 1u << 0,
  RTC_CFG_HTTPS_ENABLE = 1u << 1,
  RTC_CFG_NEED_AUTH = 1u << 2,
  RTC_CFG_IPV6_ENABLE = 1u << 3,
  RTC_CFG_LOG_ENABLE = 1u << 4,
};

// Codec numbers used in the configuration.
enum {
  RTC_VCODEC_H264 = 1,
  RTC_ACODEC_PCMA = 1,
  RTC_ACODEC_PCMU = 2,
  RTC_ACODEC_OPUS = 6,
};

// RTSP transfer of a proxy source.
enum {
  RTC_TRANSFER_TCP = 0,
  RTC_TRANSFER_UDP = 1,
  RTC_TRANSFER_MULTICAST = 2,
};

// RTC_PROXY.flags
enum : uint32_t {
  RTC_PROXY_HAS_OUTPUT = 1u << 0,
  RTC_PROXY_ONDEMAND = 1u << 1,
  RTC_PROXY_FROM_API = 1u << 2,  // added through the stream API (kept in velocast.proxies.json)
  RTC_PROXY_PUBLISHED = 1u << 3, // a WHIP publisher's stream (with FROM_API; never kept, gone with it)
};

// RTC_PROXY.output_flags
enum : uint32_t {
  RTC_OUTPUT_VIDEO = 1u << 0,
  RTC_OUTPUT_AUDIO = 1u << 1,
};

constexpr int RTC_MAX_CFG_USERS = 10;
constexpr int RTC_MAX_ANNOUNCED = 4;  // <announced_ip> entries read
constexpr int RTC_MAX_ICE_SERVERS = 5;  // <ice_server> entries read
constexpr int RTC_DEFAULT_MAX_USER = 16;
constexpr int RTC_DEFAULT_MAX_PER_ADDRESS = 20;
// Browser sessions held at once (<max_sessions>).
constexpr int RTC_DEFAULT_MAX_SESSIONS = 4;
constexpr int RTC_MAX_SESSIONS_LIMIT = 256;
// Web server connections kept free for each possible viewer's page (its
// keep-alive connections), beside http_max_user.
constexpr int RTC_HTTP_CONN_PER_SESSION = 3;

struct RTC_USER {
  char username[32];
  char password[32];  // empty slot: username is empty
};

struct RTC_VIDEO_PARAMS {
  int codec;  // 0 not set, 1 H.264
  int width;
  int height;
  double framerate;
  int bitrate;  // kbit/s, 0 automatic
};

struct RTC_AUDIO_PARAMS {
  int codec;  // 0 not set, 1 PCMA, 2 PCMU, 6 Opus
  int samplerate;
  int channels;
  int bitrate;  // kbit/s, 0 automatic
};

struct RTC_OUTPUT {
  RTC_OUTPUT* next;
  char url[256];  // pattern matched against the stream name
  RTC_VIDEO_PARAMS video;
  RTC_AUDIO_PARAMS audio;
};

struct RTC_APP {
  RTC_APP* next;
  char name[64];
  // WHIP publishers present it as "Authorization: Bearer <token>"; empty:
  // publishing is open while need_auth is off, closed while it is on.
  char publish_token[128];
  RTC_OUTPUT* output;  // output rules in file order
};

struct RTC_PROXY {
  RTC_PROXY* next;
  uint32_t flags;
  char key[256];  // "<application>/<suffix>"
  char url[256];
  char user[32];
  char pass[32];
  int transfer;
  uint32_t output_flags;
  RTC_VIDEO_PARAMS video;
  RTC_AUDIO_PARAMS audio;
  void* proxy;  // the media proxy object while it exists
  int tls_verify;  // rtsps, https, wss: check the server's certificate (default 1)
  int gop_cache;   // 1 on, 0 off, -1 as the top-level gop_cache says
};

struct RTC_CONFIG {
  uint32_t flags;
  char http_server_ip[128];
  int http_port;
  char https_server_ip[128];
  int https_port;
  char cert_file[256];
  char key_file[256];
  int http_max_user;  // replaced by 16 at start when 0 or negative
  int max_sessions;   // browser sessions at once, 1 to 256 (default 4)
  int loop_nums;
  int log_level;
  char ws_signal_server[256];
  char wss_signal_server[256];
  char register_token[128];          // sent in the register request; empty: none
  int max_connections_per_address;   // web server; 0: no limit
  RTC_USER users[RTC_MAX_CFG_USERS];
  RTC_APP* apps;  // in file order
  int gop_cache;  // proxies keep their last GOP for new viewers (default 1)
  char html_dir[256];  // folder of the player pages; empty: found at start (rtc_html_dir)
  int log_stderr;      // log lines also go to standard error (for journald)
  // Reverse proxies in front of the web server (addresses, CIDR ranges): for
  // their connections the client they name is counted and logged.
  char trusted_proxies[512];
  int rtcp_feedback;   // 1 (default): NACK, PLI, FIR, REMB and retransmission for video; 0: none
  // Addresses (or host names) the machine is reached at from outside, as
  // a 1:1 NAT maps them: offered as host candidates before the local ones.
  char announced_ip[RTC_MAX_ANNOUNCED][128];
  int announced_count;
  // 0 (default): each session's ICE, DTLS, SRTP and RTCP on a UDP port of
  // its own; else every session on this one port.
  int rtc_udp_port;
  // What "getmeetpoint" hands out when set (velocast itself connects with
  // ws_signal_server / wss_signal_server).
  char public_ws_signal_server[256];
  char public_wss_signal_server[256];
  // ICE servers of the sessions made over HTTP (WHEP, WHIP), which have no
  // signaling server to name them; also handed to their clients.
  ICE_SERVER ice_servers[RTC_MAX_ICE_SERVERS];
  int ice_server_count;
};

// The process-wide configuration and proxy list.
extern RTC_CONFIG g_rtc_cfg;
extern RTC_PROXY* g_rtc_proxy;

// Reads the XML text (len bytes; the text is not modified) into g_rtc_cfg,
// which the caller cleared, and appends to the application and proxy lists.
// Returns 1, or 0 when the text is not well-formed XML.
int rtc_read_config(const char* text, int len);
// The same into a record and a proxy list of the caller's (a reload).
int rtc_read_config_into(const char* text, int len, RTC_CONFIG* cfg, RTC_PROXY** proxies);
void rtc_config_free_apps(RTC_APP* apps);
void rtc_config_free_proxies(RTC_PROXY* proxies);

// The lock of the configuration (recursive): held by whoever reads users,
// settings, applications or proxies while a reload or the stream API may
// change them, and by those changes.
void* rtc_config_lock();
// Settings read by the running program (under the lock).
int rtc_config_need_auth();
int rtc_config_loop_nums();

// Clears g_rtc_cfg and frees the application list and the proxy list
// entries (their media proxy objects must be gone already).
void rtc_config_clear();

// 1 when pattern selects the stream name: empty pattern, "*.<ext>" suffix
// rule, or a case-sensitive substring.
int rtc_output_pattern_match(const char* pattern, const char* stream);

// Output-rule lookups: copy the parameters of the first matching rule of the
// named application (case-insensitive name) and return 1; else 0 with *out
// untouched.
int rtc_get_video_output(const char* app, const char* stream, RTC_VIDEO_PARAMS* out);
int rtc_get_audio_output(const char* app, const char* stream, RTC_AUDIO_PARAMS* out);

// Web user lookup. *need_auth is set from need_auth; returns 1 when the
// name (case-sensitive, never empty) is a configured user and copies the
// password into password (size bytes, NUL-terminated), else 0.
int rtc_user_lookup(const char* username, int* need_auth, char* password, int size);

// The signaling URL the program connects with: the secure one when set.
const char* rtc_signal_url();

// Hands the ICE agents their host candidate choices: IPv6 as ipv6_enable
// says, and the announced addresses (host names resolved now; one that
// cannot be is logged and left out). Returns how many were announced.
int rtc_apply_ice_options();
