// CRtspClient pulls one live stream from an RTSP server for the media proxy:
// OPTIONS, DESCRIBE, SETUP per track, PLAY and keepalives; RTP interleaved
// on the RTSP connection, over UDP or UDP multicast; depacketized units go
// to the owner's callbacks, progress as numbered events.
//
// Life as the proxy drives it: construct; set the callbacks; choose the
// transport; rtsp_start(url, user, pass). To stop: rtsp_send_teardown(),
// rtsp_shutdown(), delete. Never call rtsp_shutdown from inside a callback.
#pragma once
#include <atomic>
#include <cstdint>

#include "media/rtp_depack.h"
#include "sources/rtsp_msg.h"
#include "sources/rtsp_rcua.h"
#include "sources/rtsp_transport.h"

// Events given to the notify callback.
enum {
  RTSP_NOTIFY_STOPPED = 0,         // the receive thread ended after a connected session
  RTSP_NOTIFY_CONNECTING = 1,      // the receive thread started
  RTSP_NOTIFY_CONNECT_FAILED = 2,  // the control connection could not be opened
  RTSP_NOTIFY_PLAYING = 3,         // first PLAY answered: the media description is valid
  RTSP_NOTIFY_RESUMED = 5,         // data again after event 7
  RTSP_NOTIFY_AUTH_FAILED = 6,     // the server kept answering 401
  RTSP_NOTIFY_NO_DATA = 7,         // nothing received for the no-data limit
};

// Transport choices for RTP.
enum {
  RTSP_RTP_TCP = 0,  // interleaved on the RTSP connection (default)
  RTSP_RTP_UDP = 1,
  RTSP_RTP_MULTICAST = 2,
};

typedef void (*RtspNotifyCallback)(int event, void* user);
// One depacketized unit (Annex B access unit, JPEG picture, MPEG-4 frame,
// AAC frame, block of G.711): valid only during the call; the RTP timestamp
// and sequence number of the packet that completed it. Parameter sets
// pushed by rtsp_push_*_params come with 0 and 0.
typedef void (*RtspDataCallback)(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user);
// One raw RTCP packet; channel 0 video, 1 audio.
typedef void (*RtspRtcpCallback)(uint8_t* data, int len, int channel, void* user);

#define RTSP_USER_AGENT "quillmark rtsp client"
#define RTSP_NO_DATA_LIMIT 10
#define RTSP_CONNECT_TIMEOUT 5

class CRtspClient {
 public:
  CRtspClient();
  ~CRtspClient();
  CRtspClient(const CRtspClient&) = delete;
  CRtspClient& operator=(const CRtspClient&) = delete;

  void set_notify_callback(RtspNotifyCallback cb, void* user);
  void set_video_callback(RtspDataCallback cb);
  void set_audio_callback(RtspDataCallback cb);
  void set_rtcp_callback(RtspRtcpCallback cb);
  // Before rtsp_start: RTSP_RTP_TCP, RTSP_RTP_UDP or RTSP_RTP_MULTICAST.
  void set_rtp_transport(int mode);
  // rtsps: check the server's certificate and name (default on).
  void set_tls_verify(int verify) { m_tls_verify = verify ? 1 : 0; }
  void set_connect_timeout(int seconds) { m_connect_timeout = seconds > 0 ? seconds : RTSP_CONNECT_TIMEOUT; }
  void set_no_data_limit(int seconds) { m_no_data_limit = seconds > 0 ? seconds : RTSP_NO_DATA_LIMIT; }

  // rtsp://, rtsps:// (and http(s)://, ws(s):// when a tunnel carrier is
  // registered). User and password in the URL win over the arguments.
  // Called again while the session runs it sends PLAY once playing. 1
  // started, 0 refused.
  int rtsp_start(const char* url, const char* user, const char* pass);
  // TEARDOWN when a session is up; sent by the receive thread before it
  // stops (rtsp_shutdown waits for it). 1 when the connection runs.
  int rtsp_send_teardown();
  // Stops the threads, closes everything and resets the client.
  void rtsp_shutdown();

  // Parameter sets of the SDP to the video callback (each its own unit).
  int rtsp_push_h264_params();
  int rtsp_push_h265_params();
  // Start-code-prefixed parameter sets from the SDP, or else those the
  // depacketizer saw in the stream. *len holds the buffer's capacity on
  // entry and the length on return. 1 when all were found.
  int rtsp_get_h264_params(uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len);
  int rtsp_get_h265_params(uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len, uint8_t* vps, int* vps_len);

  // Media description, valid from event 3 on.
  int get_video_codec() const { return m_rua.video_codec; }
  int get_audio_codec() const { return m_rua.audio_codec; }
  int get_audio_samplerate() const { return m_rua.sample_rate; }
  int get_audio_channels() const { return m_rua.audio_channels; }
  int get_g726_bits() const { return m_rua.g726_bits; }
  int get_video_width() const { return m_width; }   // JPEG a=x-dimensions, else 0
  int get_video_height() const { return m_height; }
  // AAC AudioSpecificConfig from the SDP; null when none.
  const uint8_t* get_aac_config(int* len) const;
  // Encoding of the video (0) or audio (1) track of the description that
  // cannot be played (its packets are dropped); "" when there is none.
  const char* get_unused_codec(int channel) const { return m_rua.unused[channel ? 1 : 0]; }
  // Callback mutex: held around every callback of this client.
  void* get_callback_mutex() const { return m_cb_mutex; }

