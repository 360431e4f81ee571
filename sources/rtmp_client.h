// RTMP source client: plays one live RTMP stream (rtmp, rtmpt, rtmps, rtmpe,
// rtmfp, rtmpte, rtmpts; librtmp does the protocol) on its own receive
// thread, turns H.264 and H.265 video tags into Annex B access units and
// G.711 and AAC audio tags into raw frames, learns the codecs from
// onMetaData and the sequence headers and reports progress by event codes.
#pragma once
#include <cstdint>

#include "sources/flv_param_sets.h"

struct RTMP;
struct RTMPPacket;

// Event codes given to the notify callback.
enum {
  RTMP_NOTIFY_STOPPED = 40,         // receive thread ends after a successful connect
  RTMP_NOTIFY_CONNECTING = 41,      // first thing the receive thread does
  RTMP_NOTIFY_CONNECT_FAILED = 42,  // connect failed; the thread ends
  RTMP_NOTIFY_RESUMED = 44,         // data again after RTMP_NOTIFY_NO_DATA
  RTMP_NOTIFY_NO_DATA = 46,         // nothing received for the no-data limit
  RTMP_NOTIFY_VIDEO_READY = 47,     // video codec known, raised once
  RTMP_NOTIFY_AUDIO_READY = 48,     // audio codec known, raised once
};

typedef void (*RtmpNotifyCallback)(int evt, void* user);
// Video: one Annex B access unit, or one parameter set (timestamp 0). Audio:
// one frame (G.711 bytes, or a raw AAC frame without ADTS header). ts is the
// RTMP timestamp in ms. data is valid only during the call.
typedef void (*RtmpDataCallback)(uint8_t* data, int len, uint32_t ts, void* user);

#define RTMP_URL_LEN 512
#define RTMP_NODATA_LIMIT 10  // one-second waits

class CRtmpClient {
 public:
  CRtmpClient();
  ~CRtmpClient();  // closes
  CRtmpClient(const CRtmpClient&) = delete;
  CRtmpClient& operator=(const CRtmpClient&) = delete;

  void set_notify_callback(RtmpNotifyCallback cb, void* user);
  void set_video_callback(RtmpDataCallback cb);
  void set_audio_callback(RtmpDataCallback cb);

  // One-second waits without data before RTMP_NOTIFY_NO_DATA (default 10).
  void set_nodata_limit(int seconds) { m_nodata_limit = seconds > 0 ? seconds : RTMP_NODATA_LIMIT; }

  // Stores the URL (user information in it is not used and is removed before
  // librtmp sees it) and starts the receive thread. user and pass are not
  // used. 1, or 0 when a thread is already running or cannot be started.
  int rtmp_start(const char* url, const char* user, const char* pass);
  // Clears the callbacks, wakes a blocked read, waits for the receive thread
  // and frees the librtmp handle. Safe to call more than once.
  void rtmp_close();

  // Stream description; read when events 47 and 48 arrive.
  int get_video_codec();  // VIDEO_CODEC_H264, VIDEO_CODEC_H265 or 0
  int get_width();        // from onMetaData, 0 when not given
  int get_height();
  double get_framerate();
  int get_audio_codec();  // AUDIO_CODEC_G711A, AUDIO_CODEC_G711U, AUDIO_CODEC_AAC or 0
  int get_samplerate();   // default 44100
  int get_channels();     // default 2
  // The AAC AudioSpecificConfig (2 bytes) into buf; 0 while none was seen.
  int get_aac_config(uint8_t* buf, int size);

  // Last parameter sets seen, each with its start code: H.264 SPS and PPS,
  // H.265 VPS, SPS and PPS, one after the other; a set that does not fit in
  // what is left of buf is skipped. Returns the bytes written.
  int get_param_sets(uint8_t* buf, int size);
  // Hands each stored parameter set that is not empty to the video callback
  // (timestamp 0), under the callback mutex.
  void push_param_sets();

  // The client's handling of one media message that librtmp accepted: type
  // 9 video, 8 audio, 18 metadata; the body may be rewritten. Returns -1
  // when the message ends the session.
  int on_message(int type, uint8_t* body, int len, uint32_t ts);

 private:
  static void* rx_thread_entry(void* arg);
  void rx_thread();
  int rtmp_connect();
  int connect_socket();
  int connect_stream();
  void release_wake_fd();
  int wait_readable(int ms);
  void handle_packet(RTMPPacket* pkt, int* ret);

  int rtmp_video_rx(uint8_t* b, int n, uint32_t ts);
  int rtmp_h264_rx(uint8_t* b, int n, uint32_t ts);
  int rtmp_h265_rx(uint8_t* b, int n, uint32_t ts);
  int rtmp_nalu_rx(const char* fn, uint8_t* b, int n, int offset, uint32_t ts);
  int rtmp_sequence_rx(const char* fn, int codec, const uint8_t* b, int n, int offset);
  int rtmp_g711_rx(uint8_t* b, int n, uint32_t ts);
  int rtmp_aac_rx(uint8_t* b, int n, uint32_t ts);
  int rtmp_metadata_rx(uint8_t* b, int n);

  void notify(int evt);
  void video_out(uint8_t* data, int len, uint32_t ts);
  void audio_out(uint8_t* data, int len, uint32_t ts);
  void video_ready();
  void audio_ready();
  void push_sets_locked();

  char m_url[RTMP_URL_LEN];  // as given, for logs (masked when written)
  char m_rtmp_url[RTMP_URL_LEN];  // without user information, for librtmp
  RTMP* m_rtmp;
  volatile uint32_t m_running;
  volatile uint32_t m_thread_flag;
  int m_wake_fd;     // duplicate of the connected socket, shut down to wake reads
  void* m_sock_mutex;  // guards m_wake_fd

  VIDEO_PARAM_SETS m_sets;
  int m_nal_length_size;
  uint8_t m_aac_config[2];
  int m_aac_config_len;

  int m_video_codec;
  int m_width;
  int m_height;
  double m_framerate;
  int m_audio_codec;
  int m_samplerate;
  int m_channels;
  int m_video_notified;
  int m_audio_notified;
  int m_nodata_limit;
  int m_length_warned;

  RtmpNotifyCallback m_notify;
  RtmpDataCallback m_video;
  RtmpDataCallback m_audio;
  void* m_user;
  void* m_cb_mutex;
};
