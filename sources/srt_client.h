// SRT source client: pulls an MPEG transport stream over SRT (caller mode,
// with a stream id) on its own receive thread, reassembles PES packets with
// the TS reader and hands out H.264 and H.265 access units in Annex B form,
// MPEG-4 Part 2 video as received and AAC as ADTS frames, learns the codecs
// from the stream types and reports progress by event codes.
#pragma once
#include <cstdint>

#include "sources/flv_param_sets.h"
#include "sources/srt_url.h"
#include "sources/ts_parser.h"

// Event codes given to the notify callback.
enum {
  SRT_NOTIFY_STOPPED = 60,         // receive thread ends after a successful connect
  SRT_NOTIFY_CONNECTING = 61,      // first thing the receive thread does
  SRT_NOTIFY_CONNECT_FAILED = 62,  // connect failed; the thread ends
  SRT_NOTIFY_RESUMED = 64,         // data again after SRT_NOTIFY_NO_DATA
  SRT_NOTIFY_NO_DATA = 66,         // nothing received for the no-data limit
  SRT_NOTIFY_VIDEO_READY = 67,     // first video payload (codec known), once per codec
  SRT_NOTIFY_AUDIO_READY = 68,     // first AAC payload, once
};

typedef void (*SrtNotifyCallback)(int evt, void* user);
// Video: one access unit (H.264/H.265 in Annex B without access unit
// delimiters and SEI; MPEG-4 as the PES carried it) or one parameter set
// (timestamp 0). Audio: one ADTS frame, header included. ts is the PTS
// (90 kHz) cut to 32 bits. data is valid only during the call.
typedef void (*SrtDataCallback)(uint8_t* data, int len, uint32_t ts, void* user);

#define SRT_URL_LEN 512
#define SRT_NODATA_LIMIT 10  // one-second waits

class CSrtClient {
 public:
  CSrtClient();
  ~CSrtClient();  // closes
  CSrtClient(const CSrtClient&) = delete;
  CSrtClient& operator=(const CSrtClient&) = delete;

  void set_notify_callback(SrtNotifyCallback cb, void* user);
  void set_video_callback(SrtDataCallback cb);
  void set_audio_callback(SrtDataCallback cb);

  // Parses the URL and starts the receive thread. user and pass are not
  // used. 1, or 0 for a URL that is not srt://host:port... or when a thread
  // is already running or cannot be started.
  int srt_start(const char* url, const char* user, const char* pass);
  // Clears the callbacks, waits for the receive thread (about a second; up
  // to libsrt's connect time-out while connecting) and releases the socket.
  // Safe to call more than once.
  void srt_close();

  // One-second waits without data before SRT_NOTIFY_NO_DATA (default 10).
  void set_nodata_limit(int seconds) { m_nodata_limit = seconds > 0 ? seconds : SRT_NODATA_LIMIT; }

  const char* get_host() const { return m_host; }
  int get_port() const { return m_port; }
  const char* get_streamid() const { return m_streamid; }

  // Stream description; read when events 67 and 68 arrive.
  int get_video_codec();  // VIDEO_CODEC_H264, VIDEO_CODEC_MP4, VIDEO_CODEC_H265 or 0
  int get_audio_codec();  // AUDIO_CODEC_AAC or 0
  int get_samplerate();   // default 44100, then from the first ADTS header
  int get_channels();     // default 2, then from the first ADTS header

  // Last parameter sets seen in the stream, each with a four-byte start
  // code: H.264 SPS and PPS, H.265 VPS, SPS and PPS, one after the other; a
  // set that does not fit in what is left of buf is skipped. Returns the
  // bytes written.
  int get_param_sets(uint8_t* buf, int size);
  // Hands each stored parameter set that is not empty to the video callback
  // (timestamp 0), under the callback mutex.
  void push_param_sets();

  // The client's handling of one PES payload (the TS reader's output).
  void on_pes(uint8_t* payload, int len, int stream_type, int64_t pts);

 private:
  static void* rx_thread_entry(void* arg);
  static void ts_output(uint8_t* payload, int len, int stream_type, int64_t pts, void* user);
  void rx_thread();
  int srt_connect();
  void release_socket();

  void video_es(uint8_t* p, int len, int codec, uint32_t ts);
  int keep_unit(int codec, const uint8_t* nal, int len);
  void mpeg4_es(uint8_t* p, int len, uint32_t ts);
  void aac_es(uint8_t* p, int len, int64_t pts);
  void set_video_codec(int codec);

  void notify(int evt);
  void video_out(uint8_t* data, int len, uint32_t ts);
  void audio_out(uint8_t* data, int len, uint32_t ts);
  void video_ready();
  void audio_ready();

  char m_url[SRT_URL_LEN];
  char m_host[SRT_HOST_LEN];
  int m_port;
  char m_streamid[SRT_STREAMID_LEN];
  int m_sock;  // SRTSOCKET, -1 when none
  int m_eid;   // epoll id, -1 when none
  volatile uint32_t m_running;
  volatile uint32_t m_thread_flag;
  int m_nodata_limit;
  TS_PARSER m_parser;

  VIDEO_PARAM_SETS m_sets;
  int m_video_codec;
  int m_audio_codec;
  int m_samplerate;
  int m_channels;
  int m_video_notified;
  int m_audio_notified;

  SrtNotifyCallback m_notify;
  SrtDataCallback m_video;
  SrtDataCallback m_audio;
  void* m_user;
  void* m_cb_mutex;
};