 private:
  friend struct RtspClientTestPeer;

  // Threads.
  static void* tcp_rx_thread_entry(void* arg);
  static void* udp_rx_thread_entry(void* arg);
  void tcp_rx_thread();
  void udp_rx_thread();
  int rtsp_client_start();
  void keepalive();
  void owner_requests();

  // Control connection receive path.
  int rtsp_over_tcp_rx();
  int rtsp_tcp_data_rx();
  int rtsp_msg_parser();
  int rcv_make_room();
  void rcv_consume(int n);
  void rtsp_interleaved_rx(uint8_t* data, int len);
  void rtp_video_rx(uint8_t* pkt, int len);
  void rtp_audio_rx(uint8_t* pkt, int len);
  void rtcp_rx(uint8_t* pkt, int len, int channel);

  // UDP.
  int rtsp_udp_rx();
  void rtsp_udp_packet_rx(int channel, uint8_t* pkt, int len);
  void close_udp();
  void close_udp_channel(int i);
  bool open_udp_pair(int i, int family);
  static int rcua_init_udp_connection(uint16_t port, int family);
  static int rcua_init_mc_connection(uint16_t port, const char* group);

  // Responses.
  int rtsp_dispatch(RTSP_MSG* msg);
  int rtsp_unauthorized_res(RTSP_MSG* msg);
  int rtsp_options_res(RTSP_MSG* msg);
  int rtsp_describe_res(RTSP_MSG* msg);
  int rtsp_setup_res(RTSP_MSG* msg, int ch);
  int rtsp_play_res(RTSP_MSG* msg);
  int rtsp_setup_channel(int ch);
  void rtsp_init_depayloaders();
  void read_description(RTSP_MSG* msg);
  int resend_current();

  // Requests.
  RTSP_MSG* rcua_build_options();
  RTSP_MSG* rcua_build_describe();
  RTSP_MSG* rcua_build_setup(int ch);
  RTSP_MSG* rcua_build_play();
  RTSP_MSG* rcua_build_get_parameter();
  RTSP_MSG* rcua_build_teardown();
  RTSP_MSG* build_request(int method, const char* fn, const char* uri);
  void add_auth(RTSP_MSG* msg, int method);
  int rcua_send_rtsp_msg(RTSP_MSG* msg);
  int send_request(RTSP_MSG* msg);

  void rcua_reset();
  void notify(int event);
  static void on_video_unit(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user);
  static void on_audio_unit(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user);

 public:
  // Port pairs for UDP and multicast without an SDP port: 30000, 30002, ...
  // wrapping after 65534 (process-wide).
  static uint16_t next_udp_port();

 private:
  RCUA m_rua;
  CRtspTransport* m_transport = nullptr;
  // Target.
  char m_scheme[32];
  char m_url[256];
  char m_host[128];
  char m_path[200];
  int m_port = 554;
  // Callbacks.
  void* m_cb_mutex = nullptr;
  RtspNotifyCallback m_notify = nullptr;
  RtspDataCallback m_video = nullptr;
  RtspDataCallback m_audio = nullptr;
  RtspRtcpCallback m_rtcp = nullptr;
  void* m_user = nullptr;
  int m_no_data_limit = RTSP_NO_DATA_LIMIT;
  int m_connect_timeout = RTSP_CONNECT_TIMEOUT;
  int m_tls_verify = 1;
  int m_width = 0;
  int m_height = 0;
  // Depacketizers and their buffers (reserve in front).
  RTP_CODEC_DEPACK m_vdepack;
  RTP_CODEC_DEPACK m_adepack;
  uint8_t* m_vbuf = nullptr;
  uint8_t* m_abuf = nullptr;
  // Threads. The markers cross threads: read with acquire, written with
  // release (sys_os_wait_thread_exit reads them the same way).
  static bool marker_set(const volatile uint32_t* m) { return __atomic_load_n(m, __ATOMIC_ACQUIRE) != 0; }
  static void marker_put(volatile uint32_t* m, uint32_t v) { __atomic_store_n(m, v, __ATOMIC_RELEASE); }
  volatile uint32_t m_running = 0;
  volatile uint32_t m_tcp_alive = 0;
  volatile uint32_t m_udp_alive = 0;
  int m_connected = 0;
  int m_no_data_count = 0;
  int m_no_data_raised = 0;
  // Requests of the owner's thread, carried out by the receive thread (the
  // only one that sends and changes the session).
  std::atomic<int> m_teardown_req{0};
  std::atomic<int> m_play_req{0};
};
